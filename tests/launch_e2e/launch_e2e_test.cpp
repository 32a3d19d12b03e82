// A service button's launch, end to end: the service's tunnel runs through the gateway simulator
// and pelmora-cli to a real server on 127.0.0.1, and the launcher starts the real client the user
// has on a private Xvfb display. Authentication is proven from the server's log; the password is
// looked for in every command line, environment and file it must not be in.
#include "clients/core/bundle.h"
#include "clients/core/launch_files.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/Seams.h"
#include "tests/core_launch/test_helpers.h"
#include "tests/e2e_backend/world.h"
#include "tests/launch_e2e/desktop_peers.h"
#include "tests/support/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Lets the event loop serve the launch files' watch while waiting.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class LaunchE2e : public e2e::World {
protected:
    void SetUp() override {
        World::SetUp();
        for (const char *program : {"Xvfb", "sh"})
            if (!testsupport::onPath(program))
                GTEST_SKIP() << program << " is not installed";
        home = m_dir + "/home";
        runtime = m_dir + "/run";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        // The clients inherit this process's environment: their settings stay in the test's folder.
        env.emplace_back(std::make_unique<ScopedEnv>("HOME", home.c_str()));
        env.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home + "/.config").c_str()));
        env.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.c_str()));
        bundle::setBundleDirForTests(m_dir + "/bundle"); // no shipped client programs
        std::string why;
        ASSERT_TRUE(display.start(why)) << why;
        env.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", (":" + display.number()).c_str()));
        seams::setAlertHandler([this](const QString &title, const QString &text) {
            alerts.push_back((title + ": " + text).toStdString());
        });
    }

    void TearDown() override {
        launche2e::stopProcesses(clients);
        launch_files::removeAll();
        seams::setAlertHandler({});
        World::TearDown();
    }

    // The service as pelmora-cli has it bound: the launcher's record with the local port.
    sshhandler_service *boundService(const std::string &name, const std::string &type,
                                     const testsupport::ServiceParameters &parameters) {
        const uint16_t port = open(name);
        EXPECT_NE(port, 0);
        freeTestServices();
        return testService(name, type, parameters, port);
    }

    std::vector<std::string> runtimeFiles() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(runtime, ignored))
            if (entry.is_regular_file())
                names.push_back(entry.path().string());
        return names;
    }

    void login() {
        writeResconf();
        startCli();
        World::login();
    }

    std::string home, runtime;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    launche2e::Xvfb display;
    std::vector<std::string> alerts;
    std::vector<int> clients; // started by the launcher, found by their command line, stopped by pid
};

using launche2e::LoggingServer;
using launche2e::processesRunning;
using launche2e::processesShowing;

const char *const RDP_PASSWORD = "Rdp-S3cret!x";

// freerdp-shadow-cli shares the test's display and accepts one NLA user from its SAM file.
bool startRdpServer(LoggingServer &server, const std::string &dir, uint16_t &port, std::string &why) {
    const std::string sam = dir + "/sam";
    LoggingServer hash;
    if (!hash.start({"winpr-hash", "-u", "alice", "-p", RDP_PASSWORD, "-d", "CORP", "-f", "sam"}, {}) ||
        !hash.waitFor("alice:", 30s)) {
        why = "winpr-hash gave no SAM line";
        return false;
    }
    if (!writeFileForTest(sam, hash.log(), 0600)) {
        why = "could not write the SAM file";
        return false;
    }
    const std::string serverHome = dir + "/server-home";
    std::filesystem::create_directories(serverHome);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = launche2e::freePort();
        if (!server.start({"stdbuf", "-oL", "-eL", "freerdp-shadow-cli", "/bind-address:127.0.0.1",
                           "/port:" + std::to_string(port), "/sec:nla", "/sam-file:" + sam},
                          {{"HOME", serverHome}, {"XDG_CONFIG_HOME", serverHome + "/.config"}})) {
            why = "freerdp-shadow-cli did not start";
            return false;
        }
        if (server.waitFor("Listening on", 30s))
            return true;
    }
    why = "freerdp-shadow-cli did not listen:\n" + server.log();
    return false;
}

TEST_F(LaunchE2e, FreeRdpThroughTheTunnelAuthenticatesWithTheServicesCredentials) {
    for (const char *program : {"xfreerdp", "freerdp-shadow-cli", "winpr-hash", "stdbuf"})
        if (!testsupport::onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    LoggingServer server;
    uint16_t serverPort = 0;
    std::string why;
    ASSERT_TRUE(startRdpServer(server, m_dir, serverPort, why)) << why;
    const testsupport::ServiceParameters credentials{{"rdp_user", "alice"},  {"rdp_pass", RDP_PASSWORD},
                                                     {"rdp_domain", "CORP"}, {"rdp_windowed", ""},
                                                     {"rdp_width", "800"},   {"rdp_height", "600"}};
    e2e::Json desk = e2e::service("desk", serverPort, {{"type", "rdp"}});
    for (const auto &[key, value] : credentials)
        desk[key] = value;
    startGateway(e2e::Json::array({desk}));
    login();
    sshhandler_service *service = boundService("desk", "rdp", credentials);
    ASSERT_TRUE(service);

    ASSERT_TRUE(launchService(service)) << (alerts.empty() ? "" : alerts[0]);
    EXPECT_TRUE(alerts.empty()) << alerts[0];
    // The shadow server activates a client only after NLA accepted its credentials.
    const bool activated = server.waitFor("is activated", 90s);
    clients = processesRunning("xfreerdp");
    ASSERT_TRUE(activated) << "the server never activated the client:\n" << server.log();
    EXPECT_FALSE(server.sawLine("authentication failure")) << server.log();

    EXPECT_EQ(processesShowing(RDP_PASSWORD), std::vector<std::string>{})
        << "the password on a command line or environment";
    EXPECT_TRUE(eventually([this] { return runtimeFiles().empty(); }, 20s)) << "the .rdp file outlived its reading";
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
