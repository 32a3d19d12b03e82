// Failures of the session, each with its exact message, and what the CLI does after it.
#include "tests/e2e/backend/world.h"

#include "common/sshhandler.h"
#include "tests/support/service_entry.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <thread>

namespace e2e {
namespace {

using Failures = World;

// ---- gateways that break the management protocol

struct ScriptCase {
    const char *label;
    std::vector<std::string> steps;
    uint32_t msg;
    std::string text;
    std::map<std::string, std::string> env = {};
};

std::ostream &operator<<(std::ostream &out, const ScriptCase &c) {
    return out << c.label;
}

const std::vector<std::string> kToServiceList{"line HELLO;1000;x", "expect HELLO;", "line WELCOME;", "expect TUNNELS"};

std::vector<std::string> after(std::vector<std::string> steps, const std::vector<std::string> &more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

class ProtocolFailures : public World, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ProtocolFailures, SendTheirMessageAndEndTheCli) {
    const auto &c = GetParam();
    startGateway(Json::array({service("echo", startEcho())}), {"--script", writeScript(c.steps)});
    writeResconf();
    startCli(c.env);
    Json challenge = waitMsg(257);
    send(token(challenge["flicker"].get<std::string>()));
    Json message = waitMsg(c.msg);
    EXPECT_EQ(message["text"], c.text);
    EXPECT_EQ(message["name"], sshhandler_message_name(c.msg));
    EXPECT_EQ(waitEvent("exit")["status"], 1);
    EXPECT_EQ(exitStatus(), 1);
    EXPECT_FALSE(sawMsg(502));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ProtocolFailures,
    testing::Values(
        ScriptCase{"update_with_text",
                   {"line HELLO;1000;x", "expect HELLO;", "line UPDATE;please install 2.0"},
                   302,
                   "please install 2.0"},
        ScriptCase{"update_bare",
                   {"line HELLO;1000;x", "expect HELLO;", "line UPDATE;"},
                   302,
                   "client too old, please update"},
        ScriptCase{"error", {"line ERROR;no entry for you"}, 5, "server error in greeting state: no entry for you"},
        ScriptCase{"unknown_greeting",
                   {"line 00000001004name000000000003web"},
                   5,
                   "server sent unknown command in greeting state"},
        // shown by its length and where reading stopped: such a line may hold a password anywhere
        ScriptCase{"unparsable_entry", after(kToServiceList, {"line 00000001004name0000000"}), 301,
                   "cant parse service: (22 bytes that are no service entry: reading stopped at byte 15)"},
        ScriptCase{"end_without_services", after(kToServiceList, {"line END"}), 300,
                   "server did not send any services"},
        ScriptCase{"no_end",
                   after(kToServiceList, {"entries"}),
                   212,
                   "connection to server lost while retrieving service list",
                   {{"PELMORA_CLI_TIMEOUTS", "servicelist=1"}}},
        ScriptCase{"overlong_line", after(kToServiceList, {"line " + std::string(70000, 'A')}), 5,
                   "server sent a line longer than 65536 bytes on control channel"}));

// A 301 reaches the alert, the CLI's output and the log: an entry refused for its meaning shows its
// passwords masked, and a line that is no entry only its length and where reading stopped.
struct SecretEntryCase {
    const char *label;
    std::string line, text;
};

std::ostream &operator<<(std::ostream &out, const SecretEntryCase &c) {
    return out << c.label;
}

class ServiceListSecrets : public World, public testing::WithParamInterface<SecretEntryCase> {};

TEST_P(ServiceListSecrets, AreNotInTheMessageNorTheLog) {
    const auto &c = GetParam();
    startGateway(Json::array({service("echo", startEcho())}),
                 {"--script", writeScript(after(kToServiceList, {"line " + c.line}))});
    writeResconf({{"loglevel", "4"}});
    startCli();
    send(token(waitMsg(257)["flicker"].get<std::string>()));
    EXPECT_EQ(waitMsg(301)["text"], c.text);
    EXPECT_EQ(exitStatus(), 1);
    std::ifstream logFile(m_dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("cant parse service: "), std::string::npos);
    EXPECT_EQ(log.find("Hunter2"), std::string::npos) << log;
}

testsupport::ServiceParameters deskWithPasswords(const char *password) {
    return {{"name", "desk"},       {"type", "rdp"},        {"remote_ip", "127.0.0.1"}, {"remote_port", "0"},
            {"rdp_pass", password}, {"vnc_pass", password}, {"ica_pass", password}};
}

const std::string kCutEntry = "00000002008rdp_pass000000000011Hunter2-cut004name";

INSTANTIATE_TEST_SUITE_P(
    Entries, ServiceListSecrets,
    testing::Values(SecretEntryCase{"refused_for_its_port", testsupport::serviceEntry(deskWithPasswords("Hunter2-pw")),
                                    "cant parse service: " + testsupport::serviceEntry(deskWithPasswords("(hidden)"))},
                    SecretEntryCase{"cut_short", kCutEntry,
                                    "cant parse service: (" + std::to_string(kCutEntry.size()) +
                                        " bytes that are no service entry: reading stopped at byte " +
                                        std::to_string(kCutEntry.size()) + ")"}));

// ---- login and host key

TEST_F(Failures, HostKeyMismatch) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf({{"hash", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"}});
    startCli();
    Json message = waitMsg(203);
    EXPECT_EQ(message["text"], "public key saved in client and the one saved in server does not match");
    EXPECT_EQ(exitStatus(), 1);
    EXPECT_FALSE(sawMsg(257));
}

TEST_F(Failures, WrongResponse) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf();
    startCli();
    waitMsg(257);
    send("00000000");
    EXPECT_EQ(waitMsg(253)["text"], "the supplied response is wrong, authentication failed, please try again");
    EXPECT_EQ(exitStatus(), 1);
}

TEST_F(Failures, QuitDuringTheChallengeSendsNoAuthFailure) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf();
    startCli();
    waitMsg(257);
    m_cli.closeStdin(); // end of input is quit; while a challenge waits a line would be the response
    EXPECT_EQ(waitEvent("exit")["status"], 0);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(253));
}

TEST_F(Failures, PasswordAuthEndsTheProcessWith666) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf({{"auth", "pwd"}});
    startCli();
    // 666 as the backend decides; POSIX keeps only its low 8 bits.
    EXPECT_EQ(exitStatus(), 666 & 0xff);
    EXPECT_TRUE(m_seen.empty());
}

// ---- a running session

TEST_F(Failures, UnreachableTargetClosesTheConnectionAndTheSessionGoesOn) {
    // The gateway refuses the target (a closed port could be taken by a parallel test meanwhile).
    const uint16_t gone = startEcho();
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("gone", gone, {{"bindonstart", "1"}}), service("echo", echo)}),
                 {"--refuse-service", "gone"});
    writeResconf();
    startCli();
    Json list = login();
    testsupport::Fd client = testsupport::connectLoopback(list["services"][0]["real_local_port"].get<uint16_t>());
    ASSERT_TRUE(client);
    EXPECT_TRUE(closedWithoutData(client.get(), 60000)) << "the client is let go";
    EXPECT_EQ(waitMsg(600)["text"], "could not connect to remote host 127.0.0.1:" + std::to_string(gone));
    EXPECT_TRUE(echoRoundTrip(open("echo"), 100000, 5));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Failures, AnOpenCutByTheLossOfTheGatewayEndsWithAReset) {
    // A target whose one-place accept queue is taken: the gateway's connect to it waits, and so
    // does the channel open for the local connection.
    uint16_t stuckPort = 0;
    testsupport::Fd stuck = testsupport::listenLoopback(stuckPort);
    ASSERT_TRUE(stuck);
    ASSERT_EQ(listen(stuck.get(), 0), 0);
    testsupport::Fd filler = testsupport::connectLoopback(stuckPort);
    ASSERT_TRUE(filler);
    startGateway(Json::array({service("stuck", stuckPort, {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    testsupport::Fd client = testsupport::connectLoopback(list["services"][0]["real_local_port"].get<uint16_t>());
    ASSERT_TRUE(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // time to accept it and send its open
    m_gateway.signal(SIGKILL);
    // The target never said no: the client is cut like every tunnel of the lost session.
    EXPECT_EQ(silentEnd(client.get(), 60000), SilentEnd::reset);
    EXPECT_EQ(waitMsg(99999999)["text"], "remote server disconnected");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(600));
}

TEST_F(Failures, LossOfTheGatewayEndsTheCliWithZero) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("echo", echo, {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    testsupport::Fd client = testsupport::connectLoopback(list["services"][0]["real_local_port"].get<uint16_t>());
    m_gateway.signal(SIGKILL);
    EXPECT_EQ(waitMsg(99999999)["text"], "remote server disconnected");
    EXPECT_EQ(waitEvent("exit")["status"], 0);
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
} // namespace e2e
