#pragma once
// Waiting for one socket, through sshhandler_poll so that a stop request ends the wait at once.
#include <poll.h>

// 1 when the descriptor reported one of the events (or an error or hang-up) within timeout_ms,
// 0 on timeout, -1 when the wait failed or a stop was requested (errno ECANCELED). Interrupted
// waits resume with the time that is left.
int sshhandler_wait_socket(int fd, short events, int timeout_ms);

// Seconds to a poll timeout in ms, clamped so large settings never overflow; negative means 0.
int sshhandler_seconds_to_ms(int seconds);
