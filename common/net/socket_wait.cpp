#include "common/net/socket_wait.h"

#include "common/runtime/runtime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sys/socket.h>

int sshhandler_wait_socket(int fd, short events, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, events, 0};
        int r = sshhandler_poll(&entry, 1, left < 0 ? 0 : static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

void sshhandler_socket_linger_close(int fd, int limit_ms) {
    if (fd < 0)
        return;
    shutdown(fd, SHUT_WR);
    const sshhandler_deadline deadline = sshhandler_deadline_in(limit_ms);
    char discard[4096];
    for (;;) {
        const int left = sshhandler_ms_left(deadline);
        if (left == 0 || sshhandler_wait_socket(fd, POLLIN, left) <= 0)
            return;
        ssize_t got = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
    }
}

sshhandler_deadline sshhandler_deadline_in(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

int sshhandler_ms_left(sshhandler_deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

int sshhandler_seconds_to_ms(int seconds) {
    if (seconds <= 0)
        return 0;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}
