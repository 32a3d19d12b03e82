#pragma once
// Faults of an SSH session's transport. libssh2 1.10 drops a packet whose MAC does not match and
// reports the error only to the call that happened to read it; the session then goes on as if
// nothing was lost. A session that reported any transport error must therefore end as a whole:
// every later byte of any of its channels may follow a hole.
#include "common/sshhandler.h"

// True for an error of the session's transport: everything negative but EAGAIN and the codes
// that concern one channel only (closed, end of file sent, window, unknown channel, ...).
bool sshhandler_transport_error(long rc);
// True for a transport error that means the gateway went away (an end of file, a reset, an SSH
// disconnect, a socket that failed), as opposed to one that means the bytes cannot be trusted
// (a MAC or decryption failure).
bool sshhandler_connection_lost(long rc);

// True for the errors of data beyond the window or packet size a channel granted.
bool sshhandler_flow_error(long rc);

// Keeps the first transport error of a session (the session's own thread calls this after a
// libssh2 call returned rc). Returns the session's fault so far: 0 when it has none.
int sshhandler_session_note(LIBSSH2_SESSION *session, long rc);
// The first transport error the session reported, including MAC failures that a libssh2 call
// swallowed (a channel free, say); 0 when none.
int sshhandler_session_fault(LIBSSH2_SESSION *session);
// True when the peer ended the connection (end of file or reset): libssh2 reports that to some
// calls as a refusal (a login's LIBSSH2_ERROR_AUTHENTICATION_FAILED), so the socket is asked.
bool sshhandler_peer_gone(int fd);
// Makes the session record every MAC failure and the peer's SSH disconnect (as
// LIBSSH2_ERROR_SOCKET_DISCONNECT; call once, right after libssh2_session_init_ex).
void sshhandler_session_watch_faults(LIBSSH2_SESSION *session);

// Closes a local client's socket with a reset (SO_LINGER 0) instead of an end of file, so the
// client cannot take a cut stream for a complete one. The entry becomes -1.
void sshhandler_socket_reset(sshhandler_poll_entry &entry);
