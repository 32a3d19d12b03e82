#include "common/mgt/accept_pause.h"

#include "common/net/socket_wait.h"
#include "common/runtime/runtime.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough that a loop with nothing else to do sleeps, short enough that a client retrying
// after a freed descriptor hardly notices.
constexpr int kPauseMs = 100;

UniqueFd reserve;
sshhandler_deadline resume_at;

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
    resume_at = sshhandler_deadline_in(kPauseMs);
    return true;
}

int sshhandler_accept_pause_left_ms() {
    return sshhandler_ms_left(resume_at);
}

void sshhandler_accept_release() {
    reserve.reset();
    resume_at = {};
}
