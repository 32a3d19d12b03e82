// The simulator against OpenSSH's ssh, an independent SSH-2 client: token login, the management
// conversation, forwarding, one-time passwords and refused targets.
#include "tests/support/paths.h"
#include "tests/tools/gateway_sim/GatewayProcess.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace gwtest {
namespace {

using testsupport::ChildProcess;
using testsupport::TcpServer;

class OpenSsh : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::onPath("ssh"))
            GTEST_SKIP() << "OpenSSH's ssh is not installed";
    }
    bool startGateway(const std::string &services, const std::vector<std::string> &extra = {}) {
        bool ok = gateway.start(dir, services, extra);
        if (ok)
            ssh = std::make_unique<SshClient>(dir, gateway.port);
        return ok;
    }
    std::string askOtp(ChildProcess &shell) {
        if (!shell.writeStdin("GIEFOTP\n"))
            return "";
        std::string line = readLineStartingWith(shell, "OTP:");
        return line.empty() ? "" : line.substr(4);
    }

    TempDir dir;
    GatewayProcess gateway;
    std::unique_ptr<SshClient> ssh;
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string data(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    return data;
}

// Sends data on fd, ends its write side, and reads until end of stream.
std::string roundTrip(int fd, const std::string &data) {
    std::thread sender([&] {
        testsupport::sendAll(fd, data.data(), data.size());
        shutdown(fd, SHUT_WR);
    });
    std::string echoed = testsupport::recvUntilClose(fd, 120000);
    sender.join();
    return echoed;
}

TEST_F(OpenSsh, TokenLoginAndManagementConversation) {
    struct Case {
        const char *protocol, *answer;
    };
    for (const Case &c :
         {Case{"1000", "HELLO;2103;0401;1000\n"}, Case{"1001", "HELLO;1000;0401;1000;0000;0010;Unknown OS\n"}}) {
        SCOPED_TRACE(c.protocol);
        TempDir caseDir;
        GatewayProcess gw;
        ASSERT_TRUE(
            gw.start(caseDir,
                     R"([{"name":"web","type":"http","remote_ip":"127.0.0.1","remote_port":"80","bindonstart":"1"},)"
                     R"({"name":"desk","type":"rdp","remote_ip":"10.0.0.10","remote_port":"3389","seperate":""}])",
                     {"--protocol", c.protocol, "--user", "alice"}))
            << gw.error;
        SshClient client(caseDir, gw.port);
        ChildProcess shell;
        ASSERT_TRUE(client.startShell(shell));
        EXPECT_EQ(readLineStartingWith(shell, "HELLO;"), std::string("HELLO;") + c.protocol + ";gateway-sim");
        ASSERT_TRUE(shell.writeStdin(c.answer));
        EXPECT_EQ(readLineStartingWith(shell, ""), "WELCOME;gateway-sim ready");
        ASSERT_TRUE(shell.writeStdin("TUNNELS\n"));
        EXPECT_EQ(readLineStartingWith(shell, ""), "00000005004name000000000003web004type000000000004http"
                                                   "009remote_ip000000000009127.0.0.1011remote_port000000000002"
                                                   "80011bindonstart0000000000011");
        EXPECT_EQ(readLineStartingWith(shell, ""), "00000005004name000000000004desk004type000000000003rdp"
                                                   "009remote_ip00000000000910.0.0.10011remote_port000000000004"
                                                   "3389008seperate000000000000");
        EXPECT_EQ(readLineStartingWith(shell, ""), "END");
        ASSERT_TRUE(shell.writeStdin("GIEFOTP\n"));
        std::string otp = readLineStartingWith(shell, "");
        EXPECT_EQ(otp.size(), 4u + 32u) << otp;
        EXPECT_EQ(otp.substr(0, 4), "OTP:");

        EXPECT_NE(gw.waitEvent({"\"challenge\"", "\"user\":\"alice\"", "\"prompts\":1"}), "");
        EXPECT_NE(gw.waitEvent({"\"auth\"", "\"kind\":\"token\"", "\"outcome\":\"success\""}), "");
        EXPECT_NE(gw.waitEvent({"\"greeting\"", "\"valid\":true"}), "");
        std::string issued = gw.waitEvent({"\"otp_issued\""});
        EXPECT_NE(issued, "");
        EXPECT_EQ(issued.find(otp.substr(4)), std::string::npos) << "the password must not be logged";
    }
}

TEST_F(OpenSsh, RefusesAWrongResponseAndAnotherUser) {
    struct Case {
        const char *user, *answer;
    };
    for (const Case &c : {Case{"alice", "00000000"}, Case{"bob", ""}}) {
        SCOPED_TRACE(c.user);
        TempDir caseDir;
        GatewayProcess gw;
        ASSERT_TRUE(gw.start(caseDir, servicesFor({{"web", 80}}), {"--user", "alice", "--code", "0A1B2C"})) << gw.error;
        SshClient client(caseDir, gw.port, c.user);
        std::string answerFile;
        if (*c.answer) {
            answerFile = caseDir.file("answer");
            writeFile(answerFile, c.answer);
        }
        ChildProcess shell;
        ASSERT_TRUE(client.startShell(shell, answerFile));
        EXPECT_EQ(shell.wait(30s), 255);
        EXPECT_NE(gw.waitEvent({"\"auth\"", "\"outcome\":\"failure\""}), "");
    }
}

TEST_F(OpenSsh, ForwardsThirtyTwoMebibytesBothWays) {
    TcpServer echo(TcpServer::echo);
    ASSERT_TRUE(startGateway(servicesFor({{"echo", echo.port()}}))) << gateway.error;
    ChildProcess forward;
    std::string socket = dir.file("echo.sock");
    ASSERT_TRUE(ssh->startForward(forward, socket, echo.port()));
    testsupport::Fd fd = connectUnix(socket);
    ASSERT_TRUE(fd);

    const std::string data = randomBytes(32u << 20, 7);
    std::string echoed = roundTrip(fd.get(), data);
    ASSERT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echoed bytes differ";
    // Both ends of stream arrived: the client's, at the target, and the target's, back here.
    EXPECT_NE(gateway.waitEvent({"\"forward_closed\"", "\"bytes_to_target\":33554432", "\"bytes_to_client\":33554432"}),
              "");
}

TEST_F(OpenSsh, RenewsTheKeysAfterTheGivenBytes) {
    TcpServer echo(TcpServer::echo);
    ASSERT_TRUE(startGateway(servicesFor({{"echo", echo.port()}}), {"--rekey-bytes", "1048576"})) << gateway.error;
    ChildProcess forward;
    std::string socket = dir.file("echo.sock"), log = dir.file("ssh.log");
    ASSERT_TRUE(ssh->startForward(forward, socket, echo.port(), "", {"-v", "-E", log}));
    testsupport::Fd fd = connectUnix(socket);
    ASSERT_TRUE(fd);
    const std::string data = randomBytes(8u << 20, 3);
    EXPECT_TRUE(roundTrip(fd.get(), data) == data) << "the echoed bytes differ";
    forward.signal(SIGTERM);
    forward.wait(20s);
    // ssh logs every key exchange: the first, then at least one per MiB the gateway sent.
    std::ifstream in(log);
    int exchanges = 0;
    for (std::string line; std::getline(in, line);)
        exchanges += line.find("SSH2_MSG_KEXINIT received") != std::string::npos;
    EXPECT_GE(exchanges, 1 + 8);
}

TEST_F(OpenSsh, CarriesTwoHundredConcurrentTunnels) {
    TcpServer echo(TcpServer::echo);
    ASSERT_TRUE(startGateway(servicesFor({{"echo", echo.port()}}))) << gateway.error;
    ChildProcess forward;
    std::string socket = dir.file("echo.sock");
    ASSERT_TRUE(ssh->startForward(forward, socket, echo.port()));

    constexpr int kTunnels = 200;
    std::vector<testsupport::Fd> fds;
    for (int i = 0; i < kTunnels; ++i) {
        fds.push_back(connectUnix(socket));
        ASSERT_TRUE(fds.back()) << i;
    }
    // All are open at once before any data flows.
    for (int i = 0; i < kTunnels; ++i) {
        std::string message = "tunnel " + std::to_string(i) + " " + randomBytes(16384, i);
        ASSERT_TRUE(testsupport::sendAll(fds[i].get(), message.data(), message.size()));
    }
    for (int i = 0; i < kTunnels; ++i) {
        std::string expected = "tunnel " + std::to_string(i) + " " + randomBytes(16384, i);
        std::string got(expected.size(), '\0');
        ASSERT_TRUE(testsupport::recvExact(fds[i].get(), got.data(), got.size(), 60000)) << i;
        EXPECT_TRUE(got == expected) << i;
    }
    EXPECT_EQ(echo.accepted(), kTunnels);
}

TEST_F(OpenSsh, ShortTunnelsOneAfterAnother) {
    // Closing one channel while the client already opens the next: the gateway reads the open
    // while it tears the old channel down, and must neither lose nor stall the new one.
    TcpServer echo(TcpServer::echo);
    ASSERT_TRUE(startGateway(servicesFor({{"echo", echo.port()}}))) << gateway.error;
    ChildProcess forward;
    std::string socket = dir.file("echo.sock");
    ASSERT_TRUE(ssh->startForward(forward, socket, echo.port()));
    for (int i = 0; i < 300; ++i) {
        testsupport::Fd fd = connectUnix(socket);
        ASSERT_TRUE(fd) << i;
        char byte = static_cast<char>(i);
        ASSERT_TRUE(testsupport::sendAll(fd.get(), &byte, 1)) << i;
        char echoed = 0;
        ASSERT_TRUE(testsupport::recvExact(fd.get(), &echoed, 1, 20000)) << "tunnel " << i << " stalled";
        EXPECT_EQ(echoed, byte);
    }
}

TEST_F(OpenSsh, OneTimePasswordLogsInOnceForForwardingOnly) {
    TcpServer echo(TcpServer::echo);
    ASSERT_TRUE(startGateway(servicesFor({{"echo", echo.port()}}))) << gateway.error;
    ChildProcess management;
    ASSERT_TRUE(ssh->startShell(management));
    ASSERT_FALSE(greetAndListServices(management).empty());
    const std::string otp = askOtp(management);
    ASSERT_EQ(otp.size(), 32u);
    std::string answer = dir.file("otp");
    writeFile(answer, otp);

    {
        ChildProcess forward;
        std::string socket = dir.file("one.sock");
        ASSERT_TRUE(ssh->startForward(forward, socket, echo.port(), answer));
        EXPECT_NE(gateway.waitEvent({"\"auth\"", "\"kind\":\"otp\"", "\"outcome\":\"success\""}), "");
        testsupport::Fd fd = connectUnix(socket);
        ASSERT_TRUE(fd);
        EXPECT_EQ(roundTrip(fd.get(), "ping"), "ping");
    }
    {
        ChildProcess again;
        ASSERT_TRUE(again.start(ssh->args({"-N"}), ssh->env(answer)));
        EXPECT_EQ(again.wait(30s), 255) << "a used one-time password must not log in again";
        EXPECT_NE(gateway.waitEvent({"\"auth\"", "\"outcome\":\"failure\""}), "");
    }
    {
        // A fresh password for alice does not log in bob, and is still good for alice afterwards;
        // alice's session then may forward but not open a shell.
        writeFile(answer, askOtp(management));
        SshClient bob(dir, gateway.port, "bob");
        ChildProcess wrongUser;
        ASSERT_TRUE(wrongUser.start(bob.args({"-N"}), bob.env(answer)));
        EXPECT_EQ(wrongUser.wait(30s), 255);
        ChildProcess shell;
        ASSERT_TRUE(ssh->startShell(shell, answer));
        EXPECT_NE(gateway.waitEvent({"\"channel_refused\"", "\"type\":\"session\""}), "");
        EXPECT_NE(shell.wait(30s), 0);
    }
}

TEST_F(OpenSsh, RefusesTargetsThatAreNotOffered) {
    TcpServer listed(TcpServer::echo);
    TcpServer blocked(TcpServer::echo);
    TcpServer unlisted(TcpServer::echo);
    struct Case {
        std::vector<std::string> args;
        uint16_t target;
        bool opens;
    };
    const Case cases[] = {
        {{}, listed.port(), true},
        {{}, unlisted.port(), false},
        {{"--refuse-service", "blocked"}, blocked.port(), false},
        {{"--allow-any-loopback"}, unlisted.port(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << (c.args.empty() ? "" : " " + c.args[0]));
        TempDir caseDir;
        GatewayProcess gw;
        ASSERT_TRUE(gw.start(caseDir, servicesFor({{"listed", listed.port()}, {"blocked", blocked.port()}}), c.args))
            << gw.error;
        SshClient client(caseDir, gw.port);
        ChildProcess forward;
        std::string socket = caseDir.file("t.sock");
        ASSERT_TRUE(client.startForward(forward, socket, c.target));
        testsupport::Fd fd = connectUnix(socket);
        ASSERT_TRUE(fd);
        EXPECT_EQ(roundTrip(fd.get(), "hello"), c.opens ? "hello" : "");
        EXPECT_NE(gw.waitEvent({"\"forward\"", c.opens ? "\"outcome\":\"opened\"" : "\"outcome\":\"refused\""}), "");
    }
    EXPECT_EQ(blocked.accepted(), 0);
    EXPECT_EQ(unlisted.accepted(), 1);
}

} // namespace
} // namespace gwtest
