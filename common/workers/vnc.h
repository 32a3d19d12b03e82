#pragma once
// VNC pre-authentication: the worker of a separate "vnc" service speaks the client side of RFB 3.7
// over its own channel and hands every framebuffer rectangle to the user interface (message 805).
#include "common/sshhandler.h"

// Thread body (argument: the sshhandler_tunnel).
void *sshhandler_vnc_thread(void *tunnel);
