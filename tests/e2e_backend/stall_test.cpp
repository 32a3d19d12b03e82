// A separate tunnel whose local client stops taking data ends after ten seconds with its
// recorded reason, and the session goes on.
#include "tests/e2e_backend/world.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>

namespace e2e {
namespace {

using Stall = World;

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

TEST_F(Stall, LocalClientThatStopsReadingLosesItsSeparateTunnel) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}}),
                              service("mux", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    const uint16_t apart = list["services"][0]["real_local_port"].get<uint16_t>();
    const uint16_t mux = list["services"][1]["real_local_port"].get<uint16_t>();

    testsupport::Fd client = testsupport::connectLoopback(apart);
    ASSERT_TRUE(client);
    EXPECT_TRUE(sendUntilBroken(client.get(), 120s)) << "the stalled tunnel must end";
    EXPECT_TRUE(echoRoundTrip(mux, 10000, 4)) << "the session goes on";
    send("quit");
    EXPECT_EQ(exitStatus(), 0);

    std::ifstream logFile(m_dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("could not send data to local client within 10 seconds (poll/0)"), std::string::npos);
}

} // namespace
} // namespace e2e
