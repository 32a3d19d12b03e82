/*
 * Opens the gateway's loopback listener and its outgoing connections; both come back non-blocking
 * and close-on-exec, and the caller owns the descriptor. connectToTarget resolves the host and
 * passes its addresses one by one to connectOne until one connects, with a single deadline shared
 * among them. The remaining functions only inspect: one classifies a host text without any lookup,
 * the other formats a socket's peer.
 */
#include "tools/gateway-sim/Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

int listenOnLoopback(uint16_t &port, std::string &error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    // Allows binding to the port again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the bound address, which is how a port chosen by the system
    // for 0 becomes known.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        // The message is built before close, which could change errno.
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

namespace {

int connectOne(const addrinfo *ai, std::chrono::steady_clock::time_point deadline, std::string &error) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // On a non-blocking socket EINPROGRESS is the normal start of a connect; other errors are
        // final for this address.
        if (errno != EINPROGRESS) {
            error = strerror(errno);
            close(fd);
            return -1;
        }
        // The time left is worked out again after each interruption, so signals do not prolong the
        // wait. With none left, poll is skipped, as a negative timeout would make it wait forever;
        // rc 0 then reports the timeout.
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLOUT, 0};
            int rc = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0) {
                error = rc == 0 ? "connect timed out" : strerror(errno);
                close(fd);
                return -1;
            }
            break;
        }
        // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            error = strerror(soError ? soError : errno);
            close(fd);
            return -1;
        }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

int connectToTarget(const std::string &host, int port, int timeoutMs, std::string &error) {
    // One point in time for the whole list: with 3000 ms, a first address that uses 1000 leaves
    // 2000 for the next.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // error may keep an earlier address's message although a later one connected, so success is
    // judged by the descriptor. When all fail, the last message stands.
    for (const addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connectOne(ai, deadline, error);
    freeaddrinfo(list);
    return fd;
}

bool isLoopbackHost(const std::string &host) {
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string peerName(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    // IPv6 addresses get no brackets, so ::1 with port 8080 reads "::1:8080".
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace gwsim
