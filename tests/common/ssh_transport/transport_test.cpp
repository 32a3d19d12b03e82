// libssh2's packet path byte for byte against two independent servers, gateway-sim (libssh) and
// OpenSSH's sshd: every channel write size from 1 to 35000 bytes echoed back, and streams of mixed
// sizes across many key renewals, in the client's cipher and in ciphers of other block sizes.
#include "tests/common/ssh_transport/SshdProcess.h"
#include "tests/tools/gateway_sim/GatewayProcess.h"
#include "tests/tools/gateway_sim/Libssh2Login.h"

#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace transporttest {
namespace {

using namespace std::chrono_literals;
using gwtest::SessionPtr;
using testsupport::TcpServer;

enum class Server { GatewaySim, Sshd };

std::string serverName(Server server) {
    return server == Server::GatewaySim ? "gateway_sim" : "sshd";
}

void PrintTo(Server server, std::ostream *out) {
    *out << serverName(server);
}

// Above the largest packet (32768 bytes of data), so the last sizes span two packets.
constexpr size_t kLargestWrite = 35000;

// Random bytes to take slices of. Every write starts at another offset, so data delivered in the
// wrong place, twice or not at all shows.
const std::string &pattern() {
    static const std::string bytes = [] {
        std::mt19937_64 rng(32);
        std::string b(2 * kLargestWrite, '\0');
        for (size_t i = 0; i + 8 <= b.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return bytes;
}

std::string_view slice(size_t seed, size_t size) {
    return std::string_view(pattern()).substr(seed * 7919 % kLargestWrite, size);
}

struct ChannelFree {
    void operator()(LIBSSH2_CHANNEL *c) const { libssh2_channel_free(c); }
};

// A libssh2 session to one of the servers, logged in with the given cipher both ways, and a
// direct-tcpip channel through it to an echo service.
class Transport : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (GetParam() == Server::Sshd && access(kSshdPath, X_OK) != 0)
            GTEST_SKIP() << "OpenSSH's sshd is not installed";
    }

    // The server renews the keys after rekeyBytes in either direction.
    void connect(const std::string &cipher, uint64_t rekeyBytes) {
        if (GetParam() == Server::GatewaySim) {
            ASSERT_TRUE(gateway.start(dir, gwtest::servicesFor({{"echo", echo.port()}}),
                                      {"--rekey-bytes", std::to_string(rekeyBytes)}))
                << gateway.error;
        } else {
            ASSERT_TRUE(sshd.start(dir, cipher, rekeyBytes)) << sshd.error;
        }
        socket = testsupport::connectLoopback(GetParam() == Server::GatewaySim ? gateway.port : sshd.port);
        ASSERT_TRUE(socket);
        session.reset(libssh2_session_init());
        ASSERT_TRUE(session);
        LIBSSH2_SESSION *s = session.get();
        // A blocking call that hangs fails the test instead.
        libssh2_session_set_timeout(s, 120000);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, cipher.c_str()), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, cipher.c_str()), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256"), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256"), 0);
        ASSERT_EQ(libssh2_session_handshake(s, socket.get()), 0);
        ASSERT_EQ(std::string(libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_SC)), cipher);
        if (GetParam() == Server::GatewaySim)
            ASSERT_EQ(libssh2_userauth_keyboard_interactive(s, "alice", gwtest::answerTokenPrompt), 0);
        else
            ASSERT_EQ(libssh2_userauth_publickey_fromfile(s, sshd.user.c_str(), sshd.publicKey.c_str(),
                                                          sshd.privateKey.c_str(), ""),
                      0);
        channel.reset(libssh2_channel_direct_tcpip_ex(s, "127.0.0.1", echo.port(), "127.0.0.1", 40000));
        ASSERT_TRUE(channel) << "no channel to the echo service";
    }

    // Key renewals the server went through; -1 where the server does not tell.
    int renewals() const { return GetParam() == Server::Sshd ? sshd.keyExchanges() - 1 : -1; }

    gwtest::TempDir dir;
    TcpServer echo{TcpServer::echo};
    gwtest::GatewayProcess gateway;
    SshdProcess sshd;
    testsupport::Fd socket;
    gwtest::Libssh2Init init;
    SessionPtr session;
    std::unique_ptr<LIBSSH2_CHANNEL, ChannelFree> channel;
};

// Each size goes out as one write and comes back before the next, so every size is a packet of
// its own both ways (the last ones two), and key renewals fall between and within them.
TEST_P(Transport, EveryWriteSizeComesBackWhole) {
    constexpr int kOn = 1;
    ASSERT_NO_FATAL_FAILURE(connect("aes256-cbc", 64u << 20));
    std::string echoed(kLargestWrite, '\0');
    for (size_t size = 1; size <= kLargestWrite; ++size) {
        std::string_view data = slice(size, size);
        for (size_t sent = 0; sent < size;) {
            ssize_t n = libssh2_channel_write(channel.get(), data.data() + sent, size - sent);
            ASSERT_GT(n, 0) << "write of size " << size;
            sent += static_cast<size_t>(n);
        }
        // sshd sends without TCP_NODELAY on forwarding sessions: its answer would wait for this
        // side's delayed acknowledgement of the window adjustment before it, once per size.
        setsockopt(socket.get(), IPPROTO_TCP, TCP_QUICKACK, &kOn, sizeof kOn);
        for (size_t got = 0; got < size;) {
            ssize_t n = libssh2_channel_read(channel.get(), echoed.data() + got, size - got);
            ASSERT_GT(n, 0) << "read of size " << size;
            got += static_cast<size_t>(n);
        }
        ASSERT_TRUE(std::string_view(echoed.data(), size) == data) << "size " << size << " came back changed";
    }
    if (renewals() >= 0) {
        EXPECT_GE(renewals(), 4) << "the keys were not renewed during the transfer";
    }
}

// Writes of random sizes stream out while the echo streams back, so packets arrive back to back
// and cut across the library's reads at every offset, through renewals every MiB.
TEST_P(Transport, MixedSizesStreamAcrossKeyRenewals) {
    const std::vector<std::string> ciphers = GetParam() == Server::GatewaySim
                                                 ? std::vector<std::string>{"aes256-cbc", "aes128-ctr"}
                                                 : std::vector<std::string>{"aes256-cbc", "aes256-ctr", "3des-cbc"};
    for (const std::string &cipher : ciphers) {
        SCOPED_TRACE(cipher);
        ASSERT_NO_FATAL_FAILURE(connect(cipher, 1u << 20));
        constexpr size_t kTotal = 16u << 20;
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> sizes(1, kLargestWrite);
        std::string stream;
        std::vector<size_t> writeEnds;
        while (stream.size() < kTotal) {
            stream += slice(stream.size(), std::min(sizes(rng), kTotal - stream.size()));
            writeEnds.push_back(stream.size());
        }

        LIBSSH2_SESSION *s = session.get();
        libssh2_session_set_blocking(s, 0);
        std::string echoed;
        echoed.reserve(kTotal);
        std::vector<char> buf(65536);
        size_t sent = 0, write = 0;
        auto deadline = std::chrono::steady_clock::now() + 240s;
        while (echoed.size() < kTotal) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled after " << echoed.size() << " bytes";
            bool moved = false;
            if (sent < kTotal) {
                ssize_t n = libssh2_channel_write(channel.get(), stream.data() + sent, writeEnds[write] - sent);
                ASSERT_TRUE(n > 0 || n == LIBSSH2_ERROR_EAGAIN) << "write failed: " << n;
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    write += sent == writeEnds[write];
                    moved = true;
                }
            }
            ssize_t n = libssh2_channel_read(channel.get(), buf.data(), buf.size());
            ASSERT_TRUE(n > 0 || n == LIBSSH2_ERROR_EAGAIN) << "read failed: " << n;
            if (n > 0) {
                echoed.append(buf.data(), static_cast<size_t>(n));
                moved = true;
            }
            if (!moved) {
                int directions = libssh2_session_block_directions(s);
                pollfd p{socket.get(), POLLIN, 0};
                if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
                    p.events |= POLLOUT;
                poll(&p, 1, 1000);
            }
        }
        EXPECT_TRUE(echoed == stream) << "the stream came back changed";
        if (renewals() >= 0) {
            EXPECT_GE(renewals(), 8) << "the keys were not renewed during the stream";
        }
        libssh2_session_set_blocking(s, 1);
        channel.reset();
        session.reset();
        if (HasFailure())
            return;
        // The next cipher gets a server of its own.
        gateway = gwtest::GatewayProcess();
        sshd = SshdProcess();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Transport, ::testing::Values(Server::GatewaySim, Server::Sshd),
                         [](const ::testing::TestParamInfo<Server> &info) { return serverName(info.param); });

} // namespace
} // namespace transporttest
