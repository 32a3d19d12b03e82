// The credential store's session bus: one of the desktop's is used as it is; a bus the
// application starts ends with the application, however it ends.
#include "clients/core/user/session_bus.h"
#include "tests/support/paths.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Alive: there and not a zombie (a zombie that nobody reaps has ended all the same).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

struct ChildReport {
    pid_t daemon = 0;
    std::string address;
};

// Runs ensure_session_bus in a child process with the given environment changes, which reports
// the daemon's pid and the address it set, and then ends with _exit (no clean-up of its own).
ChildReport inChild(const std::vector<std::pair<const char *, const char *>> &env) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        for (auto [name, value] : env)
            value ? setenv(name, value, 1) : unsetenv(name);
        pid_t daemon = ensure_session_bus();
        const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string report = std::to_string(daemon) + "\n" + (address ? address : "") + "\n";
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    ChildReport r;
    auto nl = text.find('\n');
    if (nl == std::string::npos)
        return r;
    r.daemon = static_cast<pid_t>(std::stol(text.substr(0, nl)));
    r.address = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
    return r;
}

TEST(SessionBus, TheDesktopsBusIsUsedAsItIs) {
    ChildReport r = inChild({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}});
    EXPECT_EQ(r.daemon, 0);
    EXPECT_EQ(r.address, "unix:path=/run/user/1000/bus");
}

TEST(SessionBus, ABusTheApplicationStartedEndsWithIt) {
    if (!testsupport::onPath("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs dbus)";
    std::string runtime = testsupport::makeTempDir("session_bus");
    ChildReport r = inChild({{"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"XDG_RUNTIME_DIR", runtime.c_str()}});
    ASSERT_GT(r.daemon, 0);
    EXPECT_EQ(r.address.rfind("unix:", 0), 0u) << r.address;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (alive(r.daemon) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(r.daemon)) << "dbus-daemon " << r.daemon << " outlived the application";
    rmdir(runtime.c_str());
}

TEST(SessionBus, WithoutADaemonNothingIsAutolaunched) {
    std::string runtime = testsupport::makeTempDir("session_bus");
    ChildReport r = inChild(
        {{"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"XDG_RUNTIME_DIR", runtime.c_str()}, {"PATH", "/nonexistent"}});
    EXPECT_EQ(r.daemon, 0);
    EXPECT_EQ(r.address, "disabled:");
    rmdir(runtime.c_str());
}

} // namespace
