/*
 * Drives sshhandler_connect_socket against servers on the loopback interface and checks the
 * descriptor, the error code and text, the log and the bytes a proxy received. The fixture copies
 * a test's settings, points the backend's start values at them, makes one connect and keeps its
 * descriptor. The two expect helpers look at that last attempt only, so a check belongs before the
 * next connect. Direct connects come first, then a real tinyproxy, then scripted proxy answers,
 * and last a stop request from another thread.
 */
#include "common/net/connection.h"
#include "common/runtime/runtime.h"
#include "common/util/unique_fd.h"
#include "tests/common/connection/proxies.h"
#include "tests/support/backend_log.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace connectiontest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The texts the backend is configured with; unset ones stay none.
struct Settings {
    std::optional<std::string> host = "127.0.0.1";
    std::optional<std::string> port = {};
    std::optional<std::string> proxy_host = {};
    std::optional<std::string> proxy_port = {};
    std::optional<std::string> proxy_user = {};
    std::optional<std::string> proxy_password = {};
};

// An unset setting becomes a null pointer while an empty one stays an empty text, and the tests
// tell them apart: an empty proxy port is invalid, an unset one means a direct connection. The
// pointer is borrowed from s.
const char *text(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

class Connect : public ::testing::Test {
protected:
    Connect() { m_backend.start.proxy_timeout = 5; }

    // Connects with the settings; the descriptor (or -1) is owned by the fixture.
    int connect(const Settings &settings) {
        // Copied before the pointers are taken: callers pass temporaries, and the start values
        // must still point at living strings after this call.
        m_settings = settings;
        auto &s = m_backend.start;
        s.host = text(m_settings.host);
        s.port = text(m_settings.port);
        s.proxy_host = text(m_settings.proxy_host);
        s.proxy_port = text(m_settings.proxy_port);
        s.proxy_user = text(m_settings.proxy_user);
        s.proxy_password = text(m_settings.proxy_password);
        m_fd.reset(sshhandler_connect_socket());
        return m_fd.get();
    }

    // The first bytes after the handshake must be the gateway's, byte for byte.
    void expectBanner() {
        // A failed ASSERT leaves only this helper, so the calling test goes on after it.
        ASSERT_GE(m_fd.get(), 0) << (sshhandler_last_error_text ? sshhandler_last_error_text : "");
        EXPECT_NE(fcntl(m_fd.get(), F_GETFL) & O_NONBLOCK, 0) << "the socket stays non-blocking";
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0) << "small SSH packets must not wait for delayed ACKs";
        std::string received(kBanner.size(), '\0');
        ASSERT_TRUE(testsupport::recvExact(m_fd.get(), received.data(), received.size(), 10000));
        EXPECT_EQ(received, kBanner);
        m_fd.reset(); // lets the peer's handler end
    }

    void expectError(uint32_t code, const std::string &message) {
        EXPECT_EQ(m_fd.get(), -1);
        EXPECT_EQ(sshhandler_last_error, code);
        EXPECT_EQ(std::string(sshhandler_last_error_text ? sshhandler_last_error_text : "(none)"), message);
    }

    static std::string port(uint16_t p) { return std::to_string(p); }

    testsupport::BackendWithLog m_backend;
    Settings m_settings;
    UniqueFd m_fd;
};

// ---- direct connections

TEST_F(Connect, DirectReachesTheGatewayByAddressAndName) {
    BannerServer gateway;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        connect({.host = host, .port = port(gateway.port())});
        expectBanner();
    }
    EXPECT_EQ(testsupport::BackendWithLog::count("using ssh server 127.0.0.1:"), 1u);
    // A direct connection asks no proxy for anything, and its log says so.
    EXPECT_EQ(testsupport::BackendWithLog::count("requesting CONNECT through proxy"), 0u);
}

// Leading blanks and a plus sign are accepted and text after the digits is ignored: with the
// gateway on 40123, both "40123abc" and " +40123" must reach it.
TEST_F(Connect, PortTextIsItsLeadingNumber) {
    BannerServer gateway;
    for (const std::string &text : {port(gateway.port()) + "abc", " +" + port(gateway.port())}) {
        connect({.port = text});
        expectBanner();
    }
}

// The texts lie just outside 1 to 65535, hold no number, are negative or, with twenty digits,
// exceed 64 bits. As gateway port and as proxy port they give the same message, and only the error
// code tells which was wrong. In the second connect the gateway port is valid, so the complaint
// must be about the proxy's.
TEST_F(Connect, InvalidPortTexts) {
    for (const char *text : {"0", "65536", "abc", "", "-22", "99999999999999999999"}) {
        connect({.port = text});
        expectError(SSHHANDLER_ERR_CONNECT, std::string("invalid port: ") + text);
        connect({.host = "127.0.0.1", .port = "22", .proxy_host = "127.0.0.1", .proxy_port = text});
        expectError(SSHHANDLER_ERR_PROXY, std::string("invalid port: ") + text);
    }
}

// The .invalid domain is reserved for names that do not exist, so the failing lookup needs no
// particular network.
TEST_F(Connect, UnknownHost) {
    connect({.host = "no-such-host.invalid", .port = "22"});
    expectError(SSHHANDLER_ERR_CONNECT, "unknown ip/host: no-such-host.invalid");
    connect({.host = "127.0.0.1", .port = "22", .proxy_host = "no-such-proxy.invalid", .proxy_port = "3128"});
    expectError(SSHHANDLER_ERR_PROXY, "unknown ip/host: no-such-proxy.invalid");
}

TEST_F(Connect, RefusedPort) {
    const std::string closed = port(closedPort());
    connect({.port = closed});
    expectError(SSHHANDLER_ERR_CONNECT, "server unreachable");
    connect({.port = "22", .proxy_host = "127.0.0.1", .proxy_port = closed});
    expectError(SSHHANDLER_ERR_PROXY, "proxy server unreachable");
}

// The result includes ".", ".." and the descriptor opendir itself holds; these add the same three
// each time and cancel out when two results are compared.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

TEST_F(Connect, FailedAttemptsLeaveNoDescriptorOpen) {
    ScriptedProxy denying("HTTP/1.1 403 Forbidden\r\n\r\n");
    const std::string closed = port(closedPort());
    // Each attempt stops at a different stage: a refused connect, a bad port, a failed lookup, and
    // a denial after the proxy connection was made.
    auto fail_every_way = [&] {
        connect({.port = closed});
        connect({.port = "0"});
        connect({.host = "no-such-host.invalid", .port = "22"});
        connect({.port = "22", .proxy_host = "127.0.0.1", .proxy_port = port(denying.port())});
        EXPECT_EQ(m_fd.get(), -1);
    };
    // The first round lets the resolver and the proxy's worker settle; the proxy closes its side of
    // each connection only after ours, so wait for its count to come down.
    fail_every_way();
    auto settled = [] {
        // Keeps the lowest of the samples taken over two seconds, since early ones can still
        // include the proxy's ends of connections just closed.
        size_t n = openDescriptors();
        for (auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
            n = std::min(n, openDescriptors());
        return n;
    };
    // Measured after the first round, so whatever that round opened for good is in the baseline.
    // One descriptor lost per round would raise the second reading by 20.
    const size_t before = settled();
    for (int i = 0; i < 20; ++i)
        fail_every_way();
    EXPECT_LE(settled(), before) << "a failed attempt must close its socket";
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays pending.
TEST_F(Connect, ConnectTimeout) {
    uint16_t p = 0;
    testsupport::Fd listener = testsupport::listenLoopback(p);
    ASSERT_TRUE(listener);
    // Calling listen again on a listening socket changes its backlog, here to the smallest, so a
    // few connections fill the queue.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<UniqueFd> fillers;
    // Nothing accepts, so the first sockets fill the queue and the rest stay pending. They are
    // non-blocking, so connect normally just reports an attempt in progress and its result is not
    // looked at.
    for (int i = 0; i < 8; ++i) {
        UniqueFd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(f.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(200ms);
    m_backend.start.connect_timeout = 1;
    auto started = Clock::now();
    connect({.port = port(p)});
    if (m_fd.get() >= 0)
        GTEST_SKIP() << "this kernel accepted the connection despite the full queue";
    expectError(SSHHANDLER_ERR_CONNECT, "server did not respond to connect within 1 seconds");
    // Shows that the connect really waited; the bound is 100 ms short of the full second to allow
    // for timer slack.
    EXPECT_GE(Clock::now() - started, 900ms);
}

// ---- through a real proxy

TEST_F(Connect, TinyproxyTunnelCarriesTheGatewayStream) {
    if (!testsupport::onPath("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    TinyProxy proxy("pelmora", "s3cret-pw.1");
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
    BannerServer gateway;
    Settings s{.port = port(gateway.port()),
               .proxy_host = "127.0.0.1",
               .proxy_port = port(proxy.port()),
               .proxy_user = "pelmora",
               .proxy_password = "s3cret-pw.1"};
    connect(s);
    expectBanner();
    EXPECT_EQ(testsupport::BackendWithLog::count("using proxy 127.0.0.1:" + port(proxy.port())), 1u);
    // Only the first part of the password is searched for, so a shortened print is found too.
    for (const std::string &line : testsupport::BackendWithLog::lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("cGVsbW9yYTpzM2NyZXQtcHcuMQ=="), std::string::npos) << line;
    }

    for (auto [user, password] : {std::pair{"pelmora", "wrong"}, std::pair{"nobody", "s3cret-pw.1"}}) {
        s.proxy_user = user;
        s.proxy_password = password;
        connect(s);
        expectError(SSHHANDLER_ERR_PROXY, "proxy server rejected user and/or password");
    }
    // The password alone remains, and credentials are sent only as a pair, so the proxy sees none
    // and must refuse in the same way.
    s.proxy_user.reset();
    connect(s);
    expectError(SSHHANDLER_ERR_PROXY, "proxy server rejected user and/or password");
}

// ---- what a proxy may answer

struct ProxyAnswer {
    // Doubles as the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    std::string answer;
    std::string error;    // "" for success
    bool hang_up = false; // the proxy closes the connection after its answer
};

std::ostream &operator<<(std::ostream &out, const ProxyAnswer &a) {
    return out << a.what;
}

class ProxyAnswers : public Connect, public ::testing::WithParamInterface<ProxyAnswer> {};

TEST_P(ProxyAnswers, AreJudgedByTheirStatusLine) {
    const ProxyAnswer &a = GetParam();
    // On success the banner follows the answer in the same send, so a connect that reads even one
    // byte past the blank line leaves expectBanner short.
    ScriptedProxy proxy(a.error.empty() ? a.answer + kBanner : a.answer, a.hang_up);
    // Keeps the cases short in which the proxy falls silent with the connection open, as they end
    // only at the timeout.
    m_backend.start.proxy_timeout = 1;
    connect({.host = "gw.example", .port = "2222", .proxy_host = "127.0.0.1", .proxy_port = port(proxy.port())});
    if (a.error.empty())
        expectBanner();
    else
        expectError(SSHHANDLER_ERR_PROXY, a.error);
}

// Expected when no usable status line was read, because of a timeout, a closed connection, a stop
// request or a line too short or too long.
const std::string kFailedRead = "error while communicating with proxy server, reading http response failed";

// Each byte of the answer comes well within the proxy timeout; the exchange as a whole does not.
TEST_F(Connect, AProxyThatTricklesItsAnswerEndsAtTheProxyTimeout) {
    testsupport::TcpServer trickling([](int fd) {
        char request[4096];
        if (recv(fd, request, sizeof request, 0) <= 0)
            return;
        // 39 bytes at 200 ms each take about 7.8 seconds against a timeout of 1. A timeout
        // restarted with every byte would let this answer succeed.
        for (char c : std::string("HTTP/1.1 200 Connection established\r\n\r\n")) {
            // The client gives up and closes in the middle of the answer; without MSG_NOSIGNAL the
            // next write could raise SIGPIPE and end the test program.
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    m_backend.start.proxy_timeout = 1;
    connect({.host = "gw.example", .port = "2222", .proxy_host = "127.0.0.1", .proxy_port = port(trickling.port())});
    expectError(SSHHANDLER_ERR_PROXY, kFailedRead);
}
// Expected when the status line was a good 200 but the headers broke off, stopped coming or were
// too many.
const std::string kCutOff = "error while communicating with proxy server, malformed response";

// The 300 header lines make 4390 bytes and do end in a blank line, so the answer is refused for
// its amount alone.
std::string manyHeaders() {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 300; ++i)
        s += "X-Filler: " + std::to_string(i) + "\r\n";
    return s + "\r\n";
}

// "HTTP/1.1 20" has 11 bytes and counts as a failed read, while "HTTP/1.1 200" with 12 is the
// shortest line accepted. headers_cut_off and headers_stop_coming send the same bytes and differ
// only in hang_up, so a closed connection and a timeout must give the same text. The overlong
// status line has 13 + 9000 = 9013 bytes, above 8192.
INSTANTIATE_TEST_SUITE_P(
    Scripted, ProxyAnswers,
    ::testing::Values(
        ProxyAnswer{"http10_with_header", "HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n", ""},
        ProxyAnswer{"status_line_of_12_bytes", "HTTP/1.1 200\n\n", ""},
        ProxyAnswer{"crlf_blank_line_ends_headers", "HTTP/1.1 200 OK\r\nVia: 1.1 t\r\n\r\n", ""},
        ProxyAnswer{"status_line_of_11_bytes", "HTTP/1.1 20\n\n", kFailedRead},
        // The texts end with the status line, without its carriage return.
        ProxyAnswer{"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n",
                    "malformed response from proxy server, response: SSH-2.0-OpenSSH_9.2"},
        ProxyAnswer{"status_503", "HTTP/1.1 503 Service Unavailable\r\n\r\n",
                    "proxy server denied request, error code: HTTP/1.1 503 Service Unavailable"},
        ProxyAnswer{"status_503_lf_only", "HTTP/1.1 503 Service Unavailable\n\n",
                    "proxy server denied request, error code: HTTP/1.1 503 Service Unavailable"},
        // A status code is three digits: 2000 and 20x are no 200.
        ProxyAnswer{"status_of_four_digits", "HTTP/1.1 2000 OK\r\n\r\n",
                    "malformed response from proxy server, response: HTTP/1.1 2000 OK"},
        ProxyAnswer{"status_not_a_number", "HTTP/1.1 20x OK\r\n\r\n",
                    "malformed response from proxy server, response: HTTP/1.1 20x OK"},
        ProxyAnswer{"status_line_of_12_bytes_with_cr", "HTTP/1.1 200\r\n\r\n", ""},
        ProxyAnswer{"status_407_without_credentials", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                    "proxy server rejected user and/or password"},
        ProxyAnswer{"status_401_as_tinyproxy_sends_it", "HTTP/1.0 401 Unauthorized\r\n\r\n",
                    "proxy server rejected user and/or password"},
        ProxyAnswer{"headers_cut_off", "HTTP/1.1 200 OK\r\nVia: 1.1 t\r\n", kCutOff, true},
        ProxyAnswer{"headers_stop_coming", "HTTP/1.1 200 OK\r\nVia: 1.1 t\r\n", kCutOff},
        ProxyAnswer{"status_line_cut_off", "HTTP/1.1 200 OK", kFailedRead, true},
        ProxyAnswer{"endless_headers", manyHeaders(), kCutOff},
        ProxyAnswer{"status_line_over_8_KiB", "HTTP/1.1 200 " + std::string(9000, 'x') + "\r\n\r\n", kFailedRead},
        ProxyAnswer{"no_answer_at_all", "", kFailedRead}),
    [](const ::testing::TestParamInfo<ProxyAnswer> &info) { return std::string(info.param.what); });

TEST_F(Connect, RequestCarriesCredentialsOnlyWhenBothAreSet) {
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n" + kBanner);
    Settings s{.host = "gw.example", .port = "2222", .proxy_host = "127.0.0.1", .proxy_port = port(proxy.port())};
    s.proxy_user = "user";
    s.proxy_password = "pass";
    connect(s);
    expectBanner();
    EXPECT_EQ(proxy.request(), "CONNECT gw.example:2222 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    // The log is checked before the second connect, whose request begins with the same CONNECT
    // line and could add to the count below.
    EXPECT_EQ(testsupport::BackendWithLog::count("dXNlcjpwYXNz"), 0u);
    EXPECT_EQ(testsupport::BackendWithLog::count("using proxy request: CONNECT gw.example:2222 HTTP/1.1"), 1u);

    s.proxy_password.reset();
    connect(s);
    expectBanner();
    EXPECT_EQ(proxy.request(), "CONNECT gw.example:2222 HTTP/1.1\r\n\r\n");
}

TEST_F(Connect, ProxyHostWithoutPortConnectsDirectly) {
    BannerServer gateway;
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    connect({.port = port(gateway.port()), .proxy_host = "127.0.0.1"});
    expectBanner();
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(testsupport::BackendWithLog::count("requesting CONNECT through proxy"), 0u);
}

// Line breaks in the host or port would become part of the CONNECT request. A direct connect
// ignores text after the port's number, but with a proxy such a port must be refused.
TEST_F(Connect, GatewayTextsCannotAddHeaders) {
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    Settings s{.host = "gw.example\r\nX-Injected: 1",
               .port = "22",
               .proxy_host = "127.0.0.1",
               .proxy_port = port(proxy.port())};
    connect(s);
    expectError(SSHHANDLER_ERR_PROXY, "unknown ip/host: gw.example\r\nX-Injected: 1");
    s.host = "gw.example";
    s.port = "22 HTTP/1.0\r\n\r\nGET";
    connect(s);
    expectError(SSHHANDLER_ERR_PROXY, "invalid port: 22 HTTP/1.0\r\n\r\nGET");
    EXPECT_EQ(proxy.request(), "");
}

// A stop request ends the wait for a proxy that never answers at once.
TEST_F(Connect, StopRequestEndsTheProxyWait) {
    ScriptedProxy silent("");
    // Far longer than the test waits, so the client's own timeout cannot be what ends the worker.
    m_backend.start.proxy_timeout = 60;
    m_settings = {.host = "gw.example", .port = "22", .proxy_host = "127.0.0.1", .proxy_port = port(silent.port())};
    // Set by hand, because the fixture's connect would block this thread. m_settings must stay
    // unchanged until the worker is done.
    m_backend.start.host = text(m_settings.host);
    m_backend.start.port = text(m_settings.port);
    m_backend.start.proxy_host = text(m_settings.proxy_host);
    m_backend.start.proxy_port = text(m_settings.proxy_port);

    struct Outcome {
        std::atomic<int> fd{0};
        std::string error;
    } outcome;
    sshhandler_thread_struct worker;
    ASSERT_EQ(sshhandler_create_thread(
                  &worker,
                  [](void *arg) -> void * {
                      auto *o = static_cast<Outcome *>(arg);
                      int fd = sshhandler_connect_socket();
                      // Copied on the worker itself and before fd is stored, so whoever sees the
                      // new fd can also read the error.
                      o->error = sshhandler_last_error_text ? sshhandler_last_error_text : "";
                      o->fd = fd;
                      return nullptr;
                  },
                  &outcome),
              0);
    // A recorded request shows that the worker has connected and sent it. Stopping sooner could
    // end an earlier step and miss the wait under test.
    for (auto deadline = Clock::now() + 10s; silent.request().empty() && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(silent.request().empty());
    EXPECT_TRUE(sshhandler_end_thread_wait(&worker, 2000)) << "the wait must end at once";
    EXPECT_EQ(outcome.fd.load(), -1);
    EXPECT_EQ(outcome.error, kFailedRead);
}

} // namespace
