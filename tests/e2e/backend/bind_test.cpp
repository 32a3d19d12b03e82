// Binding on demand and ending the session: a port another program holds gives 401 naming the
// service and leaves the session as it was; quit ends the session with an SSH disconnect.
#include "tests/e2e/backend/world.h"

#include "common/sshhandler.h"

namespace e2e {
namespace {

using Binding = World;

TEST_F(Binding, APortHeldByAnotherProgramGives401AndTheSessionGoesOn) {
    uint16_t held = 0;
    testsupport::Fd holder = testsupport::listenLoopback(held);
    ASSERT_TRUE(holder);
    startGateway(Json::array({service("web", startEcho(), {{"local_port", std::to_string(held)}}),
                              service("echo", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    const uint16_t echo = login()["services"][1]["real_local_port"].get<uint16_t>();

    send("open web");
    Json refused = waitMsg(SSHHANDLER_ERR_BIND);
    EXPECT_EQ(refused["text"],
              "could not bind port " + std::to_string(held) + ", please close any program listening on this port");
    EXPECT_EQ(refused["service"], "web");
    EXPECT_EQ(waitEvent("error")["text"], "service web does not listen");
    EXPECT_TRUE(echoRoundTrip(echo, 10000, 3)) << "the session goes on";

    holder = testsupport::Fd(); // the other program is gone: trying again works
    EXPECT_EQ(open("web"), held);
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(SSHHANDLER_ERR_INTERNAL));
}

TEST_F(Binding, QuitEndsTheSessionWithAnSshDisconnectEveryTime) {
    startGateway(Json::array({service("echo", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    constexpr int kRuns = 20;
    int goodbyes = 0;
    for (int run = 0; run < kRuns; ++run) {
        m_seen.clear();
        startCli();
        login();
        send("quit");
        EXPECT_EQ(exitStatus(), 0);
        const std::string reason = gatewayEvent("disconnected").value("reason", "");
        goodbyes += reason.find("(SSH disconnect: exiting normally)") != std::string::npos;
        EXPECT_NE(reason.find("SSH disconnect:"), std::string::npos) << "run " << run << ": " << reason;
    }
    std::cout << "[disconnect] " << goodbyes << " of " << kRuns << " sessions ended with an SSH disconnect\n";
}

} // namespace
} // namespace e2e
