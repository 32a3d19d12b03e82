#pragma once
// Opening a direct-tcpip channel with a receive window of the caller's choice: libssh2's own
// libssh2_channel_direct_tcpip_ex always offers its 2 MiB default.
#include <libssh2.h>

// Non-blocking like libssh2_channel_direct_tcpip_ex: null with LIBSSH2_ERROR_EAGAIN as the
// session's last error means "call again with the same arguments".
LIBSSH2_CHANNEL *sshhandler_open_direct_tcpip(LIBSSH2_SESSION *session, const char *host, int port,
                                              const char *origin_host, int origin_port, unsigned int window);
