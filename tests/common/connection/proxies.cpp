/*
 * Runs the servers that the connection tests talk to. The tinyproxy wrapper writes a
 * configuration, starts the program and polls until its port answers; on failure the port stays 0.
 * The scripted proxy and the banner server handle each connection in a callback, which then holds
 * the socket open until the client closes it, unless the script hangs up.
 */
#include "tests/common/connection/proxies.h"

#include "tests/support/paths.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/socket.h>
#include <thread>

namespace connectiontest {

using namespace std::chrono_literals;

// Gives 0 when no listener could be opened. The port is free only at the moment of return.
uint16_t closedPort() {
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    return listener ? port : 0;
}

TinyProxy::TinyProxy(const std::string &user, const std::string &password, const std::vector<std::string> &extra) {
    if (!testsupport::onPath("tinyproxy"))
        return;
    m_dir = testsupport::makeTempDir("tinyproxy");
    const std::string &dir = m_dir;
    // tinyproxy cannot report a port it picked, so take a free one; another test may grab it
    // first, hence the retries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint16_t port = closedPort();
        const std::string config = dir + "/tinyproxy.conf";
        std::ofstream out(config);
        out << "Port " << port << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "MaxClients 20\n"
            << "Allow 127.0.0.1\n"
            << "LogFile \"" << dir << "/tinyproxy.log\"\n"
            << "LogLevel Info\n";
        if (!user.empty())
            out << "BasicAuth " << user << " " << password << "\n";
        for (const auto &line : extra)
            out << line << "\n";
        out.close();
        testsupport::ChildProcess process;
        if (!process.start({"tinyproxy", "-d", "-c", config}))
            return;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            // Checked before the probe, because a stranger that took the port would also accept
            // the connection.
            if (process.wait(0ms) >= 0)
                break; // exited: the port was taken
            if (testsupport::connectLoopback(port, 100)) {
                m_process = std::move(process);
                m_port = port;
                return;
            }
        }
    }
}

TinyProxy::~TinyProxy() {
    // The process is stopped before its directory goes, as its log file lies there.
    m_process.signal(SIGTERM);
    m_process.wait(5s);
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

// The server's callback uses the other members, so m_server is declared last: it is built after
// them and destroyed first.
ScriptedProxy::ScriptedProxy(std::string answer, bool hang_up)
    : m_answer(std::move(answer)), m_hang_up(hang_up),
      m_server(std::make_unique<testsupport::TcpServer>([this](int fd) { serve(fd); })) {}

std::string ScriptedProxy::request() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

void ScriptedProxy::serve(int fd) {
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           testsupport::recvExact(fd, &byte, 1, 10000))
        request.push_back(byte);
    {
        // Recorded before the answer goes out, so a test that has seen the answer also finds its
        // request.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request = request;
    }
    if (!m_answer.empty())
        testsupport::sendAll(fd, m_answer.data(), m_answer.size());
    if (!m_hang_up)
        testsupport::recvUntilClose(fd, 30000);
}

BannerServer::BannerServer()
    : m_server([](int fd) {
          testsupport::sendAll(fd, kBanner.data(), kBanner.size());
          testsupport::recvUntilClose(fd, 30000);
      }) {}

} // namespace connectiontest
