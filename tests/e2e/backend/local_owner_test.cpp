// The service ports listen on 127.0.0.1, where every local account can connect: a second user's
// connection (made through setpriv, as that user would) is closed before it becomes a tunnel,
// while the user's own connections pass. A service with allow_other_users lets everyone in.
#include "tests/e2e/backend/world.h"

#include "tests/support/unprivileged.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace e2e {
namespace {

using LocalOwner = World;

// What the second user gets back after sending a line through the port (the echo, or nothing).
std::string echoAsSecondUser(uint16_t port) {
    const std::string command = "timeout 30 setpriv --reuid=" + std::to_string(testsupport::kUnprivilegedUid) +
                                " --regid=" + std::to_string(testsupport::kUnprivilegedGid) +
                                " --clear-groups bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                " || exit 2; printf second-user-line >&3; timeout 10 head -c 16 <&3' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        return "(setpriv did not start)";
    std::string out;
    std::array<char, 256> buffer{};
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
        out.append(buffer.data(), n);
    return out;
}

std::string readLog(const std::string &path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(LocalOwner, ASecondUsersConnectionIsRefusedAndTheOwnPasses) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as a second user";
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("mux", echo), service("apart", echo, {{"seperate", "1"}}),
                              service("shared", echo, {{"allow_other_users", "1"}})}));
    writeResconf({{"loglevel", "1"}});
    startCli();
    login();
    for (const char *name : {"mux", "apart"}) {
        SCOPED_TRACE(name);
        const uint16_t port = open(name);
        EXPECT_EQ(echoAsSecondUser(port), "");
        EXPECT_TRUE(echoRoundTrip(port, 100000, 7)) << "the user's own connection after the refused one";
    }
    EXPECT_EQ(echoAsSecondUser(open("shared")), "second-user-line");
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    const std::string log = readLog(m_dir + "/cli.log");
    for (const char *name : {"mux", "apart"})
        EXPECT_NE(log.find(std::string("refused local connection for tunnel ") + name + " from uid " +
                           std::to_string(testsupport::kUnprivilegedUid)),
                  std::string::npos)
            << name;
    EXPECT_EQ(log.find("refused local connection for tunnel shared"), std::string::npos);
}

} // namespace
} // namespace e2e
