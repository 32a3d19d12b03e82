#include "common/accept_pause.h"

#include "common/runtime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough that a loop with nothing else to do sleeps, short enough that a client retrying
// after a freed descriptor hardly notices.
constexpr auto kPause = std::chrono::milliseconds(100);

UniqueFd reserve;
std::chrono::steady_clock::time_point resume_at;

bool survivable(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

void sshhandler_accept_reserve() {
    if (!reserve)
        reserve.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool sshhandler_accept_survive(int listen_fd, int error) {
    if (!survivable(error))
        return false;
    SSHHANDLER_LOG(1, "accept failed with errno %d: closing a connection that cannot be served, pausing accepts",
                   error);
    // The reserve makes room for the one accept that takes the connection out of the queue.
    reserve.reset();
    UniqueFd refused(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    refused.reset();
    sshhandler_accept_reserve();
    resume_at = std::chrono::steady_clock::now() + kPause;
    return true;
}

int sshhandler_accept_pause_left_ms() {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_at - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void sshhandler_accept_release() {
    reserve.reset();
    resume_at = {};
}
