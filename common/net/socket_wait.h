#pragma once
// Waiting for one socket, through sshhandler_poll so that a stop request ends the wait at once.
#include <chrono>
#include <poll.h>

// 1 when the descriptor reported one of the events (or an error or hang-up) within timeout_ms,
// 0 on timeout, -1 when the wait failed or a stop was requested (errno ECANCELED). Interrupted
// waits resume with the time that is left.
int sshhandler_wait_socket(int fd, short events, int timeout_ms);

// Seconds to a poll timeout in ms, clamped so large settings never overflow; negative means 0.
int sshhandler_seconds_to_ms(int seconds);

// Ends our side of a connection (shutdown for writing) and reads, discarding, until the peer
// closes it or limit_ms pass, so that the close that follows sends no reset (a close with unread
// data does) which could overtake the last bytes sent. The descriptor stays open.
void sshhandler_socket_linger_close(int fd, int limit_ms);

// A point by which a step, however its bytes trickle, has to be done.
using sshhandler_deadline = std::chrono::steady_clock::time_point;
// now + ms.
sshhandler_deadline sshhandler_deadline_in(int ms);
// Milliseconds until the deadline (rounded up, so a wait of that long reaches it); 0 once passed.
int sshhandler_ms_left(sshhandler_deadline deadline);
