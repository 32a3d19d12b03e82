// A separate tunnel whose local client takes nothing (it stops reading, or resets while data
// waits for it) ends with its recorded reason, and the session goes on.
#include "tests/e2e_backend/world.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sys/socket.h>

namespace e2e {
namespace {

// Sends without ever reading until the connection breaks; false when it is still up at the deadline.
bool sendUntilBroken(int fd, std::chrono::seconds deadline) {
    const std::string chunk(65536, 'x');
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, 200) < 0 && errno != EINTR)
            return false;
        if (entry.revents & (POLLERR | POLLHUP))
            return true;
        if (!(entry.revents & POLLOUT))
            continue;
        ssize_t sent = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return true;
    }
    return false;
}

// Sends without reading until the socket has taken nothing for a second: every buffer on the
// way back to the client is full then. False when that does not happen within the deadline.
bool fillWithoutReading(int fd, std::chrono::seconds deadline) {
    const std::string chunk(65536, 'x');
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, 1000);
        if (ready == 0)
            return true;
        if (ready < 0 || (entry.revents & (POLLERR | POLLHUP)))
            return false;
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return false;
}

struct StallCase {
    const char *label;
    bool reset;         // the client resets its connection while data waits for it, instead of waiting
    const char *reason; // a pattern: which side or call notices first is a matter of timing
};

std::ostream &operator<<(std::ostream &out, const StallCase &c) {
    return out << c.label;
}

class Stall : public World, public testing::WithParamInterface<StallCase> {};

TEST_P(Stall, LocalClientThatTakesNothingLosesItsSeparateTunnel) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}}),
                              service("mux", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    const uint16_t apart = list["services"][0]["real_local_port"].get<uint16_t>();
    const uint16_t mux = list["services"][1]["real_local_port"].get<uint16_t>();

    testsupport::Fd client = testsupport::connectLoopback(apart);
    ASSERT_TRUE(client);
    if (GetParam().reset) {
        ASSERT_TRUE(fillWithoutReading(client.get(), 60s));
        linger hard{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        client = testsupport::Fd(); // closes with a reset
    } else {
        EXPECT_TRUE(sendUntilBroken(client.get(), 120s)) << "the stalled tunnel must end";
    }
    EXPECT_TRUE(echoRoundTrip(mux, 10000, 4)) << "the session goes on";
    send("quit");
    EXPECT_EQ(exitStatus(), 0);

    std::ifstream logFile(m_dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(log, std::regex(GetParam().reason))) << GetParam().reason;
}

INSTANTIATE_TEST_SUITE_P(Ways, Stall,
                         testing::Values(StallCase{"stops_reading", false,
                                                   "could not send data to (local client|remote server) "
                                                   "within 10 seconds \\(poll/0\\)"},
                                         StallCase{"resets", true,
                                                   "local client disconnected \\((poll|send|recv<0)/[0-9]+\\)"}),
                         [](const testing::TestParamInfo<StallCase> &info) { return info.param.label; });

} // namespace
} // namespace e2e
