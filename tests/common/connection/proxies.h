#pragma once
// Proxies for connection tests: a real tinyproxy with Basic authentication, and a scripted proxy
// that answers whatever bytes a test gives it.
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace connectiontest {

// tinyproxy on a free loopback port with its own configuration file, requiring user:password
// (no BasicAuth line when user is empty), plus extra configuration lines.
class TinyProxy {
public:
    TinyProxy(const std::string &user, const std::string &password, const std::vector<std::string> &extra = {});
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;
    bool running() const { return m_port != 0; }
    uint16_t port() const { return m_port; }

private:
    std::string m_dir;
    testsupport::ChildProcess m_process;
    uint16_t m_port = 0;
};

// Reads the request up to its blank line, records it, sends the answer, then hangs up or keeps
// the connection open until the client closes it (or a bound passes).
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::string answer, bool hang_up = false);
    uint16_t port() const { return m_server->port(); }
    // The request received by the last connection ("" when none arrived).
    std::string request() const;
    int connections() const { return m_server->accepted(); }

private:
    void serve(int fd);
    std::string m_answer;
    bool m_hang_up;
    mutable std::mutex m_mutex;
    std::string m_request;
    std::unique_ptr<testsupport::TcpServer> m_server;
};

// A gateway stand-in that greets first, as an SSH server does.
inline const std::string kBanner = "SSH-2.0-PelmoraTest_1.0\r\n\x00\x01\x02 binary tail";

class BannerServer {
public:
    BannerServer();
    uint16_t port() const { return m_server.port(); }

private:
    testsupport::TcpServer m_server;
};

// A loopback port on which nothing listens (taken and released again).
uint16_t closedPort();

} // namespace connectiontest
