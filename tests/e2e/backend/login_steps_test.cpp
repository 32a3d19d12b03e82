// Every step from the TCP connect to the management channel, cut (end of file, reset, SSH
// disconnect), stalled or quit by the user: each says what happened once, and only a gateway that
// refused says 250 or 253. The gateway simulator makes the login steps fail (--login-fault);
// tamper-relay cuts, stalls or trickles the bytes of the handshake.
#include "tests/e2e/backend/world.h"

#include "common/runtime/message_texts.h"
#include "common/sshhandler.h"
#include "tests/support/paths.h"

#include <iostream>

namespace e2e {
namespace {

enum class Fault { fin, rst, disconnect, stall, quit };

const char *faultName(Fault f) {
    switch (f) {
    case Fault::fin:
        return "fin";
    case Fault::rst:
        return "rst";
    case Fault::disconnect:
        return "disconnect";
    case Fault::stall:
    case Fault::quit:
        return "stall";
    }
    return "";
}

struct StepCase {
    const char *stage; // gateway-sim's --login-fault stage
    Fault fault;
};

std::string label(const StepCase &c) {
    static const char *names[] = {"fin", "rst", "disconnect", "stall", "quit"};
    return std::string(c.stage) + "_" + names[static_cast<int>(c.fault)];
}

std::ostream &operator<<(std::ostream &out, const StepCase &c) {
    return out << label(c);
}

// Messages that end the session, as the CLI printed them.
std::vector<Json> failures(const std::vector<Json> &seen) {
    std::vector<Json> found;
    for (const auto &line : seen)
        if (line.contains("msg") && line["msg"] != 100 && line["msg"] != 257 && line["msg"] != 502)
            found.push_back(line);
    return found;
}

// Timeouts short enough for the stalls to end soon, long enough for a loaded machine's answers.
const std::map<std::string, std::string> kTimeouts = {{"PELMORA_CLI_TIMEOUTS", "auth=4,connect=4"}};

class LoginSteps : public World, public testing::WithParamInterface<StepCase> {};

TEST_P(LoginSteps, SayWhatHappenedOnce) {
    const StepCase &c = GetParam();
    startGateway(Json::array({service("echo", startEcho())}),
                 {"--login-fault", std::string(c.stage) + ":" + faultName(c.fault)});
    writeResconf();
    startCli(kTimeouts);
    if (std::string(c.stage) == "result" || std::string(c.stage) == "channel") {
        Json challenge = waitMsg(257);
        send(token(challenge["flicker"].get<std::string>()));
    }
    gatewayEvent("login_fault");
    if (c.fault == Fault::quit)
        send("quit");
    const int status = exitStatus();
    const std::vector<Json> said = failures(m_seen);
    std::cout << "[login] " << label(c) << ": " << Json(said).dump() << ", exit " << status << "\n";

    if (c.fault == Fault::quit) {
        EXPECT_TRUE(said.empty()) << Json(said).dump();
        EXPECT_EQ(status, 0);
        return;
    }
    ASSERT_EQ(said.size(), 1u) << Json(m_seen).dump();
    EXPECT_EQ(status, 1);
    const Json &message = said.front();
    if (c.fault == Fault::stall) {
        EXPECT_EQ(message["msg"], SSHHANDLER_ERR_AUTH_TIMEOUT);
        // While the method list is awaited the authentication timer may say it first.
        if (std::string(c.stage) != "methods") {
            EXPECT_EQ(message["text"], SSHHANDLER_TEXT_GATEWAY_SILENT);
        }
    } else {
        EXPECT_EQ(message["msg"], SSHHANDLER_ERR_CONNECT);
        EXPECT_EQ(message["text"].get<std::string>().rfind(SSHHANDLER_TEXT_DISCONNECTED, 0), 0u) << message.dump();
    }
}

std::vector<StepCase> allSteps() {
    std::vector<StepCase> cases;
    for (const char *stage : {"methods", "prompt", "result", "channel"})
        for (Fault f : {Fault::fin, Fault::rst, Fault::disconnect, Fault::stall, Fault::quit})
            cases.push_back({stage, f});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, LoginSteps, testing::ValuesIn(allSteps()),
                         [](const testing::TestParamInfo<StepCase> &info) { return label(info.param); });

using Challenge = World;

TEST_F(Challenge, QuitTypedWhileItIsShownEndsQuietly) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf();
    startCli();
    waitMsg(257);
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(failures(m_seen).empty()) << Json(m_seen).dump();
}

// ---- the handshake, through tamper-relay

class Handshake : public World {
protected:
    // Starts the relay with one action against the gateway and points the resconf at it.
    void startRelay(const std::string &option, const std::string &action) {
        startGateway(Json::array({service("echo", startEcho())}));
        ASSERT_TRUE(m_relay.start({testsupport::builtProgram("tamper-relay"), "--target-port",
                                   std::to_string(m_gatewayPort), option, action}));
        std::string line;
        ASSERT_TRUE(m_relay.readLine(line, kStep)) << "tamper-relay did not start";
        writeResconf({{"port", std::to_string(Json::parse(line)["port"].get<uint16_t>())}});
    }
    // The one failure the run ended with, and the exit status.
    std::pair<Json, int> outcome() {
        const int status = exitStatus();
        const std::vector<Json> said = failures(m_seen);
        EXPECT_EQ(said.size(), 1u) << Json(m_seen).dump();
        return {said.empty() ? Json() : said.front(), status};
    }

    testsupport::ChildProcess m_relay;

    // Offset 100 of the gateway's bytes lies inside its key exchange, after its banner.
    void expectHandshakeErrorAfterCut(const char *how) {
        startRelay("--cut", std::string("down:0:100:") + how);
        startCli(kTimeouts);
        auto [message, status] = outcome();
        EXPECT_EQ(message["msg"], SSHHANDLER_ERR_CONNECT);
        EXPECT_EQ(message.value("text", "").rfind("error in ssh handshake: ", 0), 0u) << message.dump();
        EXPECT_EQ(status, 1);
    }
};

TEST_F(Handshake, EndOfFileEndsTheConnectWithTheHandshakeError) {
    expectHandshakeErrorAfterCut("fin");
}

TEST_F(Handshake, ResetEndsTheConnectWithTheHandshakeError) {
    expectHandshakeErrorAfterCut("rst");
}

TEST_F(Handshake, StalledGatewayEndsAtTheConnectTimeout) {
    startRelay("--stall", "down:0:100");
    startCli(kTimeouts);
    auto [message, status] = outcome();
    EXPECT_EQ(message["msg"], SSHHANDLER_ERR_CONNECT);
    EXPECT_EQ(message["text"], "error in ssh handshake: -9 / the server did not answer in time");
    EXPECT_EQ(status, 1);
}

// Each byte comes within any per-read limit; only the handshake's one deadline ends the wait.
TEST_F(Handshake, BannerAtOneBytePerSecondEndsAtTheConnectTimeout) {
    startRelay("--trickle", "down:0:1000");
    const auto started = std::chrono::steady_clock::now();
    startCli({{"PELMORA_CLI_TIMEOUTS", "connect=3"}});
    auto [message, status] = outcome();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(message["msg"], SSHHANDLER_ERR_CONNECT);
    EXPECT_EQ(message["text"], "error in ssh handshake: -9 / the server did not answer in time");
    EXPECT_EQ(status, 1);
    EXPECT_LT(took, kStep) << "the trickle must not hold the connect";
}

TEST_F(Handshake, QuitDuringAStalledHandshakeSaysNothing) {
    startRelay("--stall", "down:0:100");
    startCli();
    ASSERT_FALSE(m_relay.waitForLine("\"stalled\"", kStep).empty());
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(failures(m_seen).empty()) << Json(m_seen).dump();
}

} // namespace
} // namespace e2e
