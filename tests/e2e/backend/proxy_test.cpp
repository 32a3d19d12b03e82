// The gateway reached through a real HTTP proxy (tinyproxy) with Basic authentication, for the
// management session and for the separate sessions of tunnels.
#include "tests/e2e/backend/world.h"

#include "tests/support/paths.h"

#include <fstream>
#include <thread>

namespace e2e {
namespace {

class Proxy : public World {
protected:
    void SetUp() override {
        World::SetUp();
        if (!testsupport::onPath("tinyproxy"))
            GTEST_SKIP() << "tinyproxy is not installed";
        startProxy();
    }

    void TearDown() override {
        if (m_proxy.running()) {
            m_proxy.signal(SIGTERM);
            if (m_proxy.wait(10s) < 0)
                m_proxy.signal(SIGKILL);
        }
        World::TearDown();
    }

    // tinyproxy takes its port from its configuration: pick a free one and wait until it listens.
    void startProxy() {
        for (int attempt = 0; attempt < 5 && !m_proxyPort; ++attempt) {
            uint16_t port = closedPort();
            const std::string config = m_dir + "/tinyproxy.conf";
            std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                                  << "LogLevel Error\nBasicAuth pelmora s3cret\n";
            ASSERT_TRUE(m_proxy.start({"tinyproxy", "-d", "-c", config}));
            for (int i = 0; i < 200 && m_proxy.running(); ++i) {
                if (testsupport::connectLoopback(port, 100)) {
                    // Someone else may hold the port: then tinyproxy has failed to bind and exits.
                    std::this_thread::sleep_for(100ms);
                    if (m_proxy.running())
                        m_proxyPort = port;
                    break;
                }
                std::this_thread::sleep_for(25ms);
            }
            if (!m_proxyPort) {
                m_proxy.signal(SIGKILL);
                m_proxy.wait(10s);
            }
        }
        ASSERT_NE(m_proxyPort, 0) << "tinyproxy did not start";
    }

    std::map<std::string, std::string> proxySettings(const std::string &password) {
        return {{"proxy_server", "127.0.0.1"},
                {"proxy_port", std::to_string(m_proxyPort)},
                {"proxy_user", "pelmora"},
                {"proxy_pass", password},
                {"proxy_default_on", "1"}};
    }

    testsupport::ChildProcess m_proxy;
    uint16_t m_proxyPort = 0;
};

TEST_F(Proxy, SessionAndTunnelsThroughTheProxy) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("mux", echo), service("apart", echo, {{"seperate", "1"}})}));
    writeResconf(proxySettings("s3cret"));
    startCli();
    login();
    EXPECT_TRUE(echoRoundTrip(open("mux"), 1u << 20, 7));
    EXPECT_TRUE(echoRoundTrip(open("apart"), 1u << 20, 8));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Proxy, MissingOrWrongCredentialsAreRejected) {
    startGateway(Json::array({service("mux", startEcho())}));
    // tinyproxy answers missing credentials with 407 and a wrong password with 401.
    for (const auto &[user, password] : {std::pair<std::string, std::string>{"", ""}, {"pelmora", "wrong"}}) {
        SCOPED_TRACE("user '" + user + "', password '" + password + "'");
        auto settings = proxySettings(password);
        settings["proxy_user"] = user;
        writeResconf(settings);
        startCli();
        EXPECT_EQ(waitMsg(202)["text"], "proxy server rejected user and/or password");
        EXPECT_EQ(exitStatus(), 1);
    }
}

} // namespace
} // namespace e2e
