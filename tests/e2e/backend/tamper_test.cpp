// Integrity of the SSH stream: tamper-relay flips one byte of the encrypted stream between the
// client and the gateway while several tunnels move data. Whatever the byte, the session (or the
// separate tunnel's own session) ends, no local client receives a byte that differs from what it
// sent or has a hole in its stream, and every client of the broken session sees a reset, never a
// clean end of file that would pass a cut stream off as complete.
#include "tests/e2e/backend/world.h"

#include "common/runtime/message_texts.h"
#include "common/sshhandler.h"
#include "tests/support/paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace e2e {
namespace {

// Byte i of a client's endless stream.
unsigned char streamByte(uint64_t seed, uint64_t i) {
    uint64_t z = seed + (i / 8) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<unsigned char>(z >> (8 * (i % 8)));
}

// A local client that sends its stream through an echo tunnel until the connection ends, and
// checks every byte that comes back against what it sent at that position. It connects when
// made and sends from start() on, so that every client is connected before any stream can reach
// the flipped byte and end the session.
class Pump {
public:
    enum class End { running, reset, eof, error, stopped };

    Pump(uint16_t port, uint64_t seed) : m_seed(seed), m_fd(testsupport::connectLoopback(port)) {
        if (!m_fd)
            return;
        timeval step{0, 200000};
        setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    }
    void start() {
        if (!m_fd)
            return;
        m_sender = std::thread([this] { sendStream(); });
        m_reader = std::thread([this] { readStream(); });
    }
    ~Pump() {
        m_stop = true;
        if (m_sender.joinable())
            m_sender.join();
        if (m_reader.joinable())
            m_reader.join();
    }
    bool connected() const { return static_cast<bool>(m_fd); }
    // Waits until the connection ended (or the time is up) and returns how.
    End waitEnd(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_end.load() == End::running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return m_end.load();
    }
    void stop() { m_stop = true; }
    uint64_t received() const { return m_received.load(); }
    uint64_t corrupted() const { return m_corrupted.load(); }

private:
    void sendStream() {
        char chunk[16384];
        uint64_t position = 0;
        while (!m_stop && m_end.load() == End::running) {
            for (size_t i = 0; i < sizeof chunk; ++i)
                chunk[i] = static_cast<char>(streamByte(m_seed, position + i));
            size_t done = 0;
            while (done < sizeof chunk && !m_stop && m_end.load() == End::running) {
                ssize_t sent = send(m_fd.get(), chunk + done, sizeof chunk - done, MSG_NOSIGNAL);
                if (sent > 0)
                    done += static_cast<size_t>(sent);
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    // The kernel reports a reset to the first call that asks, which may be this one.
                    if (errno == ECONNRESET)
                        m_resetSeen = true;
                    return;
                }
            }
            position += done;
        }
    }
    void readStream() {
        char buffer[65536];
        while (!m_stop) {
            pollfd entry{m_fd.get(), POLLIN, 0};
            if (poll(&entry, 1, 200) <= 0)
                continue;
            ssize_t got = recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                uint64_t at = m_received.load();
                uint64_t bad = 0;
                for (ssize_t i = 0; i < got; ++i)
                    bad += static_cast<unsigned char>(buffer[i]) != streamByte(m_seed, at + static_cast<uint64_t>(i));
                m_corrupted += bad;
                m_received += static_cast<uint64_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == ECONNRESET)
                m_resetSeen = true;
            // Give a sender that is just failing on the same reset the time to say so.
            if (got == 0 && !m_resetSeen)
                std::this_thread::sleep_for(200ms);
            m_end = m_resetSeen ? End::reset : got == 0 ? End::eof : End::error;
            return;
        }
        m_end = End::stopped;
    }

    uint64_t m_seed;
    testsupport::Fd m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_resetSeen{false};
    std::atomic<End> m_end{End::running};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_corrupted{0};
    std::thread m_sender, m_reader;
};

const char *endName(Pump::End end) {
    switch (end) {
    case Pump::End::running:
        return "still running";
    case Pump::End::reset:
        return "reset";
    case Pump::End::eof:
        return "clean end of file";
    case Pump::End::error:
        return "other error";
    case Pump::End::stopped:
        return "stopped";
    }
    return "?";
}

struct FlipCase {
    const char *label;
    const char *direction; // "down": gateway to client, "up": client to gateway
    int connection;        // 0: the management session, 1: the separate tunnel's own session
    uint64_t offset;       // byte of that direction's stream; past the login, inside the bulk data
    unsigned mask;
};

std::ostream &operator<<(std::ostream &out, const FlipCase &c) {
    return out << c.label;
}

constexpr int kMuxClients = 4;

class Tamper : public World, public testing::WithParamInterface<FlipCase> {
protected:
    // Starts the gateway behind tamper-relay and logs in through it; the ports of "mux" and "apart".
    std::pair<uint16_t, uint16_t> loginThroughRelay(const FlipCase &c) {
        startGateway(Json::array({service("mux", startEcho(), {{"bindonstart", "1"}}),
                                  service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}})}));
        char flip[96];
        snprintf(flip, sizeof flip, "%s:%d:%llu:%u", c.direction, c.connection,
                 static_cast<unsigned long long>(c.offset), c.mask);
        EXPECT_TRUE(m_relay.start({testsupport::builtProgram("tamper-relay"), "--target-port",
                                   std::to_string(m_gatewayPort), "--flip", flip}));
        std::string line;
        EXPECT_TRUE(m_relay.readLine(line, kStep)) << "tamper-relay did not start";
        const uint16_t relayPort = Json::parse(line)["port"].get<uint16_t>();
        writeResconf({{"port", std::to_string(relayPort)}, {"loglevel", "2"}});
        startCli();
        Json list = login();
        return {list["services"][0]["real_local_port"].get<uint16_t>(),
                list["services"][1]["real_local_port"].get<uint16_t>()};
    }
    bool flipped() { return !m_relay.waitForLine("\"flipped\"", kStep).empty(); }

    testsupport::ChildProcess m_relay;
};

TEST_P(Tamper, EndsTheBrokenSessionWithAResetAndDeliversNoChangedByte) {
    const FlipCase &c = GetParam();
    auto [mux, apart] = loginThroughRelay(c);
    std::vector<std::unique_ptr<Pump>> pumps;
    for (int i = 0; i < kMuxClients; ++i)
        pumps.push_back(std::make_unique<Pump>(mux, 1000 + static_cast<uint64_t>(i)));
    std::unique_ptr<Pump> separate;
    if (c.connection == 1)
        separate = std::make_unique<Pump>(apart, 77);
    for (auto &p : pumps)
        ASSERT_TRUE(p->connected());
    for (auto &p : pumps)
        p->start();
    if (separate)
        separate->start();
    ASSERT_TRUE(flipped()) << "the stream never reached the offset";

    uint64_t corrupted = 0;
    int resets = 0;
    bool sessionEnded = false;
    const bool down = std::string(c.direction) == "down";
    if (c.connection == 0) {
        // The client sees its own MAC failures; the gateway ends the session on the others.
        Json message = waitMsg(down ? SSHHANDLER_ERR_CONNECT : SSHHANDLER_ERR_DISCONNECTED);
        EXPECT_EQ(message["text"], down ? SSHHANDLER_TEXT_CONNECTION_BROKEN : SSHHANDLER_TEXT_DISCONNECTED);
        sessionEnded = message.contains("text");
        for (auto &p : pumps) {
            Pump::End end = p->waitEnd(kStep);
            EXPECT_EQ(end, Pump::End::reset) << "a tunnel of the broken session ended with " << endName(end);
            resets += end == Pump::End::reset;
            corrupted += p->corrupted();
        }
        EXPECT_EQ(exitStatus(), down ? 1 : 0);
    } else {
        Pump::End end = separate->waitEnd(kStep);
        EXPECT_EQ(end, Pump::End::reset) << "the separate tunnel ended with " << endName(end);
        sessionEnded = end != Pump::End::running;
        resets += end == Pump::End::reset;
        corrupted += separate->corrupted();
        // The management session and its tunnels are not touched.
        EXPECT_TRUE(echoRoundTrip(mux, 100000, 5));
        for (auto &p : pumps) {
            p->stop();
            EXPECT_EQ(p->waitEnd(kStep), Pump::End::stopped);
            EXPECT_GT(p->received(), 0u);
            corrupted += p->corrupted();
        }
        EXPECT_FALSE(sawMsg(SSHHANDLER_ERR_DISCONNECTED));
        send("quit");
        EXPECT_EQ(exitStatus(), 0);
    }
    EXPECT_EQ(corrupted, 0u);
    // One row of the flip table.
    std::cout << "[flip] " << c.direction << " connection " << c.connection << " offset " << c.offset << " mask 0x"
              << std::hex << c.mask << std::dec << ": session ended " << (sessionEnded ? "yes" : "no")
              << ", clients reset " << resets << "/" << (c.connection == 0 ? kMuxClients : 1)
              << ", corrupted bytes delivered " << corrupted << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Flips, Tamper,
    testing::Values(FlipCase{"down_256k", "down", 0, 262144, 0x01},
                    FlipCase{"down_256k_plus_1", "down", 0, 262145, 0xff},
                    FlipCase{"down_1m_odd", "down", 0, 1000003, 0x01}, FlipCase{"down_2m", "down", 0, 2101247, 0x80},
                    FlipCase{"down_3m", "down", 0, 3333333, 0xff}, FlipCase{"up_256k", "up", 0, 262144, 0x01},
                    FlipCase{"up_1m_odd", "up", 0, 1000003, 0xff}, FlipCase{"up_2m", "up", 0, 2500001, 0x01},
                    FlipCase{"separate_down", "down", 1, 300007, 0x01}, FlipCase{"separate_up", "up", 1, 500009, 0x01}),
    [](const testing::TestParamInfo<FlipCase> &info) { return info.param.label; });

} // namespace
} // namespace e2e
