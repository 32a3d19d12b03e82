#pragma once
// A gateway world for one test: the gateway simulator with a services file, real TCP services
// behind it, a resconf for it and pelmora-cli, whose JSON lines are read with deadlines.
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: tests run 16 at a time and under sanitizers.
inline constexpr auto kStep = 60s;

// One service of the gateway's list, as the services file spells it.
Json service(const std::string &name, uint16_t remotePort, std::map<std::string, std::string> extra = {});

// A port on 127.0.0.1 that nothing listens on (bound, read back and closed again).
uint16_t closedPort();

// 64-bit FNV-1a of the bytes.
uint64_t checksum(const std::string &bytes);
std::string randomBytes(size_t count, uint64_t seed);

// Sends count random bytes through the port and reads the echo back at the same time; true when
// the echo equals what was sent.
bool echoRoundTrip(uint16_t port, size_t count, uint64_t seed);

// How a checked echo stream ended, and where its first wrong byte was.
enum class StreamEnd { complete, stalled, eof, reset, error };
struct EchoResult {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t firstWrong = UINT64_MAX; // offset of the first byte that differs from what was sent
    StreamEnd end = StreamEnd::error;
    bool intact() const { return end == StreamEnd::complete && firstWrong == UINT64_MAX; }
};
std::ostream &operator<<(std::ostream &out, const EchoResult &r);

// Sends count bytes of the seed's stream through the port while reading the echo, checking every
// byte that comes back as it arrives (so a hole shows, and no copy of the stream is kept). A
// stream that moves nothing for 30 seconds has stalled. readAfterSending: the echo is read only
// once everything was sent, through a small receive buffer, so the tunnel's way back fills up.
// allOpen: the first byte goes there and back alone, then the stream waits until all streams of
// the latch got theirs (their tunnels are open) before the bulk starts.
EchoResult echoStream(uint16_t port, uint64_t count, uint64_t seed, bool readAfterSending = false,
                      std::latch *allOpen = nullptr);
// The end a tunnel cut by a fault must have: a reset, after an intact prefix of the stream.
inline bool resetAfterIntactPrefix(const EchoResult &r, uint64_t count) {
    return r.end == StreamEnd::reset && r.firstWrong == UINT64_MAX && r.received < count;
}
// Runs count such streams at once, all tunnels open before the bulk starts (the channels are
// opened one after the other); the text of every stream that was not intact ("" when all were).
std::string echoAtOnce(uint16_t port, int count, uint64_t bytes);

// How a connection on which the peer sends nothing ends within the time.
enum class SilentEnd { none, eof, reset, data };
SilentEnd silentEnd(int fd, int timeoutMs);
std::ostream &operator<<(std::ostream &out, SilentEnd end);

// True when the peer closes the connection within the time without sending anything.
inline bool closedWithoutData(int fd, int timeoutMs) {
    return silentEnd(fd, timeoutMs) == SilentEnd::eof;
}

class World : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A TCP echo service on 127.0.0.1 (lives as long as the test).
    uint16_t startEcho();

    // Starts the simulator with these services and options; reads its listening line.
    void startGateway(const Json &services, const std::vector<std::string> &options = {});
    // Starts the asyncssh gateway (strict_gateway.py) with these services and options instead.
    void startStrictGateway(const Json &services, const std::vector<std::string> &options = {});
    // A script for --script written into the test's folder; returns its path.
    std::string writeScript(const std::vector<std::string> &steps);

    // Writes the resconf for the gateway: host, port, user, auth kormila, its md5, loglevel 3,
    // with the given entries replaced (an empty value removes the entry).
    void writeResconf(const std::map<std::string, std::string> &overrides = {});
    // Starts pelmora-cli on the resconf; env may carry PELMORA_CLI_TIMEOUTS.
    void startCli(const std::map<std::string, std::string> &env = {});

    // The next JSON line of the CLI, none on timeout or end of output. Every line is kept in seen.
    std::optional<Json> next(std::chrono::milliseconds timeout = kStep);
    // Reads until a line with that "msg" (or "event") arrives; fails the test otherwise.
    Json waitMsg(uint32_t type, std::chrono::milliseconds timeout = kStep);
    Json waitEvent(const std::string &event, std::chrono::milliseconds timeout = kStep);
    // The next line whose key has the value; a test failure naming what was seen when none comes.
    Json waitFor(const char *key, const Json &value, std::chrono::milliseconds timeout = kStep);
    bool sawMsg(uint32_t type) const;
    void send(const std::string &line);

    // The demo token's response to a flicker code.
    std::string token(const std::string &code);
    // Answers the challenge with the token and waits for the service list; returns the 502 line.
    Json login();
    // "open NAME"; returns the port it reports.
    uint16_t open(const std::string &name);
    // Waits for the CLI to exit; its status (or -1 on timeout). Reads the rest of its output.
    int exitStatus(std::chrono::milliseconds timeout = kStep);
    // The CLI's log file as it stands.
    std::string cliLog() const;
    // A simulator event of that name.
    Json gatewayEvent(const std::string &event, std::chrono::milliseconds timeout = kStep);

    std::string m_dir;
    uint16_t m_gatewayPort = 0;
    std::string m_md5;
    std::string m_sha256; // the host key in OpenSSH's form
    testsupport::ChildProcess m_gateway;
    testsupport::ChildProcess m_cli;
    std::vector<Json> m_seen;
    std::vector<std::unique_ptr<testsupport::TcpServer>> m_services;
};

} // namespace e2e
