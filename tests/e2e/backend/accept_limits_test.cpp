// A session that runs out of descriptors goes on: the connections it cannot serve are closed,
// the ones it can are served, and once descriptors are free again new connections get through.
#include "tests/e2e/backend/world.h"

#include "common/sshhandler.h"
#include "tests/support/paths.h"

#include <poll.h>
#include <sys/socket.h>

namespace e2e {
namespace {

using AcceptLimits = World;

enum class Fate { served, closed, undecided };

// Sends a byte and waits for its echo (served) or for the connection's end (closed).
Fate fateOf(int fd, int timeoutMs) {
    const char byte = 'x';
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
        return Fate::closed;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0)
        return Fate::undecided;
    char back = 0;
    return recv(fd, &back, 1, 0) == 1 && back == byte ? Fate::served : Fate::closed;
}

TEST_F(AcceptLimits, RunningOutOfDescriptorsClosesWhatCannotBeServedAndTheSessionGoesOn) {
    startGateway(Json::array({service("echo", startEcho(), {{"bindonstart", "1"}})}));
    writeResconf();
    ASSERT_TRUE(m_cli.start({"prlimit", "--nofile=32:32", testsupport::builtProgram("pelmora-cli"), "--log",
                             m_dir + "/cli.log", m_dir + "/resconf"}));
    const uint16_t port = login()["services"][0]["real_local_port"].get<uint16_t>();

    std::vector<testsupport::Fd> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(testsupport::connectLoopback(port));
        ASSERT_TRUE(clients.back()) << "connection " << i;
    }
    int served = 0, closed = 0;
    for (auto &client : clients) {
        Fate fate = fateOf(client.get(), 60000);
        ASSERT_NE(fate, Fate::undecided) << "a connection was neither served nor closed";
        (fate == Fate::served ? served : closed)++;
    }
    std::cout << "[descriptors] 60 connections at RLIMIT_NOFILE 32: " << served << " served, " << closed << " closed\n";
    EXPECT_GT(served, 0);
    EXPECT_GT(closed, 0) << "the limit should not have allowed every connection";

    clients.clear(); // their tunnels end and give their descriptors back
    bool through = false;
    for (int attempt = 0; attempt < 50 && !through; ++attempt)
        through = echoRoundTrip(port, 100000, 7);
    EXPECT_TRUE(through) << "a later connection must be served";
    EXPECT_FALSE(sawMsg(SSHHANDLER_ERR_INTERNAL));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
} // namespace e2e
