#pragma once
// The management loop: one poll set for the gateway socket, every listening service socket and
// every multiplexed tunnel's local socket. It reads management lines, relays multiplexed
// tunnels, accepts local connections and carries out the commands of the user interface.
// Runs on the management thread only.
#include "common/runtime/runtime.h"

// Poll entry of the gateway socket (first in the poll set).
extern sshhandler_poll_entry sshhandler_mgt_socket;
extern uint32_t sshhandler_accept_count;

// Most poll entries the loop watches at once.
inline constexpr size_t SSHHANDLER_MAX_POLL = 16535;

// Runs until the session ends; 0.
int sshhandler_mgt_loop();
// Results of sshhandler_mgt_bind.
inline constexpr int SSHHANDLER_BIND_OK = 0;            // the service listens (also when it already did)
inline constexpr int SSHHANDLER_BIND_NO_SOCKET = 1;     // no socket could be made ready
inline constexpr int SSHHANDLER_BIND_FAILED = 2;        // the port is taken (401 was sent)
inline constexpr int SSHHANDLER_BIND_LISTEN_FAILED = 3; // listening failed
inline constexpr int SSHHANDLER_BIND_NO_PORT = 4;       // the chosen port could not be read back
int sshhandler_mgt_bind(sshhandler_service *service);
// Sends 401 (SSHHANDLER_ERR_BIND) with the text and, as its data, the service's name.
void sshhandler_mgt_bind_error(const sshhandler_service *service, const char *format, ...) SSHHANDLER_PRINTF(2, 3);

// Results of sshhandler_mgt_local_connect.
inline constexpr int SSHHANDLER_ACCEPT_OK = 0;       // a connection was accepted, whatever became of it
inline constexpr int SSHHANDLER_ACCEPT_LATER = 35;   // nothing can be accepted now; try in a later pass
inline constexpr int SSHHANDLER_ACCEPT_FAILED = -1;  // accepting failed: the loop ends
inline constexpr int SSHHANDLER_ACCEPT_NO_OTP = 666; // the one-time password could not be requested
int sshhandler_mgt_local_connect(sshhandler_service *service);
// Ends a multiplexed tunnel and releases its record.
void sshhandler_mgt_tunnel_cleanup(sshhandler_tunnel *tunnel);
