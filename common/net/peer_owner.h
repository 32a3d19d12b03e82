#pragma once
// Tunnels for their owner only. The service ports listen on 127.0.0.1, where every local account
// can connect: each connection is looked up in the kernel's socket table by its addresses, and one
// whose other end belongs to another user is closed before it becomes a tunnel.
#include "common/sshhandler.h"

#include <sys/types.h>

// The uid owning the other end of a TCP connection over IPv4 loopback (fd is our end): the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG), or /proc/net/tcp where those are not offered.
// -1 when the other end cannot be found (it may be gone already).
long long sshhandler_peer_uid(int fd);
// The same from /proc/net/tcp alone (the fallback, also for tests).
long long sshhandler_peer_uid_from_table(int fd);

// Whether a connection just accepted on the service's port may become a tunnel: its other end is
// this process's user's, or the service has "allow_other_users" (for setups that need it; off
// unless the gateway sets it). A refusal is logged with the uid; the caller closes the socket.
bool sshhandler_local_peer_allowed(int fd, const sshhandler_service *service);
