#pragma once
// Surviving a failed accept. Running out of descriptors (EMFILE, ENFILE) or of kernel memory
// (ENOBUFS, ENOMEM) leaves the connection in the listening socket's queue, so the socket stays
// readable and a loop that polls it would spin. Instead the connection that cannot be served is
// taken with a descriptor kept in reserve and closed, and accepting pauses for a moment while the
// session goes on. Management thread only.

// Keeps one descriptor in reserve for the next failure (call before accepting; cheap when held).
void sshhandler_accept_reserve();
// Handles accept's errno for the listening socket: true when the failure is survivable (then
// one waiting connection was closed and accepting pauses), false when it is not.
bool sshhandler_accept_survive(int listen_fd, int error);
// Milliseconds until accepting resumes; 0 when it does not pause.
int sshhandler_accept_pause_left_ms();
// Closes the reserve (when the loop ends).
void sshhandler_accept_release();
