#pragma once
// The management loop: one poll set for the gateway socket, every listening service socket and
// every multiplexed tunnel's local socket. It reads management lines, relays multiplexed
// tunnels, accepts local connections and carries out the commands of the user interface.
// Runs on the management thread only.
#include "common/sshhandler.h"

// Poll entry of the gateway socket (first in the poll set).
extern sshhandler_poll_entry sshhandler_mgt_socket;
extern uint32_t sshhandler_accept_count;

// Most poll entries the loop watches at once.
inline constexpr size_t SSHHANDLER_MAX_POLL = 16535;

// Runs until the session ends; 0.
int sshhandler_mgt_loop();
// 0 when the service listens (also when it already did), 1 no socket, 2 bind failed,
// 3 listen failed, 4 port not readable.
int sshhandler_mgt_bind(sshhandler_service *service);
// 0 accepted, 35 nothing to accept now, -1 accepting failed, 666 the one-time password could
// not be requested.
int sshhandler_mgt_local_connect(sshhandler_service *service);
// Ends a multiplexed tunnel and releases its record.
void sshhandler_mgt_tunnel_cleanup(sshhandler_tunnel *tunnel);

// Wakes the loop from its poll at once; safe from any thread.
void sshhandler_mgt_loop_wake();
