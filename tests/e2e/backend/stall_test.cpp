// A separate tunnel whose local client resets while data waits for it ends with its recorded
// reason, and the session goes on; one whose client only pauses for longer than 10 seconds keeps
// its tunnel and gets every byte once it reads again.
#include "tests/e2e/backend/world.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

namespace e2e {
namespace {

// Sends without reading until the socket has taken nothing for a second: every buffer on the
// way back to the client is full then. False when that does not happen within the deadline.
bool fillWithoutReading(int fd, std::chrono::seconds deadline, size_t *sentTotal = nullptr) {
    const std::string chunk(65536, 'x');
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, 1000);
        if (ready == 0)
            return true;
        if (ready < 0 || (entry.revents & (POLLERR | POLLHUP)))
            return false;
        ssize_t sent = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (sent > 0 && sentTotal)
            *sentTotal += static_cast<size_t>(sent);
    }
    return false;
}

class Stall : public World {};

TEST_F(Stall, LocalClientThatResetsLosesItsSeparateTunnel) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}}),
                              service("mux", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    const uint16_t apart = list["services"][0]["real_local_port"].get<uint16_t>();
    const uint16_t mux = list["services"][1]["real_local_port"].get<uint16_t>();

    testsupport::Fd client = testsupport::connectLoopback(apart);
    ASSERT_TRUE(client);
    ASSERT_TRUE(fillWithoutReading(client.get(), 60s));
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client = testsupport::Fd(); // closes with a reset
    EXPECT_TRUE(echoRoundTrip(mux, 10000, 4)) << "the session goes on";

    // which side or call notices the reset first is a matter of timing; on a loaded machine the
    // worker may notice it only after the echo above, so the log is read until it tells
    const char *reason = "local client disconnected \\((poll|send|recv<0)/[0-9]+\\)";
    bool told = false;
    for (auto deadline = std::chrono::steady_clock::now() + kStep;
         !told && std::chrono::steady_clock::now() < deadline;) {
        std::ifstream logFile(m_dir + "/cli.log");
        const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        told = std::regex_search(log, std::regex(reason));
        if (!told)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(told) << reason;
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Stall, LocalClientThatPausesLongerThanTenSecondsKeepsItsSeparateTunnel) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    const uint16_t apart = list["services"][0]["real_local_port"].get<uint16_t>();

    testsupport::Fd client = testsupport::connectLoopback(apart);
    ASSERT_TRUE(client);
    size_t sent = 0;
    ASSERT_TRUE(fillWithoutReading(client.get(), 60s, &sent));
    std::this_thread::sleep_for(12s); // every buffer on the way is full and nobody reads
    std::string echoed(sent, '\0');
    ASSERT_TRUE(testsupport::recvExact(client.get(), echoed.data(), echoed.size(), 60000))
        << "the paused tunnel must still deliver all " << sent << " bytes";
    EXPECT_EQ(echoed, std::string(sent, 'x'));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
} // namespace e2e
