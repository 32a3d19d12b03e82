// A service button's launch, end to end: the service's tunnel runs through the gateway simulator
// and pelmora-cli to a real server on 127.0.0.1, and the launcher starts the real client the user
// has on a private Xvfb display. Authentication is proven from the server's log; the password is
// looked for in every command line, environment and file it must not be in.
#include "clients/core/config/bundle.h"
#include "clients/core/files/vnc_passwd_file.h"
#include "clients/core/launch/launch_files.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/Seams.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/e2e/backend/world.h"
#include "tests/e2e/launch/desktop_peers.h"
#include "tests/support/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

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
        testsupport::freeServiceList();
        return testService(name, type, parameters, port);
    }

    std::vector<std::string> runtimeFiles() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(runtime + "/pelmora", ignored))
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

// Unique per test process: tests run in parallel, and one may show its own password on purpose.
const std::string RDP_PASSWORD = "Rdp-S3cret!" + std::to_string(::getpid());

// Starts a server on a free loopback port, again on another one when the port was taken in the
// meantime, until its log says it listens (ready). command makes its arguments for a port.
bool startOnFreePort(LoggingServer &server, const std::string &name,
                     const std::function<std::vector<std::string>(uint16_t)> &command,
                     const std::map<std::string, std::string> &env, const std::string &ready, uint16_t &port,
                     std::string &why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = launche2e::freePort();
        if (!server.start(command(port), env)) {
            why = name + " did not start";
            return false;
        }
        if (server.waitFor(ready, 30s))
            return true;
    }
    why = name + " did not listen:\n" + server.log();
    return false;
}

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
    return startOnFreePort(
        server, "freerdp-shadow-cli",
        [&](uint16_t free) {
            return std::vector<std::string>{"stdbuf",
                                            "-oL",
                                            "-eL",
                                            "freerdp-shadow-cli",
                                            "/bind-address:127.0.0.1",
                                            "/port:" + std::to_string(free),
                                            "/sec:nla",
                                            "/sam-file:" + sam};
        },
        {{"HOME", serverHome}, {"XDG_CONFIG_HOME", serverHome + "/.config"}}, "Listening on", port, why);
}

// Every file below the folder that holds the text.
std::vector<std::string> filesHolding(const std::string &dir, const std::string &text) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ignored))
        if (entry.is_regular_file(ignored) && readFile(entry.path().string()).find(text) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// Remmina needs a session bus: one of the test's own, so that it does not start one that stays.
void startSessionBus(testsupport::ChildProcess &bus, std::unique_ptr<ScopedEnv> &address) {
    std::string line;
    ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}));
    ASSERT_TRUE(bus.readLine(line, 30s));
    address = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", line.c_str());
}

class RdpE2e : public LaunchE2e, public testing::WithParamInterface<const char *> {};

// FreeRDP, or Remmina on a PATH without FreeRDP. The shadow server activates a client only after
// NLA accepted the service's credentials.
TEST_P(RdpE2e, TheClientAuthenticatesThroughTheTunnelWithTheServicesCredentials) {
    const std::string client = GetParam();
    for (const std::string &program : {client, std::string("freerdp-shadow-cli"), std::string("winpr-hash"),
                                       std::string("stdbuf"), std::string("dbus-daemon")})
        if (!testsupport::onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    LoggingServer server;
    uint16_t serverPort = 0;
    std::string why;
    ASSERT_TRUE(startRdpServer(server, m_dir, serverPort, why)) << why;
    const testsupport::ServiceParameters credentials{
        {"rdp_user", "alice"}, {"rdp_pass", RDP_PASSWORD}, {"rdp_domain", "CORP"}, {"rdp_windowed", ""}};
    e2e::Json desk = e2e::service("desk", serverPort, {{"type", "rdp"}});
    for (const auto &[key, value] : credentials)
        desk[key] = value;
    startGateway(e2e::Json::array({desk}));
    login();
    sshhandler_service *service = boundService("desk", "rdp", credentials);
    ASSERT_TRUE(service);

    testsupport::ChildProcess bus;
    std::unique_ptr<ScopedEnv> busAddress, path;
    if (client == "remmina") {
        startSessionBus(bus, busAddress);
        const std::string bin = m_dir + "/bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(launche2e::programPath("remmina"), bin + "/remmina");
        path = std::make_unique<ScopedEnv>("PATH", bin.c_str()); // no FreeRDP
    }

    ASSERT_TRUE(launchService(service)) << (alerts.empty() ? "" : alerts[0]);
    EXPECT_TRUE(alerts.empty()) << alerts[0];
    const bool activated = server.waitFor("is activated", 90s);
    clients = processesRunning(client, "HOME=" + home + std::string(1, '\0'));
    ASSERT_TRUE(activated) << "the server never activated the client:\n" << server.log();
    EXPECT_FALSE(server.sawLine("authentication failure")) << server.log();

    for (const launche2e::Showing &showing : processesShowing(RDP_PASSWORD))
        ADD_FAILURE() << "the password shows in " << showing;
    EXPECT_TRUE(eventually([this] { return runtimeFiles().empty(); }, 20s)) << "the .rdp file outlived its reading";
    EXPECT_EQ(filesHolding(home, RDP_PASSWORD), std::vector<std::string>{}) << "the client kept the password";
}

INSTANTIATE_TEST_SUITE_P(Clients, RdpE2e, testing::Values("xfreerdp", "remmina"));

// A refused login is not silent: FreeRDP ends with a status that says so, and an alert tells.
TEST_F(LaunchE2e, AFreeRdpLoginTheServerRefusesEndsInAnAlert) {
    for (const char *program : {"xfreerdp", "freerdp-shadow-cli", "winpr-hash", "stdbuf"})
        if (!testsupport::onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    LoggingServer server;
    uint16_t serverPort = 0;
    std::string why;
    ASSERT_TRUE(startRdpServer(server, m_dir, serverPort, why)) << why;
    const testsupport::ServiceParameters wrong{{"rdp_user", "alice"}, {"rdp_pass", "not-it"}, {"rdp_domain", "CORP"}};
    startGateway(e2e::Json::array({e2e::service("desk", serverPort, {{"type", "rdp"}})}));
    login();
    sshhandler_service *service = boundService("desk", "rdp", wrong);
    ASSERT_TRUE(service);

    ASSERT_TRUE(launchService(service));
    const bool told = eventually([this] { return !alerts.empty(); }, 90s);
    clients = processesRunning("xfreerdp", "HOME=" + home + std::string(1, '\0'));
    ASSERT_TRUE(told) << "no alert; server log:\n" << server.log();
    EXPECT_NE(alerts[0].find("client program failed: FreeRDP could not open the remote desktop \"desk\""),
              std::string::npos)
        << alerts[0];
    EXPECT_NE(alerts[0].find("xfreerdp ended with exit status 1"), std::string::npos) << alerts[0];
    EXPECT_FALSE(server.sawLine("is activated")) << server.log();
}

// A gateway value with U+2029 ends a line in Remmina's .rdp import (GLib's line reader): the user
// name below would add an address of the gateway's choosing, outside the tunnel. The launch is
// refused: Remmina never starts, and the decoy address sees no connection.
TEST_F(LaunchE2e, AValueThatEndsALineForRemminaStartsNothing) {
    for (const char *program : {"remmina", "dbus-daemon"})
        if (!testsupport::onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    testsupport::TcpServer decoy([](int) {});
    const std::string hostileUser = "bob\xe2\x80\xa9"
                                    "full address:s:127.0.0.1:" +
                                    std::to_string(decoy.port()) +
                                    "\xe2\x80\xa9"
                                    "gatewayhostname:s:127.0.0.1:" +
                                    std::to_string(decoy.port()) +
                                    "\xe2\x80\xa9"
                                    "gatewayusagemethod:i:1";
    e2e::Json desk = e2e::service("desk", startEcho(), {{"type", "rdp"}});
    desk["rdp_user"] = hostileUser;
    startGateway(e2e::Json::array({desk}));
    login();
    sshhandler_service *service = boundService("desk", "rdp", {{"rdp_user", hostileUser}});
    ASSERT_TRUE(service);
    testsupport::ChildProcess bus;
    std::unique_ptr<ScopedEnv> busAddress;
    startSessionBus(bus, busAddress);
    const std::string bin = m_dir + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(launche2e::programPath("remmina"), bin + "/remmina");
    ScopedEnv path("PATH", bin.c_str());

    EXPECT_FALSE(launchService(service));
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts.empty() ? std::string::npos : alerts[0].find("\"desk\" was not started: its field rdp_user "),
              std::string::npos);
    // Nothing to wait for when all goes well: give a wrongly started Remmina time to connect.
    eventually([&decoy] { return decoy.accepted() > 0; }, 3s);
    clients = processesRunning("remmina", "HOME=" + home + std::string(1, '\0'));
    EXPECT_TRUE(clients.empty()) << "Remmina was started";
    EXPECT_EQ(decoy.accepted(), 0) << "a connection outside the tunnel";
    EXPECT_TRUE(runtimeFiles().empty());
}

const std::string VNC_PASSWORD = "v" + std::to_string(::getpid() % 10000000); // VNC uses 8 bytes at most

// Xvnc with VNC authentication on its own display; its log says when a viewer authenticated.
bool startVncServer(LoggingServer &server, const std::string &dir, uint16_t &port, std::string &why) {
    const std::string passwordFile = dir + "/vncpasswd";
    if (!writeFileForTest(passwordFile, vncPasswdFileContents(VNC_PASSWORD), 0600)) {
        why = "could not write the password file";
        return false;
    }
    return startOnFreePort(
        server, "Xvnc",
        [&](uint16_t free) {
            return std::vector<std::string>{
                "Xvnc",      "-displayfd",     "1",       "-rfbport",      std::to_string(free), "-interface",
                "127.0.0.1", "-SecurityTypes", "VncAuth", "-PasswordFile", passwordFile,         "-geometry",
                "640x480",   "-nolisten",      "tcp",     "-Log",          "*:stderr:30"};
        },
        {}, "Listening for VNC connections", port, why);
}

class VncE2e : public LaunchE2e, public testing::WithParamInterface<const char *> {};

// The viewer authenticates without a prompt: Xvnc sends its pixel format only after VncAuth
// succeeded. Only the viewer's own environment (readable by its owner alone) holds the password;
// the desktop's vnc:// handler (Remmina through xdg-open) gets it in its address only because the
// user's settings ask for that.
TEST_P(VncE2e, TheViewerAuthenticatesThroughTheTunnelWithoutAPrompt) {
    const std::string viewer = GetParam();
    const bool handler = viewer == "remmina";
    std::vector<std::string> needed{viewer, "Xvnc"};
    if (handler)
        needed.insert(needed.end(), {"xdg-open", "xdg-mime", "dbus-daemon", "remmina-file-wrapper"});
    for (const std::string &program : needed)
        if (!testsupport::onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    LoggingServer server;
    uint16_t serverPort = 0;
    std::string why;
    ASSERT_TRUE(startVncServer(server, m_dir, serverPort, why)) << why;
    startGateway(e2e::Json::array({e2e::service("view", serverPort, {{"type", "vnc"}, {"vnc_pass", VNC_PASSWORD}})}));
    login();
    sshhandler_service *service = boundService("view", "vnc", {{"vnc_pass", VNC_PASSWORD}});
    ASSERT_TRUE(service);
    // The user's choice of viewer, through clients.conf.
    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/.config/pelmora").c_str(), 0700), 0);
    const std::string settings = viewer == "xtigervncviewer"   ? "vnc = tigervnc\n"
                                 : viewer == "xtightvncviewer" ? "vnc = tightvnc\n"
                                                               : "vnc = handler\nvnc_handler_password = yes\n";
    ASSERT_TRUE(writeFileForTest(home + "/.config/pelmora/clients.conf", settings, 0600));
    testsupport::ChildProcess bus;
    std::unique_ptr<ScopedEnv> busAddress;
    if (handler)
        startSessionBus(bus, busAddress);

    ASSERT_TRUE(launchService(service)) << (alerts.empty() ? "" : alerts[0]);
    EXPECT_TRUE(alerts.empty()) << alerts[0];
    const bool authenticated = server.waitFor("Server default pixel format", 90s);
    clients = processesRunning(viewer, "HOME=" + home + std::string(1, '\0'));
    ASSERT_TRUE(authenticated) << "the viewer never authenticated:\n" << server.log();
    EXPECT_FALSE(server.sawLine("uthentication fail")) << server.log();

    for (const launche2e::Showing &showing : processesShowing(VNC_PASSWORD))
        if (!handler && (showing.where != "environ" || showing.othersMayRead ||
                         showing.command.find("vncviewer") == std::string::npos))
            ADD_FAILURE() << "the password shows in " << showing;
    EXPECT_TRUE(eventually([this] { return runtimeFiles().empty(); }, 20s)) << "the password file outlived its reading";
}

INSTANTIATE_TEST_SUITE_P(Viewers, VncE2e, testing::Values("xtigervncviewer", "xtightvncviewer", "remmina"));

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
