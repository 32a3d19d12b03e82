// The fault switches, seen from OpenSSH's ssh, and the gateway's own start and stop.
#include "tests/support/paths.h"
#include "tests/tools/gateway_sim/GatewayProcess.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace gwtest {
namespace {

using testsupport::ChildProcess;

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::onPath("ssh"))
            GTEST_SKIP() << "OpenSSH's ssh is not installed";
    }
    bool startGateway(const std::vector<std::string> &extra) {
        bool ok = gateway.start(dir, servicesFor({{"web", 80}}), extra);
        if (ok)
            ssh = std::make_unique<SshClient>(dir, gateway.port);
        return ok;
    }
    std::string wrongAnswer() {
        writeFile(dir.file("wrong"), "wrong");
        return dir.file("wrong");
    }
    // Everything ssh writes to stdout until it ends.
    static std::string readFile(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string readAll(ChildProcess &shell) {
        std::string all, line;
        while (shell.readLine(line, 20s))
            all += line + "\n";
        return all;
    }

    TempDir dir;
    GatewayProcess gateway;
    std::unique_ptr<SshClient> ssh;
};

TEST_F(Faults, WithoutKeyboardInteractiveNobodyLogsIn) {
    ASSERT_TRUE(startGateway({"--no-keyboard-interactive"})) << gateway.error;
    ChildProcess shell;
    std::string log = dir.file("ssh.log");
    ASSERT_TRUE(shell.start(ssh->args({"-T", "-E", log}), ssh->env()));
    EXPECT_EQ(shell.wait(30s), 255);
    EXPECT_NE(readFile(log).find("Permission denied (password)"), std::string::npos) << readFile(log);
}

TEST_F(Faults, AcceptWithoutAuthenticationSkipsThePrompt) {
    ASSERT_TRUE(startGateway({"--accept-without-auth"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell, wrongAnswer()));
    EXPECT_EQ(readLineStartingWith(shell, "HELLO;"), "HELLO;1000;gateway-sim");
    EXPECT_NE(gateway.waitEvent({"\"auth\"", "\"kind\":\"none\"", "\"outcome\":\"success\""}), "");
}

TEST_F(Faults, TwoPromptsInOneRequest) {
    ASSERT_TRUE(startGateway({"--two-prompts"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell));
    EXPECT_NE(gateway.waitEvent({"\"challenge\"", "\"prompts\":2"}), "");
}

TEST_F(Faults, SilentAfterTheGreeting) {
    ASSERT_TRUE(startGateway({"--silent-after-greeting"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell));
    ASSERT_EQ(readLineStartingWith(shell, "HELLO;"), "HELLO;1000;gateway-sim");
    ASSERT_TRUE(shell.writeStdin("HELLO;1000;0401;1000\nTUNNELS\n"));
    EXPECT_NE(gateway.waitEvent({"\"line\"", "TUNNELS"}), "");
    std::string line;
    EXPECT_FALSE(shell.readLine(line, 1500ms)) << "unexpected: " << line;
}

TEST_F(Faults, NoAnswerToGiefotp) {
    ASSERT_TRUE(startGateway({"--no-otp-answer"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell));
    ASSERT_FALSE(greetAndListServices(shell).empty());
    ASSERT_TRUE(shell.writeStdin("GIEFOTP\nTUNNELS\n"));
    EXPECT_EQ(readLineStartingWith(shell, ""), "00000004004name000000000003web004type000000000004http009remote_ip"
                                               "000000000009127.0.0.1011remote_port00000000000280");
}

TEST_F(Faults, DropsTheConnectionAfterExactlyNBytes) {
    // "HELLO;1000;gateway-sim\r\n" (24 bytes) and "WELCOME;gateway-sim ready\r\n" (27 bytes) go
    // out; the entries asked for after them do not.
    ASSERT_TRUE(startGateway({"--drop-after-bytes", "51"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell));
    ASSERT_EQ(readLineStartingWith(shell, "HELLO;"), "HELLO;1000;gateway-sim");
    ASSERT_TRUE(shell.writeStdin("HELLO;1000;0401;1000\nTUNNELS\n"));
    EXPECT_EQ(readAll(shell), "WELCOME;gateway-sim ready\r\n");
    EXPECT_EQ(shell.wait(30s), 255);
    EXPECT_NE(gateway.waitEvent({"\"fault\"", "\"kind\":\"drop\""}), "");
}

TEST_F(Faults, ScriptReplacesTheConversation) {
    writeFile(dir.file("script"), "# split greeting, a run of line ends, an entry without END\n"
                                  "send HEL\n"
                                  "delay 100\n"
                                  "send LO;1000;x\\r\\n\\r\\n\\n\n"
                                  "expect HELLO;\n"
                                  "line UPDATE;please update\n"
                                  "expect TUNNELS\n"
                                  "entries\n"
                                  "send 00000001003\\n\n"
                                  "close\n");
    ASSERT_TRUE(startGateway({"--script", dir.file("script"), "--eol", "lf"})) << gateway.error;
    ChildProcess shell;
    ASSERT_TRUE(ssh->startShell(shell));
    ASSERT_EQ(readLineStartingWith(shell, ""), "HELLO;1000;x");
    ASSERT_TRUE(shell.writeStdin("TUNNELS\nHELLO;1000;0401;1000\n")); // the first line is not expected yet
    ASSERT_TRUE(shell.writeStdin("TUNNELS\n"));
    EXPECT_EQ(readAll(shell), "\r\n\nUPDATE;please update\n"
                              "00000004004name000000000003web004type000000000004http009remote_ip"
                              "000000000009127.0.0.1011remote_port00000000000280\n"
                              "00000001003\n");
}

TEST_F(Faults, SecondHostKeyFromTheSecondConnectionOn) {
    ASSERT_TRUE(startGateway({"--second-hostkey", "--hostkey-type", "ecdsa"})) << gateway.error;
    ASSERT_FALSE(gateway.secondMd5.empty());
    ASSERT_NE(gateway.md5, gateway.secondMd5);
    for (const std::string &expected : {gateway.md5, gateway.secondMd5, gateway.secondMd5}) {
        std::string log = dir.file("ssh.log");
        std::remove(log.c_str());
        ChildProcess shell;
        ASSERT_TRUE(shell.start(ssh->args({"-T", "-v", "-E", log, "-o", "FingerprintHash=md5"}), ssh->env()));
        ASSERT_EQ(readLineStartingWith(shell, "HELLO;"), "HELLO;1000;gateway-sim");
        EXPECT_NE(readFile(log).find("Server host key: ecdsa-sha2-nistp256 MD5:" + expected), std::string::npos)
            << readFile(log);
    }
}

TEST(GatewayProcessLife, StopsCleanlyOnSigterm) {
    if (!testsupport::onPath("ssh"))
        GTEST_SKIP() << "OpenSSH's ssh is not installed";
    TempDir dir;
    GatewayProcess gateway;
    ASSERT_TRUE(gateway.start(dir, servicesFor({{"web", 80}}))) << gateway.error;
    SshClient ssh(dir, gateway.port);
    ChildProcess shell;
    ASSERT_TRUE(ssh.startShell(shell));
    ASSERT_EQ(readLineStartingWith(shell, "HELLO;"), "HELLO;1000;gateway-sim");
    ASSERT_TRUE(gateway.process.signal(SIGTERM));
    EXPECT_NE(gateway.waitEvent({"\"disconnected\"", "gateway shutting down"}), "");
    EXPECT_NE(gateway.waitEvent({"\"stopped\""}), "");
    EXPECT_EQ(gateway.process.wait(30s), 0);
    EXPECT_EQ(shell.wait(30s), 255); // ssh reports the server's disconnect
}

TEST(GatewayProcessLife, RefusesBadStartArguments) {
    TempDir dir;
    writeFile(dir.file("bad.json"), R"([{"name": 5}])");
    writeFile(dir.file("good.json"), "[]");
    const std::vector<std::vector<std::string>> cases = {
        {"--services", dir.file("bad.json")},
        {"--services", dir.file("missing.json")},
        {},
        {"--services", dir.file("good.json"), "--code", "4F"},
        {"--services", dir.file("good.json"), "--hostkey", dir.file("good.json")},
        {"--services", dir.file("good.json"), "--frobnicate"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {testsupport::builtProgram("gateway-sim"), "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess gateway;
        ASSERT_TRUE(gateway.start(argv));
        EXPECT_EQ(gateway.wait(30s), 2) << (args.empty() ? "" : args.back());
    }
}

} // namespace
} // namespace gwtest
