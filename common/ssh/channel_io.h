#pragma once
// Whole-buffer input and output on an SSH channel whose session is non-blocking.
#include "common/sshhandler.h"

// Reads exactly size bytes into a new buffer stored in *out (malloc; the caller frees it whatever
// the result). size when all arrived, 0 at end of file, -1 on a read error (last error 601).
int sshhandler_read_channel(LIBSSH2_CHANNEL *channel, unsigned char **out, size_t size);

// Writes all bytes, waiting on the session's socket while the channel cannot take more.
// length when all were taken, 0 at end of file, -1 on error (last error 601).
int sshhandler_write_channel(LIBSSH2_CHANNEL *channel, const void *data, size_t length);

// The gateway socket under a session, which the channel functions wait on. Whoever creates a
// session registers its socket and forgets it before freeing the session (which also forgets
// the session's channels).
void sshhandler_session_socket_set(LIBSSH2_SESSION *session, int fd);
void sshhandler_session_socket_forget(LIBSSH2_SESSION *session);
int sshhandler_session_socket(LIBSSH2_SESSION *session); // -1 when unknown

// The poll events for the direction a session's last EAGAIN waits in (libssh2_session_block_directions),
// plus POLLPRI and POLLERR; fallback when libssh2 names no direction.
short sshhandler_session_wait_events(LIBSSH2_SESSION *session, short fallback);

// libssh2 1.10 cannot tell a channel's session, so whoever opens a channel registers it with its
// session and forgets it before freeing the channel. On an unregistered channel the functions
// above still work, but wait in 1 ms sleeps instead of on the socket.
void sshhandler_channel_register(LIBSSH2_CHANNEL *channel, LIBSSH2_SESSION *session);
void sshhandler_channel_forget(LIBSSH2_CHANNEL *channel);
LIBSSH2_SESSION *sshhandler_channel_session(LIBSSH2_CHANNEL *channel); // none when unknown
