// sshhandler_read_channel and sshhandler_write_channel on direct-tcpip channels of a real SSH
// session: the backend's own connection to the gateway simulator, logged in with libssh2, and
// loopback TCP services behind it.
#include "common/mgt/mgt_loop.h"
#include "common/mgt/mgt_protocol.h"
#include "common/net/connection.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/channel_relay.h"
#include "common/ssh/direct_tcpip.h"
#include "common/ssh/ssh_session.h"
#include "common/ssh/tunnels.h"
#include "common/util/unique_fd.h"
#include "tests/support/backend_log.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/support/service_entry.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const char *const kResponse = "12345678";

void answer_prompt(const char *, int, const char *, int, int count, const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                   LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    for (int i = 0; i < count; ++i) {
        responses[i].text = strdup(kResponse);
        responses[i].length = static_cast<unsigned>(strlen(kResponse));
    }
}

// What a loopback service received, filled by its handler thread.
class Received {
public:
    void add(const std::string &bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes += bytes;
        m_done = true;
        m_changed.notify_all();
    }
    // The bytes once the connection ended; "" after the timeout.
    std::string wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [this] { return m_done; });
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
    bool m_done = false;
};

// A logged-in session on the gateway simulator, over the socket sshhandler_connect_socket made.
// The session is blocking while the fixture sets things up and non-blocking while a test runs
// the channel functions, as the backend uses them.
class ChannelIo : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string program = testsupport::builtProgram("gateway-sim");
        if (!std::filesystem::exists(program))
            GTEST_SKIP() << "gateway-sim is not built";
        ASSERT_EQ(libssh2_init(0), 0);
        m_dir = testsupport::makeTempDir("pelmora-channel-io");
        std::ofstream(m_dir + "/services.json")
            << R"([{"name":"any","type":"http","remote_ip":"127.0.0.1","remote_port":"9"}])";
        ASSERT_TRUE(m_gateway.start({program, "serve", "--services", m_dir + "/services.json", "--port", "0",
                                     "--response", kResponse, "--allow-any-loopback"}));
        json listening = json::parse(m_gateway.waitForLine("\"listening\"", 20s), nullptr, false);
        ASSERT_TRUE(listening.is_object()) << "gateway-sim did not listen";
        m_port = std::to_string(listening["port"].get<int>());
        login();
    }

    // A fresh connection and session, logged in.
    void login() {
        m_backend.start.host = "127.0.0.1";
        m_backend.start.port = m_port.c_str();
        m_fd.reset(sshhandler_connect_socket());
        ASSERT_GE(m_fd.get(), 0) << sshhandler_last_error_text;
        m_session = libssh2_session_init();
        ASSERT_NE(m_session, nullptr);
        libssh2_session_set_blocking(m_session, 1);
        libssh2_session_set_timeout(m_session, 20000);
        ASSERT_EQ(libssh2_session_handshake(m_session, m_fd.get()), 0);
        ASSERT_EQ(libssh2_userauth_keyboard_interactive(m_session, "alice", answer_prompt), 0);
        sshhandler_session_socket_set(m_session, m_fd.get());
    }

    void TearDown() override {
        if (m_session) {
            libssh2_session_set_blocking(m_session, 1);
            for (LIBSSH2_CHANNEL *channel : m_channels) {
                sshhandler_channel_forget(channel);
                libssh2_channel_free(channel);
            }
            sshhandler_session_socket_forget(m_session);
            libssh2_session_disconnect(m_session, "done");
            libssh2_session_free(m_session);
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // A channel to a loopback service; registered with its session unless told otherwise.
    LIBSSH2_CHANNEL *open(uint16_t port, bool registered = true) {
        libssh2_session_set_blocking(m_session, 1);
        LIBSSH2_CHANNEL *channel = libssh2_channel_direct_tcpip(m_session, "127.0.0.1", port);
        EXPECT_NE(channel, nullptr) << "direct-tcpip to " << port;
        if (channel) {
            m_channels.push_back(channel);
            if (registered)
                sshhandler_channel_register(channel, m_session);
        }
        libssh2_session_set_blocking(m_session, 0);
        return channel;
    }

    // A channel opened as the management loop opens its tunnels' (non-blocking, with the given
    // receive window), not registered; nullptr after a failure the test has reported.
    LIBSSH2_CHANNEL *openWithWindow(uint16_t port, unsigned int window) {
        libssh2_session_set_blocking(m_session, 0);
        LIBSSH2_CHANNEL *channel = nullptr;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!channel && std::chrono::steady_clock::now() < deadline) {
            channel = sshhandler_open_direct_tcpip(m_session, "127.0.0.1", port, "127.0.0.1", 1, window);
            if (!channel && libssh2_session_last_errno(m_session) != LIBSSH2_ERROR_EAGAIN) {
                ADD_FAILURE() << "direct-tcpip to " << port << ": " << libssh2_session_last_errno(m_session);
                return nullptr;
            }
        }
        EXPECT_NE(channel, nullptr) << "direct-tcpip to " << port;
        if (channel)
            m_channels.push_back(channel);
        return channel;
    }

    // A loopback service that lives until the channels are gone, so its handler sees their end.
    testsupport::TcpServer &serve(testsupport::TcpServer::Handler handler) {
        m_services.push_back(std::make_unique<testsupport::TcpServer>(std::move(handler)));
        return *m_services.back();
    }

    void sendEof(LIBSSH2_CHANNEL *channel) {
        libssh2_session_set_blocking(m_session, 1);
        EXPECT_EQ(libssh2_channel_send_eof(channel), 0);
        libssh2_session_set_blocking(m_session, 0);
    }

    static std::string lastError() { return sshhandler_last_error_text ? sshhandler_last_error_text : "(none)"; }

    testsupport::BackendWithLog m_backend{2};
    testsupport::ChildProcess m_gateway;
    std::string m_dir, m_port;
    UniqueFd m_fd;
    LIBSSH2_SESSION *m_session = nullptr;
    std::vector<LIBSSH2_CHANNEL *> m_channels;
    std::vector<std::unique_ptr<testsupport::TcpServer>> m_services; // destroyed after TearDown
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

struct WriteCase {
    const char *what;
    size_t size;
    bool registered;
};

std::ostream &operator<<(std::ostream &out, const WriteCase &c) {
    return out << c.what;
}

class ChannelWrite : public ChannelIo, public ::testing::WithParamInterface<WriteCase> {};

// 8 MiB is four times the channel window: the write has to wait for window adjustments.
TEST_P(ChannelWrite, DeliversEveryByteOnceAndInOrder) {
    const WriteCase &c = GetParam();
    auto sink = std::make_shared<Received>(); // the handler may outlive this body
    testsupport::TcpServer &service = serve([sink](int fd) { sink->add(testsupport::recvUntilClose(fd, 60000)); });
    LIBSSH2_CHANNEL *channel = open(service.port(), c.registered);
    ASSERT_NE(channel, nullptr);
    const std::string data = pattern(c.size);
    EXPECT_EQ(sshhandler_write_channel(channel, data.data(), data.size()), static_cast<int>(data.size()))
        << lastError();
    sendEof(channel);
    const std::string got = sink->wait(60s);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChannelWrite,
                         ::testing::Values(WriteCase{"ten_bytes", 10, true},
                                           WriteCase{"ten_bytes_unregistered", 10, false},
                                           WriteCase{"eight_MiB", 8 << 20, true}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.what); });

TEST_F(ChannelIo, ReadGathersPiecesInOrder) {
    testsupport::TcpServer &service = serve([](int fd) {
        testsupport::sendAll(fd, "hello", 5);
        std::this_thread::sleep_for(300ms);
        testsupport::sendAll(fd, " world!", 7);
        testsupport::recvUntilClose(fd, 30000);
    });
    LIBSSH2_CHANNEL *channel = open(service.port());
    ASSERT_NE(channel, nullptr);
    unsigned char *buffer = nullptr;
    EXPECT_EQ(sshhandler_read_channel(channel, &buffer, 12), 12) << lastError();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 12), "hello world!");
    free(buffer);
}

TEST_F(ChannelIo, LargeReadKeepsTheWindowOpen) {
    // Shared: the server's handler thread outlives this body.
    const auto data = std::make_shared<const std::string>(pattern(8 << 20));
    testsupport::TcpServer &service = serve([data](int fd) {
        testsupport::sendAll(fd, data->data(), data->size());
        testsupport::recvUntilClose(fd, 60000);
    });
    LIBSSH2_CHANNEL *channel = open(service.port());
    ASSERT_NE(channel, nullptr);
    unsigned char *buffer = nullptr;
    ASSERT_EQ(sshhandler_read_channel(channel, &buffer, data->size()), static_cast<int>(data->size())) << lastError();
    EXPECT_TRUE(memcmp(buffer, data->data(), data->size()) == 0) << "bytes differ";
    free(buffer);
}

// A service that sends its last message and hangs up: the message is not lost, and a read
// beyond it reports the end.
TEST_F(ChannelIo, EndOfFileAfterTheLastBytes) {
    testsupport::TcpServer &service = serve([](int fd) { testsupport::sendAll(fd, "last message", 12); });
    for (size_t size : {size_t{12}, size_t{13}}) {
        LIBSSH2_CHANNEL *channel = open(service.port());
        ASSERT_NE(channel, nullptr);
        // Let the end of file arrive together with the bytes.
        std::this_thread::sleep_for(300ms);
        unsigned char *buffer = nullptr;
        int r = sshhandler_read_channel(channel, &buffer, size);
        if (size == 12) {
            EXPECT_EQ(r, 12) << lastError();
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 12), "last message");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(sshhandler_last_error, SSHHANDLER_ERR_REMOTE_DISCONNECTED);
            EXPECT_EQ(lastError(), "remote server disconnected (eof)");
        }
        free(buffer);
    }
}

TEST_F(ChannelIo, WriteAfterTheEndIsAnError) {
    auto sink = std::make_shared<Received>(); // the handler may outlive this body
    testsupport::TcpServer &service = serve([sink](int fd) { sink->add(testsupport::recvUntilClose(fd, 30000)); });
    LIBSSH2_CHANNEL *channel = open(service.port());
    ASSERT_NE(channel, nullptr);
    sendEof(channel);
    EXPECT_EQ(sshhandler_write_channel(channel, "late", 4), -1);
    EXPECT_EQ(sshhandler_last_error, SSHHANDLER_ERR_REMOTE_DISCONNECTED);
    EXPECT_EQ(lastError(), "error writing to channel (write/" + std::to_string(LIBSSH2_ERROR_CHANNEL_EOF_SENT) + ")");
    EXPECT_EQ(sink->wait(30s), "");
}

TEST_F(ChannelIo, WriteToAServiceThatHungUpEnds) {
    testsupport::TcpServer &service = serve([](int) {});
    LIBSSH2_CHANNEL *channel = open(service.port());
    ASSERT_NE(channel, nullptr);
    const std::string data = pattern(4 << 20);
    int r = sshhandler_write_channel(channel, data.data(), data.size());
    EXPECT_LE(r, 0) << "the gateway's end of file or close must end the write";
    EXPECT_EQ(sshhandler_last_error, SSHHANDLER_ERR_REMOTE_DISCONNECTED);
}

// A read from a service that never sends has no time limit, but a stop request ends it at once.
TEST_F(ChannelIo, StopRequestEndsAWaitingRead) {
    testsupport::TcpServer &service = serve([](int fd) { testsupport::recvUntilClose(fd, 30000); });
    LIBSSH2_CHANNEL *channel = open(service.port());
    ASSERT_NE(channel, nullptr);
    struct Reader {
        LIBSSH2_CHANNEL *channel;
        std::atomic<int> result{1};
        std::atomic<bool> started{false};
    } reader{channel};
    sshhandler_thread_struct thread;
    ASSERT_EQ(sshhandler_create_thread(
                  &thread,
                  [](void *arg) -> void * {
                      auto *r = static_cast<Reader *>(arg);
                      r->started = true;
                      unsigned char *buffer = nullptr;
                      r->result = sshhandler_read_channel(r->channel, &buffer, 1);
                      free(buffer);
                      return nullptr;
                  },
                  &reader),
              0);
    while (!reader.started)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.result.load(), 1) << "the read must still wait";
    EXPECT_TRUE(sshhandler_end_thread_wait(&thread, 2000));
    EXPECT_EQ(reader.result.load(), -1);
}

// sshhandler_tunnel_close on a separate tunnel's real session: a channel the gateway already
// ended is left to the session's release, any other is freed; the session goes with a disconnect
// (with the tunnel's last error as its description), and both sockets are closed.
TEST_F(ChannelIo, TunnelCloseReleasesChannelSessionAndSockets) {
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "channel at end of file" : "open channel");
        if (!m_session)
            login();
        ASSERT_NE(m_session, nullptr);
        testsupport::TcpServer &service = serve([ended](int fd) {
            testsupport::sendAll(fd, "x", 1);
            if (!ended)
                testsupport::recvUntilClose(fd, 30000);
        });
        LIBSSH2_CHANNEL *channel = open(service.port());
        ASSERT_NE(channel, nullptr);
        unsigned char *buffer = nullptr;
        sshhandler_read_channel(channel, &buffer, 1);
        free(buffer);
        if (ended)
            for (int i = 0; i < 200 && !libssh2_channel_eof(channel); ++i) {
                libssh2_channel_read(channel, nullptr, 0);
                std::this_thread::sleep_for(10ms);
            }
        ASSERT_EQ(libssh2_channel_eof(channel) != 0, ended);

        testsupport::Fd local_peer;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        local_peer = testsupport::Fd(pair[1]);
        sshhandler_tunnel tunnel;
        sshhandler_tunnel_initialize(&tunnel);
        tunnel.session = m_session;
        tunnel.channel = channel;
        tunnel.local_poll.fd = pair[0];
        tunnel.server_poll.fd = m_fd.release();
        sshhandler_tun_set_last_error(&tunnel, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected");
        testsupport::BackendWithLog::clearLog();

        sshhandler_tunnel_close(&tunnel);
        m_session = nullptr;
        m_channels.clear();
        EXPECT_EQ(tunnel.session, nullptr);
        EXPECT_EQ(tunnel.channel, nullptr);
        EXPECT_EQ(tunnel.local_poll.fd.load(), -1);
        EXPECT_EQ(tunnel.server_poll.fd.load(), -1);
        EXPECT_EQ(testsupport::BackendWithLog::count("checking libssh2_channel_eof"), 1u);
        EXPECT_EQ(testsupport::BackendWithLog::count("freeing channel"), ended ? 0u : 1u);
        EXPECT_EQ(testsupport::BackendWithLog::count("disconnecting and freeing session"), 1u);
        EXPECT_EQ(testsupport::BackendWithLog::count("closesocket"), 2u);
        EXPECT_FALSE(m_gateway.waitForLine("connection closed by client", 20s).empty());
        free(tunnel.last_error_text);
    }
}

// A separate tunnel whose one-time password cannot be requested (the management channel takes
// no more data): 666, no password timer, and its client is let go at once, so the loop goes on
// accepting instead of waiting for a password nobody asked for.
TEST_F(ChannelIo, FailedPasswordRequestLetsTheClientGo) {
    testsupport::TcpServer &service = serve([](int fd) { testsupport::recvUntilClose(fd, 30000); });
    LIBSSH2_CHANNEL *management = open(service.port());
    ASSERT_NE(management, nullptr);
    sendEof(management); // every later write fails
    sshhandler_mgt_channel = management;

    sshhandler_service *apart = sshhandler_service_parse(
        testsupport::serviceEntry(
            {{"name", "apart"}, {"type", "http"}, {"remote_ip", "127.0.0.1"}, {"remote_port", "9"}, {"seperate", "1"}})
            .c_str());
    ASSERT_NE(apart, nullptr);
    ASSERT_EQ(sshhandler_mgt_bind(apart), 0);
    testsupport::Fd client = testsupport::connectLoopback(static_cast<uint16_t>(apart->real_local_port.load()));
    ASSERT_TRUE(client);

    EXPECT_EQ(sshhandler_mgt_local_connect(apart), 666);
    EXPECT_FALSE(sshhandler_thread_running(&sshhandler_timer_thread)) << "no password timer";
    EXPECT_EQ(sshhandler_mgt_connecting.load(), nullptr) << "accepts go on";
    EXPECT_EQ(sshhandler_tunnel_next(nullptr), nullptr) << "the tunnel record is released";
    EXPECT_EQ(testsupport::recvUntilClose(client.get(), 10000), "") << "the client is let go";

    sshhandler_mgt_channel = nullptr;
    close(apart->listen_poll.fd.exchange(-1));
    sshhandler_service_clear();
    sshhandler_service_free(apart);
}

} // namespace

// The relay's receive window on a channel opened with a small one: it grows while this side
// is the one waiting for the gateway (a fast local reader), stays at the smaller making-way
// window while the relay makes way for another tunnel's light traffic, whose turns then move
// one packet, and never goes beyond the tunnel's part of the session's budget, libssh2's own
// top-ups included; every byte is delivered in order in each case.
struct WindowCase {
    const char *what;
    bool making_way;
    uint32_t limit = 0; // the tunnel's part of the session's window budget; 0: none
};

std::ostream &operator<<(std::ostream &out, const WindowCase &c) {
    return out << c.what;
}

class RelayWindow : public ChannelIo, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RelayWindow, FollowsTheReaderAndTheHold) {
    constexpr unsigned int kOpenWindow = 64 * 1024;
    constexpr uint32_t kFloor = 256 * 1024;
    constexpr uint32_t kCeiling = 2 * 1024 * 1024;
    // Bursts with pauses: the relay then waits for the gateway at least once per burst, however
    // the machine's load shares the processor between the two.
    constexpr size_t kBurst = 1 << 20;
    const auto data = std::make_shared<const std::string>(pattern(24 * kBurst));
    testsupport::TcpServer &service = serve([data](int fd) {
        for (size_t at = 0; at < data->size(); at += kBurst) {
            testsupport::sendAll(fd, data->data() + at, kBurst);
            std::this_thread::sleep_for(5ms);
        }
        testsupport::recvUntilClose(fd, 60000);
    });

    LIBSSH2_CHANNEL *channel = openWithWindow(service.port(), kOpenWindow);
    ASSERT_NE(channel, nullptr);
    unsigned long offered = 0;
    libssh2_channel_window_read_ex(channel, nullptr, &offered);
    EXPECT_EQ(offered, kOpenWindow);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd local(pair[0]);
    std::string delivered;
    std::atomic<size_t> arrived{0};
    std::thread reader([fd = pair[1], &delivered, &arrived, size = data->size()] {
        char piece[65536];
        while (delivered.size() < size) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 60000) <= 0)
                break;
            ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0 && !(n < 0 && errno == EAGAIN))
                break;
            if (n > 0)
                delivered.append(piece, static_cast<size_t>(n));
            arrived.store(delivered.size());
        }
        close(fd);
    });

    bool dry = true; // every read that finds nothing counts as a dry socket here
    sshhandler_relay relay;
    relay.tune_window(kFloor, kCeiling, &dry);
    relay.make_way(GetParam().making_way);
    if (GetParam().limit != 0)
        relay.limit_window(GetParam().limit);
    sshhandler_send_gate gate;
    std::vector<char> buffer(SSHHANDLER_RELAY_BUFFER);
    unsigned long largest_room = 0;
    uint32_t largest_target = 0;
    size_t largest_turn = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (arrived.load() < data->size() && std::chrono::steady_clock::now() < deadline && gate.fault == 0) {
        largest_turn = std::max(largest_turn, relay.channel_to_local(m_session, channel, local.get(), buffer.data(),
                                                                     buffer.size(), gate, SSHHANDLER_RELAY_BUFFER));
        largest_room = std::max(largest_room, libssh2_channel_window_read_ex(channel, nullptr, nullptr));
        largest_target = std::max(largest_target, relay.window_target());
        ASSERT_EQ(relay.state(), sshhandler_relay::status::open) << relay.error_text();
        pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {local.get(), short(relay.local_events() & POLLOUT), 0}};
        if (gate.owner)
            fds[0].events |= POLLOUT;
        poll(fds, 2, !gate.owner && relay.libssh2_holds_work(channel) ? 0 : 100);
    }
    local.reset();
    reader.join();
    EXPECT_TRUE(delivered == *data) << "bytes differ or are missing: " << delivered.size();
    if (GetParam().making_way) {
        EXPECT_LE(largest_room, SSHHANDLER_MAKE_WAY_WINDOW);
        EXPECT_GT(largest_room, kOpenWindow + SSHHANDLER_PACKET_DATA) << "the relay grants while making way";
        EXPECT_LE(largest_turn, SSHHANDLER_PACKET_DATA);
    } else if (GetParam().limit != 0) {
        EXPECT_LE(largest_target, GetParam().limit);
        EXPECT_LE(largest_room, GetParam().limit);
    } else {
        EXPECT_GT(largest_target, kFloor);
        EXPECT_GT(largest_room, kFloor);
        EXPECT_GT(largest_turn, SSHHANDLER_PACKET_DATA);
    }
}

// A fresh tunnel's first answer must not wait behind window grants: the relay sends none (and
// keeps libssh2 from sending its own) until it has read the first bytes, then grants at once,
// so an answer larger than the open window still arrives whole.
TEST_F(ChannelIo, RelayGrantsNoWindowBeforeTheFirstAnswer) {
    constexpr unsigned int kOpenWindow = 64 * 1024;
    const auto answer = std::make_shared<const std::string>(pattern(4 * kOpenWindow));
    testsupport::TcpServer &service = serve([answer](int fd) {
        char asked = 0;
        if (recv(fd, &asked, 1, MSG_WAITALL) == 1)
            testsupport::sendAll(fd, answer->data(), answer->size());
        testsupport::recvUntilClose(fd, 60000);
    });
    LIBSSH2_CHANNEL *channel = openWithWindow(service.port(), kOpenWindow);
    ASSERT_NE(channel, nullptr);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd local(pair[0]), client(pair[1]);
    bool dry = true;
    sshhandler_relay relay;
    relay.tune_window(256 * 1024, 2 * 1024 * 1024, &dry);
    sshhandler_send_gate gate;
    std::vector<char> buffer(SSHHANDLER_RELAY_BUFFER);
    for (int turn = 0; turn < 3; ++turn) // nothing has come: every read finds the channel empty
        EXPECT_EQ(relay.channel_to_local(m_session, channel, local.get(), buffer.data(), buffer.size(), gate,
                                         SSHHANDLER_RELAY_BUFFER),
                  0u);
    EXPECT_EQ(libssh2_channel_window_read_ex(channel, nullptr, nullptr), kOpenWindow) << "a grant went out first";
    EXPECT_EQ(gate.owner, nullptr);

    auto deadline = std::chrono::steady_clock::now() + 20s;
    ssize_t wrote = LIBSSH2_ERROR_EAGAIN;
    while (wrote == LIBSSH2_ERROR_EAGAIN && std::chrono::steady_clock::now() < deadline)
        wrote = libssh2_channel_write(channel, "?", 1);
    ASSERT_EQ(wrote, 1);
    std::string delivered;
    while (delivered.size() < answer->size() && std::chrono::steady_clock::now() < deadline && gate.fault == 0) {
        relay.channel_to_local(m_session, channel, local.get(), buffer.data(), buffer.size(), gate,
                               SSHHANDLER_RELAY_BUFFER);
        ASSERT_EQ(relay.state(), sshhandler_relay::status::open) << relay.error_text();
        char piece[65536];
        for (ssize_t n; (n = recv(client.get(), piece, sizeof piece, 0)) > 0;)
            delivered.append(piece, static_cast<size_t>(n));
        pollfd fds[1] = {{m_fd.get(), POLLIN, 0}};
        if (gate.owner)
            fds[0].events |= POLLOUT;
        poll(fds, 1, !gate.owner && relay.libssh2_holds_work(channel) ? 0 : 100);
    }
    EXPECT_TRUE(delivered == *answer) << "bytes differ or are missing: " << delivered.size();
}

// Towards the gateway the same: a relay that makes way takes one packet per turn from a local
// socket that holds many, and still delivers every byte in order.
TEST_P(RelayWindow, UpstreamTurnsFollowTheHold) {
    const auto data = std::make_shared<const std::string>(pattern(4 << 20));
    auto sink = std::make_shared<Received>();
    testsupport::TcpServer &service = serve([sink](int fd) { sink->add(testsupport::recvUntilClose(fd, 60000)); });
    LIBSSH2_CHANNEL *channel = open(service.port(), false);
    ASSERT_NE(channel, nullptr);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd local(pair[0]);
    ASSERT_EQ(sshhandler_setblocking(local.get(), 0), 0); // the writer's end blocks
    std::thread writer([fd = pair[1], data] {
        testsupport::sendAll(fd, data->data(), data->size());
        close(fd); // the relay sees the end after the last byte
    });

    sshhandler_relay relay;
    relay.make_way(GetParam().making_way);
    sshhandler_send_gate gate;
    std::vector<char> buffer(SSHHANDLER_RELAY_BUFFER);
    size_t largest_turn = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((relay.state() == sshhandler_relay::status::open || relay.holds(gate)) &&
           std::chrono::steady_clock::now() < deadline && gate.fault == 0) {
        pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {local.get(), relay.local_events(), 0}};
        if (gate.owner)
            fds[0].events |= POLLOUT;
        poll(fds, 2, !gate.owner && relay.libssh2_holds_work(channel) ? 0 : 100);
        bool readable = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
        largest_turn =
            std::max(largest_turn, relay.local_to_channel(m_session, channel, local.get(), readable, buffer.data(),
                                                          buffer.size(), gate, SSHHANDLER_RELAY_BUFFER));
    }
    writer.join();
    ASSERT_EQ(relay.state(), sshhandler_relay::status::local_closed) << relay.error_text();
    sendEof(channel);
    libssh2_session_set_blocking(m_session, 1);
    libssh2_channel_close(channel);
    EXPECT_TRUE(sink->wait(30s) == *data) << "bytes differ or are missing";
    if (GetParam().making_way)
        EXPECT_LE(largest_turn, SSHHANDLER_PACKET_DATA);
    else
        EXPECT_GT(largest_turn, SSHHANDLER_PACKET_DATA);
}

INSTANTIATE_TEST_SUITE_P(Holds, RelayWindow,
                         ::testing::Values(WindowCase{"free", false}, WindowCase{"making_way_for_light_traffic", true},
                                           WindowCase{"within_the_budget", false, 128 * 1024}),
                         [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.what); });
