#include "common/net/connection.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::Fd;

struct SocketPair {
    Fd ours, peer;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = Fd(fds[0]);
            peer = Fd(fds[1]);
        }
    }
};

struct LineCase {
    const char *what;
    std::string sent; // then the peer hangs up
    int result;
    std::optional<std::string> line;
};

std::ostream &operator<<(std::ostream &out, const LineCase &c) {
    return out << c.what;
}

class ReadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, StopsAtTheLineFeed) {
    const LineCase &c = GetParam();
    SocketPair p;
    ASSERT_TRUE(p.ours);
    std::thread writer([&] {
        testsupport::sendAll(p.peer.get(), c.sent.data(), c.sent.size());
        shutdown(p.peer.get(), SHUT_WR);
    });
    char *out = reinterpret_cast<char *>(1);
    int r = sshhandler_socket_read_line(p.ours.get(), 5, &out);
    writer.join();
    EXPECT_EQ(r, c.result);
    if (c.line)
        EXPECT_EQ(std::string(out ? out : "(none)"), *c.line);
    else
        EXPECT_EQ(out, nullptr);
    free(out);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLine,
    ::testing::Values(LineCase{"plain", "abc\nrest", 3, "abc"}, LineCase{"empty_line", "\n", 0, ""},
                      LineCase{"keeps_carriage_return", "abc\r\n", 4, "abc\r"},
                      LineCase{"lone_carriage_return", "\r\n", 1, "\r"},
                      LineCase{"end_of_stream_mid_line", "abc", -1, std::nullopt},
                      LineCase{"nothing_then_end", "", -1, std::nullopt},
                      LineCase{"longest_line", std::string(8192, 'x') + "\n", 8192, std::string(8192, 'x')},
                      LineCase{"one_byte_over_the_bound", std::string(8193, 'x') + "\n", -1, std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.what); });

TEST(SocketIo, ReadLineLeavesTheRestUnread) {
    SocketPair p;
    const std::string sent = "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-x\r\n";
    ASSERT_TRUE(testsupport::sendAll(p.peer.get(), sent.data(), sent.size()));
    for (const char *expected : {"HTTP/1.1 200 OK\r", "\r"}) {
        char *line = nullptr;
        ASSERT_GE(sshhandler_socket_read_line(p.ours.get(), 5, &line), 0);
        EXPECT_STREQ(line, expected);
        free(line);
    }
    std::string rest(11, '\0');
    ASSERT_TRUE(testsupport::recvExact(p.ours.get(), rest.data(), rest.size(), 5000));
    EXPECT_EQ(rest, "SSH-2.0-x\r\n");
}

TEST(SocketIo, ReadLineTimesOut) {
    SocketPair p;
    char *line = reinterpret_cast<char *>(1);
    EXPECT_EQ(sshhandler_socket_read_line(p.ours.get(), 1, &line), -1);
    EXPECT_EQ(line, nullptr);
}

// The limit holds for the whole line, not for each byte: a peer that trickles cannot hold it.
TEST(SocketIo, ReadLineThatTricklesEndsAtItsLimit) {
    SocketPair p;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (char c : std::string("SSH-2.0-slow-slow-slow\n")) {
            if (stop || send(p.peer.get(), &c, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    char *line = nullptr;
    EXPECT_EQ(sshhandler_socket_read_line(p.ours.get(), 1, &line), -1);
    EXPECT_EQ(line, nullptr);
    stop = true;
    writer.join();
}

TEST(SocketIo, WriteSendsEverythingOrFails) {
    SocketPair p;
    ASSERT_EQ(sshhandler_setblocking(p.ours.get(), 0), 0);
    // More than any socket buffer holds, so the write has to wait for the reader.
    const std::string big(8 << 20, 'z');
    std::string received;
    std::thread reader([&] { received = testsupport::recvUntilClose(p.peer.get(), 20000); });
    EXPECT_EQ(sshhandler_socket_write(p.ours.get(), 5, big.data(), big.size()), static_cast<int>(big.size()));
    shutdown(p.ours.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);

    EXPECT_EQ(sshhandler_socket_write(p.ours.get(), 5, "x", 0), -1) << "a write of zero bytes fails";
    p.peer = Fd();
    EXPECT_EQ(sshhandler_socket_write(p.ours.get(), 5, "abc", 3), -1) << "peer gone: an error, not SIGPIPE";
}

TEST(SocketIo, WriteGivesUpWhenThePeerStopsReading) {
    SocketPair p;
    ASSERT_EQ(sshhandler_setblocking(p.ours.get(), 0), 0);
    const std::string big(8 << 20, 'z');
    EXPECT_EQ(sshhandler_socket_write(p.ours.get(), 1, big.data(), big.size()), -1);
}

TEST(SocketIo, SetBlockingChangesOnlyTheNonBlockingFlag) {
    SocketPair p;
    int fd = p.ours.get();
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC), 0);
    ASSERT_EQ(sshhandler_setblocking(fd, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ASYNC), O_NONBLOCK | O_ASYNC);
    ASSERT_EQ(sshhandler_setblocking(fd, 7), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ASYNC), O_ASYNC);
    EXPECT_EQ(sshhandler_setblocking(-1, 0), -1);
}

} // namespace
