// The TCP connection to the gateway, direct or through an HTTP proxy with CONNECT.
#include "common/net/connection.h"
#include "common/runtime/runtime.h"

#include "common/net/keepalive.h"
#include "common/net/socket_wait.h"
#include "common/util/leading_number.h"
#include "common/util/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace {

// A proxy that keeps sending header lines is cut off after this many.
constexpr int MAX_PROXY_HEADER_LINES = 256;

// The address of a dotted IPv4 text, else the first IPv4 address the name resolves to.
bool resolve(const char *host, in_addr &address) {
    if (inet_aton(host, &address) && address.s_addr != INADDR_NONE)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// The port's leading decimal number; 0 when it has none or lies outside 1 to 65535.
uint16_t parse_port(const char *text) {
    long long port = 0;
    if (!sshhandler_leading_number(text, 0, 65536, port) || port < 1 || port > 65535)
        return 0;
    return static_cast<uint16_t>(port);
}

// Texts that go into the request line verbatim must not be able to end it or add headers.
bool fits_request_line(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

// Waits for the non-blocking connect to finish; 0, or -1 with the last error recorded.
int finish_connect(int fd, const sshhandler_connect_target &target, int connect_timeout, int &socket_error) {
    SSHHANDLER_LOG(2, "connect() = EINPROGRESS");
    int ready = sshhandler_wait_socket(fd, POLLOUT, sshhandler_seconds_to_ms(connect_timeout));
    if (ready < 0) {
        sshhandler_set_last_error(target.code, "internal error: select() failed when connecting");
        return -1;
    }
    if (ready == 0) {
        sshhandler_set_last_error(target.code, "server did not respond to connect within %d seconds", connect_timeout);
        return -1;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        sshhandler_set_last_error(target.code, "internal error: getsockopt failed");
        return -1;
    }
    if (pending != 0) {
        socket_error = pending;
        sshhandler_set_last_error(target.code, target.code == SSHHANDLER_ERR_PROXY ? "proxy server unreachable"
                                                                                   : "server unreachable");
        return -1;
    }
    return 0;
}

// The status code of a status line: the three digits at offsets 9 to 11, which must end there
// (a "2000" is no 200). False when they are not three digits.
bool status_code(std::string_view line, long long &code) {
    if (line.size() < 12 || (line.size() > 12 && line[12] != ' '))
        return false;
    code = 0;
    for (char c : line.substr(9, 3)) {
        if (c < '0' || c > '9')
            return false;
        code = code * 10 + (c - '0');
    }
    return true;
}

sshhandler_deadline deadline_in(int seconds) {
    return sshhandler_deadline_in(sshhandler_seconds_to_ms(seconds));
}

// Reads header lines up to the blank line that ends the proxy's answer.
int skip_proxy_headers(int fd, sshhandler_deadline deadline) {
    for (int lines = 0; lines < MAX_PROXY_HEADER_LINES; ++lines) {
        char *line = nullptr;
        int length = sshhandler_socket_read_line_until(fd, deadline, &line);
        free(line);
        if (length < 0)
            break;
        if (length <= 1)
            return 0;
    }
    sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "error while communicating with proxy server, malformed response");
    return -1;
}

} // namespace

int sshhandler_setblocking(int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

void sshhandler_send_at_once(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sshhandler_connect_target sshhandler_connect_target_of(const sshhandler_start_data_struct &start) {
    if (start.proxy_host && start.proxy_port)
        return {start.proxy_host, start.proxy_port, SSHHANDLER_ERR_PROXY};
    return {start.host, start.port, SSHHANDLER_ERR_CONNECT};
}

int sshhandler_connect_resolve(const sshhandler_connect_target &target, sockaddr_in &address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    if (!target.host || !resolve(target.host, address.sin_addr)) {
        sshhandler_set_last_error(target.code, "unknown ip/host: %s", target.host ? target.host : "(null)");
        return -1;
    }
    uint16_t port = target.port ? parse_port(target.port) : 0;
    if (port == 0) {
        sshhandler_set_last_error(target.code, "invalid port: %s", target.port ? target.port : "(null)");
        return -1;
    }
    address.sin_port = htons(port);
    return 0;
}

int sshhandler_connect_tcp(const sshhandler_connect_target &target, const sockaddr_in &address, int connect_timeout,
                           int *socket_error) {
    int ignored = 0;
    int &error = socket_error ? *socket_error : ignored;
    error = 0;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        sshhandler_set_last_error(SSHHANDLER_ERR_INTERNAL, "internal error: cant create socket");
        return -1;
    }
    // SSH sends small packets back to back (key exchange, login); without this the second of
    // each pair waits for the peer's delayed ACK, some 40 ms a time.
    sshhandler_send_at_once(fd.get());
    if (sshhandler_setblocking(fd.get(), 0) != 0) {
        sshhandler_set_last_error(target.code, "internal error: cant set nonblocking");
        return -1;
    }

    SSHHANDLER_LOG(2, "starting connect");
    int r;
    do
        r = connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (!sshhandler_would_block()) {
            error = errno;
            sshhandler_set_last_error(target.code, "internal error: connect() failed when connecting");
            return -1;
        }
        if (finish_connect(fd.get(), target, connect_timeout, error) != 0)
            return -1;
    }
    SSHHANDLER_LOG(2, "connected socket: %d", fd.get());
    return fd.release();
}

int sshhandler_connect_socket() {
    SSHHANDLER_LOG_CALLED();
    const sshhandler_start_data_struct *start = sshhandler_start_data.load(std::memory_order_acquire);
    if (!start) {
        sshhandler_set_last_error(SSHHANDLER_ERR_INTERNAL, "internal error: no backend running");
        return -1;
    }
    SSHHANDLER_LOG(2, "connecting ssh socket");
    const sshhandler_connect_target target = sshhandler_connect_target_of(*start);
    if (target.code == SSHHANDLER_ERR_PROXY)
        SSHHANDLER_LOG(1, "using proxy %s:%s", target.host, target.port);
    else
        SSHHANDLER_LOG(1, "using ssh server %s:%s", target.host ? target.host : "(null)",
                       target.port ? target.port : "(null)");

    sockaddr_in address{};
    if (sshhandler_connect_resolve(target, address) != 0)
        return -1;
    UniqueFd fd(sshhandler_connect_tcp(target, address, start->connect_timeout));
    if (!fd)
        return -1;
    // Also while the user reads the token for minutes, when nothing else goes over the session.
    if (sshhandler_keep_socket_alive(fd.get(), sshhandler_keepalive_interval(start->keepalive_interval)) != 0)
        SSHHANDLER_LOG(1, "could not turn on TCP keepalive on socket %d", fd.get());
    if (sshhandler_connect_proxy(fd.get()) != 0)
        return -1;
    return fd.release();
}

int sshhandler_connect_proxy(int fd, std::string *status_line) {
    SSHHANDLER_LOG_CALLED();
    const sshhandler_start_data_struct *start = sshhandler_start_data.load(std::memory_order_acquire);
    if (!start || !start->proxy_host || !start->proxy_port)
        return 0;
    SSHHANDLER_LOG(1, "requesting CONNECT through proxy");
    const char *host = start->host ? start->host : "";
    const char *port = start->port ? start->port : "";
    if (!fits_request_line(host) || !*host) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "unknown ip/host: %s", host);
        return -1;
    }
    if (!fits_request_line(port) || !*port) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "invalid port: %s", port);
        return -1;
    }

    std::string request = std::string("CONNECT ") + host + ":" + port + " HTTP/1.1\r\n";
    std::string logged = request;
    if (start->proxy_user && start->proxy_password) {
        SSHHANDLER_LOG(2, "using proxy user %s", start->proxy_user);
        std::string credentials = std::string(start->proxy_user) + ":" + start->proxy_password;
        char *encoded =
            sshhandler_bin_to_base64(reinterpret_cast<const unsigned char *>(credentials.data()), credentials.size());
        if (!encoded) {
            sshhandler_set_last_error(SSHHANDLER_ERR_INTERNAL, "internal error: out of memory");
            return -1;
        }
        request += std::string("Proxy-Authorization: Basic ") + encoded + "\r\n";
        free(encoded);
        logged += "Proxy-Authorization: Basic\r\n";
    }
    request += "\r\n";
    logged += "\r\n";
    SSHHANDLER_LOG(1, "using proxy request: %s", logged.c_str());

    // One deadline for the whole exchange: a proxy that answers a byte now and then must not hold
    // the connect for as long as it likes.
    const sshhandler_deadline deadline = deadline_in(start->proxy_timeout);
    int sent = sshhandler_socket_write_until(fd, deadline, request.data(), request.size());
    if (sent != static_cast<int>(request.size())) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "error while communicating with proxy server, write failed");
        return -1;
    }

    char *status = nullptr;
    int length = sshhandler_socket_read_line_until(fd, deadline, &status);
    if (length <= 11) {
        free(status);
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY,
                                  "error while communicating with proxy server, reading http response failed");
        return -1;
    }
    std::string line(status, static_cast<size_t>(length));
    free(status);
    // The texts shown to the user end with the status line, not with its carriage return.
    if (line.ends_with('\r'))
        line.pop_back();
    SSHHANDLER_LOG(1, "http answer: %s", line.c_str());
    if (status_line)
        *status_line = line;
    long long code = 0;
    if (!line.starts_with("HTTP/1.") || !status_code(line, code)) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "malformed response from proxy server, response: %s",
                                  line.c_str());
        return -1;
    }
    // tinyproxy answers a CONNECT with wrong credentials with 401 instead of 407; both mean the same.
    if (code == 407 || code == 401) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "proxy server rejected user and/or password");
        return -1;
    }
    if (code != 200) {
        sshhandler_set_last_error(SSHHANDLER_ERR_PROXY, "proxy server denied request, error code: %s", line.c_str());
        return -1;
    }
    return skip_proxy_headers(fd, deadline);
}

int sshhandler_socket_read_line(int fd, int timeout, char **out) {
    return sshhandler_socket_read_line_until(fd, deadline_in(timeout), out);
}

int sshhandler_socket_read_line_until(int fd, sshhandler_deadline deadline, char **out) {
    *out = nullptr;
    std::string line;
    for (;;) {
        const int wait_ms = sshhandler_ms_left(deadline);
        int ready = wait_ms > 0 ? sshhandler_wait_socket(fd, POLLIN, wait_ms) : 0;
        if (ready <= 0)
            return -1;
        char byte = 0;
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n != 1)
            return -1;
        if (byte == '\n')
            break;
        if (line.size() >= SSHHANDLER_MAX_LINE)
            return -1;
        line.push_back(byte);
    }
    *out = static_cast<char *>(malloc(line.size() + 1));
    if (!*out)
        return -1;
    memcpy(*out, line.c_str(), line.size() + 1);
    return static_cast<int>(line.size());
}

int sshhandler_socket_write(int fd, int timeout, const void *data, size_t length) {
    return sshhandler_socket_write_until(fd, deadline_in(timeout), data, length);
}

int sshhandler_socket_write_until(int fd, sshhandler_deadline deadline, const void *data, size_t length) {
    if (length == 0 || length > INT32_MAX)
        return -1;
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < length) {
        const int wait_ms = sshhandler_ms_left(deadline);
        if (wait_ms <= 0 || sshhandler_wait_socket(fd, POLLOUT, wait_ms) <= 0)
            return -1;
        ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}
