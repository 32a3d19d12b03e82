#include "clients/core/user/session_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// libdbus knows no such transport: every connection attempt fails at once, none autolaunches.
constexpr const char *noBus = "disabled:";
constexpr int addressFd = 3;

bool haveSessionBus() {
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first line the daemon writes to the pipe, or "" when none comes within the time.
std::string readAddress(int fd, int timeoutMs) {
    std::string line;
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        line.append(buf, static_cast<size_t>(n));
        if (auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
        if (line.size() > 4096)
            return {};
    }
}

[[noreturn]] void execDaemon(int writeFd, pid_t parent) {
    // Stopped when the application ends, also by a crash or _exit.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        ::_exit(127);
    // dup2 onto itself would keep close-on-exec.
    if (writeFd == addressFd ? ::fcntl(addressFd, F_SETFD, 0) != 0 : ::dup2(writeFd, addressFd) < 0)
        ::_exit(127);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Its complaints (fd limits in containers, activation errors) are no business of the user's.
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
             static_cast<char *>(nullptr));
    ::_exit(127);
}

} // namespace

pid_t ensure_session_bus(int timeoutMs) {
    if (haveSessionBus())
        return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus, 1);
        return 0;
    }
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0)
        execDaemon(fds[1], parent);
    ::close(fds[1]);
    std::string address = child > 0 ? readAddress(fds[0], timeoutMs) : std::string();
    ::close(fds[0]);
    if (address.empty()) {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", noBus, 1);
        return 0;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return child;
}
