#pragma once
// The VNC rectangle hand-over as the user interface sees it. A VNC worker stores its tunnel in
// the command block's data, command 805, then state WAITING (release), and sends message 805.
// The consumer loads the state first (acquire), only then command and data, reads the tunnel's
// vnc_rect and vnc_server_init, and releases the block: state IDLE, stored last (release). The
// release wakes the worker at once. Main thread (or the one thread that consumes messages).
#include "common/sshhandler.h"

// The tunnel whose rectangle waits in the command block, or none.
sshhandler_tunnel *vnc_handed_over_tunnel();
// Releases the hand-off when a rectangle waits in the block; otherwise leaves the block alone.
void vnc_release_rect();
