#pragma once
// The TCP connection an SSH session runs on: straight to the gateway or through an HTTP proxy
// with CONNECT, plus the small socket helpers that wait with a time limit.
#include "common/sshhandler.h"

#include "common/net/socket_wait.h"

#include <netinet/in.h>
#include <string>

// A connected, non-blocking IPv4 TCP socket, ready for the SSH handshake; -1 on failure with the
// last error set (the socket is closed then).
int sshhandler_connect_socket();

// The proxy handshake on a connected socket: 0 when no proxy is configured or the tunnel stands,
// -1 with the last error set. Leaves the socket at the first byte of the tunnelled stream. The
// proxy's status line, once one was read, goes to *status_line when given.
int sshhandler_connect_proxy(int fd, std::string *status_line = nullptr);

// The steps of sshhandler_connect_socket one at a time, for a caller that reports each of them
// (the administrator's connection check). The target is the proxy when proxy_host and proxy_port
// are both set, else the gateway; its code (202 or 200) goes with every failure it records.
struct sshhandler_connect_target {
    const char *host;
    const char *port;
    uint32_t code;
};
sshhandler_connect_target sshhandler_connect_target_of(const sshhandler_start_data_struct &start);
// The target's IPv4 address and port; 0, or -1 with "unknown ip/host" or "invalid port" recorded.
int sshhandler_connect_resolve(const sshhandler_connect_target &target, sockaddr_in &address);
// A connected, non-blocking TCP socket to the address, waiting at most connect_timeout seconds;
// the descriptor, or -1 with the last error set (and, when given, *socket_error set to the errno
// the connection attempt ended with, such as ECONNREFUSED; 0 when it did not get that far).
int sshhandler_connect_tcp(const sshhandler_connect_target &target, const sockaddr_in &address, int connect_timeout,
                           int *socket_error = nullptr);

// Longest line sshhandler_socket_read_line accepts (bytes before the line feed).
inline constexpr size_t SSHHANDLER_MAX_LINE = 8192;

// Reads one line byte by byte, the whole line within timeout seconds however the bytes trickle.
// Returns the number of bytes before the line feed, with a new zero-terminated line in *out
// (malloc; release with free); -1 on timeout, error, end of stream or a line longer than
// SSHHANDLER_MAX_LINE.
int sshhandler_socket_read_line(int fd, int timeout, char **out);
// The same until a deadline, so several steps can share one.
int sshhandler_socket_read_line_until(int fd, sshhandler_deadline deadline, char **out);

// Sends all bytes within timeout seconds (or until the deadline); length, or -1.
int sshhandler_socket_write(int fd, int timeout, const void *data, size_t length);
int sshhandler_socket_write_until(int fd, sshhandler_deadline deadline, const void *data, size_t length);

// blocking 0: non-blocking; anything else: blocking. Other descriptor flags stay. 0 or -1.
int sshhandler_setblocking(int fd, int blocking);

// Sends every write at once instead of holding a small one back until the last is acknowledged
// (Nagle). Failing it costs only speed, so callers go on either way.
void sshhandler_send_at_once(int fd);
