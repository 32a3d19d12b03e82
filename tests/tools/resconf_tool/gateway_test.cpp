// resconf-tool pin and check against real peers: the gateway simulator, tinyproxy, silent and
// closed ports; fingerprints compared with what OpenSSH's own tools print.
#include "tools/resconf-tool/resconf_tool.h"

#include "common/sshhandler.h"
#include "tests/common/connection/proxies.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/support/tcp.h"
#include "tests/tools/gateway_sim/GatewayProcess.h"
#include "tests/tools/resconf_tool/tool_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using resconf_test::ToolResult;

// The value of a line of pin's output such as "sha256   SHA256:...".
std::string field(const ToolResult &r, const std::string &name) {
    for (const auto &line : r.lines())
        if (line.starts_with(name + " "))
            return line.substr(line.find_first_not_of(' ', name.size()));
    return "";
}

const char *const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

class GatewayTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sshhandler_library_init(), 0);
        for (const char *name : kProxyVariables)
            unsetenv(name);
        file = dir.file("resconf");
    }
    void TearDown() override {
        for (const char *name : kProxyVariables)
            unsetenv(name);
    }

    void startGateway(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(gateway.start(dir, "[]", extra)) << gateway.error;
        ASSERT_TRUE(gateway.sha256.starts_with("SHA256:")) << gateway.sha256;
    }
    // A new file for the gateway (or the given port) with more NAME=VALUE.
    void writeConfig(const std::vector<std::string> &more = {}, std::optional<uint16_t> port = {}) {
        std::filesystem::remove(file);
        std::vector<std::string> args{"new",
                                      "--allow-password",
                                      file,
                                      "host=127.0.0.1",
                                      "port=" + std::to_string(port ? *port : gateway.port),
                                      "auth=kormila",
                                      "user=alice"};
        args.insert(args.end(), more.begin(), more.end());
        auto r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ToolResult tool(const std::vector<std::string> &args) { return resconf_test::runTool(args, file); }
    std::string fileBytes() {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    gwtest::TempDir dir;
    std::string file;
    gwtest::GatewayProcess gateway;
};

// What OpenSSH prints for the key the gateway presents on port.
std::string opensshFingerprint(uint16_t port, const std::string &hash) {
    testsupport::ChildProcess scan;
    if (!scan.start({"ssh-keyscan", "-p", std::to_string(port), "127.0.0.1"}))
        return "";
    std::string keys, line;
    while (scan.readLine(line, 30s))
        if (!line.starts_with("#"))
            keys += line + "\n";
    scan.wait(30s);
    testsupport::ChildProcess keygen;
    if (!keygen.start({"ssh-keygen", "-lf", "-", "-E", hash}))
        return "";
    keygen.writeStdin(keys);
    keygen.closeStdin();
    // "256 SHA256:... [127.0.0.1]:PORT (ED25519)"
    if (!keygen.readLine(line, 30s))
        return "";
    std::istringstream words(line);
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    return fingerprint;
}

TEST_F(GatewayTool, PinPrintsTheFingerprintsOpenSshPrints) {
    struct KeyCase {
        const char *type;
        const char *sshName;
    };
    for (const auto &k : {KeyCase{"ed25519", "ssh-ed25519"}, KeyCase{"ecdsa", "ecdsa-sha2-nistp256"}}) {
        SCOPED_TRACE(k.type);
        gateway = gwtest::GatewayProcess();
        startGateway({"--hostkey-type", k.type});
        writeConfig();
        const std::string before = fileBytes();
        auto r = tool({"pin", "FILE"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(field(r, "type"), k.sshName);
        EXPECT_EQ(field(r, "sha256"), opensshFingerprint(gateway.port, "sha256"));
        EXPECT_EQ("MD5:" + field(r, "md5"), opensshFingerprint(gateway.port, "md5"));
        EXPECT_EQ(field(r, "sha256"), gateway.sha256);
        EXPECT_EQ(field(r, "md5"), gateway.md5);
        EXPECT_EQ(fileBytes(), before) << "pin without --write changes nothing";
    }
}

TEST_F(GatewayTool, PinWriteStoresTheSha256PinThatCheckAndTheClientAccept) {
    startGateway();
    writeConfig({"hash=00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"});
    auto wrong = tool({"check", "FILE"});
    EXPECT_EQ(wrong.status, 1);

    auto pinned = tool({"pin", "--write", "FILE"});
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_NE(pinned.out.find("stored hash=" + gateway.sha256 + " in " + file +
                              " (it was 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff)"),
              std::string::npos)
        << pinned.out;
    auto shown = tool({"show", "FILE"});
    EXPECT_NE(shown.out.find("\"" + gateway.sha256 + "\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"alice\""), std::string::npos) << "the other entries stay: " << shown.out;

    auto checked = tool({"check", "FILE"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.lines().back(), "host key: ok (ssh-ed25519 " + gateway.sha256 + " matches the pin)");

    auto again = tool({"pin", "--write", "FILE"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("already pins this key"), std::string::npos) << again.out;
}

TEST_F(GatewayTool, PinGivenAnotherHostAndPortSaysSo) {
    startGateway();
    writeConfig({}, uint16_t(1));
    auto r = tool({"pin", "--host", "127.0.0.1", "--port", std::to_string(gateway.port), "--write", "FILE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("note: the key is the one 127.0.0.1:" + std::to_string(gateway.port) + " presented; " + file +
                         " names 127.0.0.1:1"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(tool({"pin", "--via-proxy", "FILE"}).status, 2) << "the file names no proxy";
}

TEST_F(GatewayTool, CheckWalksEveryStepDirect) {
    startGateway();
    writeConfig({"hash=" + gateway.md5});
    auto r = tool({"check", "FILE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string endpoint = "127.0.0.1:" + std::to_string(gateway.port);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "proxy: none, direct connection");
    EXPECT_EQ(lines[1], "resolve 127.0.0.1: ok (" + endpoint + ")");
    EXPECT_EQ(lines[2], "tcp connect " + endpoint + ": ok");
    EXPECT_TRUE(lines[3].starts_with("ssh banner: ok (SSH-2.0-")) << lines[3];
    // The client's preferences: aes256-cbc and no compression.
    EXPECT_TRUE(lines[4].starts_with("key exchange: ok (")) << lines[4];
    EXPECT_NE(lines[4].find(", ssh-ed25519, aes256-cbc, "), std::string::npos) << lines[4];
    EXPECT_TRUE(lines[4].ends_with(", none)")) << lines[4];
    EXPECT_EQ(lines[5], "host key: ok (ssh-ed25519 " + gateway.md5 + " matches the pin)");
    EXPECT_EQ(gateway.waitEvent({"\"auth\""}, 500ms), "") << "check never logs in";
}

TEST_F(GatewayTool, ThroughTinyproxy) {
    if (!testsupport::onPath("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    startGateway();
    connectiontest::TinyProxy proxy("pxuser", "px-secret-pw");
    ASSERT_TRUE(proxy.running());
    const std::string proxyPort = std::to_string(proxy.port());
    writeConfig({"hash=" + gateway.sha256, "proxy_server=127.0.0.1", "proxy_port=" + proxyPort, "proxy_user=pxuser",
                 "proxy_pass=px-secret-pw", "proxy_default_on=on"});

    auto checked = tool({"check", "FILE"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    auto lines = checked.lines();
    ASSERT_GE(lines.size(), 4u) << checked.out;
    EXPECT_EQ(lines[0], "proxy: 127.0.0.1:" + proxyPort + " from " + file + " (proxy_default_on)");
    EXPECT_EQ(lines[2], "tcp connect 127.0.0.1:" + proxyPort + " (the proxy): ok");
    EXPECT_EQ(lines[3],
              "proxy CONNECT 127.0.0.1:" + std::to_string(gateway.port) + ": ok (HTTP/1.0 200 Connection established)");
    EXPECT_EQ(checked.out.find("px-secret-pw"), std::string::npos) << "no secret printed";

    auto pinned = tool({"pin", "--via-proxy", "FILE"});
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(field(pinned, "sha256"), gateway.sha256);
    EXPECT_NE(pinned.out.find("through 127.0.0.1:" + proxyPort), std::string::npos) << pinned.out;
}

TEST_F(GatewayTool, CheckTakesTheSystemProxyWhereTheClientWould) {
    if (!testsupport::onPath("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    startGateway();
    connectiontest::TinyProxy proxy("", "");
    ASSERT_TRUE(proxy.running());
    const std::string proxyPort = std::to_string(proxy.port());
    setenv("https_proxy", ("http://someone:env-secret@127.0.0.1:" + proxyPort + "/").c_str(), 1);

    // The connect window pre-fills the detected proxy.
    writeConfig({"hash=" + gateway.sha256, "show_connect_wnd=on"});
    auto windowed = tool({"check", "FILE"});
    EXPECT_EQ(windowed.status, 0) << windowed.out;
    EXPECT_EQ(windowed.lines()[0], "proxy: 127.0.0.1:" + proxyPort +
                                       " detected from https_proxy=http://***@127.0.0.1:" + proxyPort +
                                       "/, as the connect window pre-fills it");
    EXPECT_NE(windowed.out.find("proxy CONNECT"), std::string::npos) << windowed.out;
    EXPECT_EQ(windowed.out.find("env-secret"), std::string::npos);

    // Started without the window the client never asks the system.
    writeConfig({"hash=" + gateway.sha256});
    auto direct = tool({"check", "FILE"});
    EXPECT_EQ(direct.status, 0) << direct.out;
    EXPECT_TRUE(direct.lines()[0].starts_with("proxy: none, direct connection (https_proxy=")) << direct.out;
    EXPECT_EQ(direct.out.find("proxy CONNECT"), std::string::npos) << direct.out;

    // no_proxy excludes the gateway.
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    writeConfig({"hash=" + gateway.sha256, "show_connect_wnd=on"});
    auto excluded = tool({"check", "FILE"});
    EXPECT_EQ(excluded.status, 0) << excluded.out;
    EXPECT_EQ(excluded.lines()[0],
              "proxy: none, direct connection (https_proxy is set, but no_proxy excludes 127.0.0.1)");
}

// Each broken path ends check at its step with the client's own text, and pin with the same line.
TEST_F(GatewayTool, FailuresStopAtTheirStepWithTheClientsText) {
    startGateway();
    const std::string gw = std::to_string(gateway.port);
    const bool haveTinyproxy = testsupport::onPath("tinyproxy");
    std::unique_ptr<connectiontest::TinyProxy> refusing, authenticating;
    if (haveTinyproxy) {
        // tinyproxy lets CONNECT reach only the listed ports.
        refusing = std::make_unique<connectiontest::TinyProxy>("", "", std::vector<std::string>{"ConnectPort 443"});
        authenticating = std::make_unique<connectiontest::TinyProxy>("pxuser", "right");
    }
    // Accepts and never says a word.
    testsupport::TcpServer silent([](int fd) { testsupport::recvUntilClose(fd, 60000); });
    // Greets like SSH, then sends bytes that are no key exchange.
    connectiontest::BannerServer banner;
    // Sends its greeting a byte every half second, well within each wait's limit, and never ends
    // it: only the limit on the whole walk stops this one.
    testsupport::TcpServer trickling([](int fd) {
        if (!testsupport::sendAll(fd, "SSH-2.0-", 8))
            return;
        for (int i = 0; i < 240 && testsupport::sendAll(fd, "x", 1); ++i)
            std::this_thread::sleep_for(500ms);
    });
    const uint16_t closed = connectiontest::closedPort();

    struct Case {
        const char *label;
        std::vector<std::string> settings;
        std::string lastLine; // check's last line starts with it
        bool pinFails = true;
        bool viaProxy = false;
        bool needsTinyproxy = false;
    };
    const std::vector<Case> cases = {
        {"wrong pin",
         {"port=" + gw, "hash=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"},
         "host key: public key saved in client and the one saved in server does not match (the gateway presents "
         "ssh-ed25519 " +
             gateway.sha256,
         false},
        {"no pin",
         {"port=" + gw},
         "host key: public key saved in client and the one saved in server does not match",
         false},
        {"unresolvable host",
         {"host=nosuchhost.invalid", "port=" + gw},
         "resolve nosuchhost.invalid: unknown ip/host: nosuchhost.invalid"},
        {"closed gateway port",
         {"port=" + std::to_string(closed)},
         "tcp connect 127.0.0.1:" + std::to_string(closed) + ": server unreachable (connection refused)"},
        {"gateway that never answers",
         {"port=" + std::to_string(silent.port())},
         "ssh banner: error in ssh handshake: -9 / the server did not answer in time"},
        // The client's handshake has one deadline of its own (--timeout), however the bytes trickle.
        {"gateway that trickles its greeting",
         {"port=" + std::to_string(trickling.port())},
         "ssh banner: error in ssh handshake: -9 / the server did not answer in time"},
        {"no ssh behind the banner",
         {"port=" + std::to_string(banner.port())},
         "key exchange: error in ssh handshake: "},
        {"unreachable proxy",
         {"port=" + gw, "proxy_server=127.0.0.1", "proxy_port=" + std::to_string(closed), "proxy_default_on=1"},
         "tcp connect 127.0.0.1:" + std::to_string(closed) +
             " (the proxy): proxy server unreachable (connection refused)",
         true,
         true},
        {"proxy that refuses the target",
         {"port=" + gw, "proxy_server=127.0.0.1", "proxy_port=" + std::to_string(refusing ? refusing->port() : 0),
          "proxy_default_on=1"},
         "proxy CONNECT 127.0.0.1:" + gw + ": proxy server denied request, error code: HTTP/1.1 403 Access violation",
         true,
         true,
         true},
        {"proxy that refuses the credentials",
         {"port=" + gw, "proxy_server=127.0.0.1",
          "proxy_port=" + std::to_string(authenticating ? authenticating->port() : 0), "proxy_user=pxuser",
          "proxy_pass=wrong", "proxy_default_on=1"},
         "proxy CONNECT 127.0.0.1:" + gw + ": proxy server rejected user and/or password (the proxy answered \"HTTP/1.",
         true,
         true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsTinyproxy && !haveTinyproxy)
            continue;
        writeConfig(c.settings);
        const auto started = std::chrono::steady_clock::now();
        auto checked = tool({"check", "--timeout", "3", "FILE"});
        // Bounded: at most three times --timeout in all, far below the client's own limits.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
        EXPECT_EQ(checked.status, 1) << checked.out;
        ASSERT_FALSE(checked.lines().empty());
        EXPECT_TRUE(checked.lines().back().starts_with(c.lastLine)) << checked.out;
        EXPECT_EQ(checked.out.find("wrong"), std::string::npos) << "no proxy password printed";

        std::vector<std::string> pinArgs{"pin", "--timeout=3", "FILE"};
        if (c.viaProxy)
            pinArgs.push_back("--via-proxy");
        auto pinned = tool(pinArgs);
        if (c.pinFails) {
            EXPECT_EQ(pinned.status, 1) << pinned.out;
            EXPECT_TRUE(pinned.err.starts_with("resconf-tool: pin: " + c.lastLine)) << pinned.err;
        } else {
            EXPECT_EQ(pinned.status, 0) << pinned.err;
            EXPECT_EQ(field(pinned, "sha256"), gateway.sha256);
        }
    }
}

TEST_F(GatewayTool, TheProgramsExitStatusIsZeroOnlyWhenEveryStepPasses) {
    startGateway();
    writeConfig({"hash=" + gateway.sha256});
    testsupport::ChildProcess passing;
    ASSERT_TRUE(passing.start({testsupport::builtProgram("resconf-tool"), "check", file}));
    EXPECT_EQ(passing.wait(60s), 0);
    writeConfig({"hash=" + gateway.md5, "port=" + std::to_string(connectiontest::closedPort())});
    testsupport::ChildProcess failing;
    ASSERT_TRUE(failing.start({testsupport::builtProgram("resconf-tool"), "check", file}));
    EXPECT_EQ(failing.wait(60s), 1);
}

} // namespace
