#pragma once
// Tunnels on separate SSH sessions: each local connection of a "seperate" service gets a worker
// thread with its own TCP connection, SSH session (logged in with a one-time password) and
// direct-tcpip channel.
#include "common/sshhandler.h"

// Thread body of a separate tunnel (argument: the sshhandler_tunnel).
void *sshhandler_tunnel_thread(void *tunnel);

// The connect phase shared with the VNC worker: connect timer (timer_callback), own gateway
// connection, SSH session, host key check, one-time-password login and the direct-tcpip channel.
// 0 when the channel is open (the timer still runs; the caller cancels it); -1 after the failure
// ending's first half: the tunnel's last error is recorded and sshhandler_mgt_connecting is
// cleared. Either way the caller finally releases with sshhandler_tunnel_close.
int sshhandler_tunnel_connect_phase(sshhandler_tunnel *tunnel, int (*timer_callback)(void *));

// The tunnel's connect phase is over (either way): clears sshhandler_mgt_connecting when it still
// names the tunnel and wakes the management loop, which then accepts the next connection.
void sshhandler_tunnel_end_connecting(sshhandler_tunnel *tunnel);

// Relays between the local client and the channel until a side ends; -1 (reason on the tunnel).
int sshhandler_tunnel_loop(sshhandler_tunnel *tunnel);
