// An idle session sleeps: the management loop passes only when something happens or its
// keepalive is due, and what comes from elsewhere still wakes it at once. A gateway that goes
// silent is noticed by the keepalive.
#include "tests/e2e/backend/world.h"

#include "common/sshhandler.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Counts of a text in the CLI's log.
size_t logCount(const std::string &dir, const std::string &text) {
    std::ifstream file(dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

class Idle : public World {
protected:
    // Passes of the management loop so far: it logs "polling sockets" once a pass (level 4).
    size_t passes() { return logCount(m_dir, "polling sockets"); }

    // Waits until the loop made no pass for two seconds (what the set-up started has settled);
    // the count then, or none when it never settles.
    std::optional<size_t> settledPasses() {
        const auto deadline = Clock::now() + kStep;
        size_t last = passes();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(2s);
            size_t now = passes();
            if (now == last)
                return now;
            last = now;
        }
        return std::nullopt;
    }

    // A client on each of the first two services of the list, each with one byte echoed through
    // it; fewer when one did not come back.
    std::vector<testsupport::Fd> echoedClients(const Json &list) {
        std::vector<testsupport::Fd> clients;
        for (int i : {0, 1}) {
            testsupport::Fd fd = testsupport::connectLoopback(list["services"][i]["real_local_port"].get<uint16_t>());
            char byte = 'x';
            if (!testsupport::sendAll(fd.get(), &byte, 1) || !testsupport::recvExact(fd.get(), &byte, 1, 60000))
                break;
            clients.push_back(std::move(fd));
        }
        return clients;
    }
};

TEST_F(Idle, TheLoopPassesOnlyOnEvents) {
    const uint16_t echo = startEcho();
    startGateway(
        Json::array({service("mux", echo, {{"bindonstart", "1"}}),
                     service("apart", echo, {{"bindonstart", "1"}, {"seperate", "1"}}), service("late", echo)}));
    // The keepalive's clock is the only one; an hour keeps it out of the quiet time watched here.
    writeResconf({{"loglevel", "4"}, {"keepalive_interval", "3600"}});
    startCli();
    Json list = login();
    ASSERT_EQ(list["services"].size(), 3u);

    // One idle tunnel of each kind stays open through the quiet time.
    std::vector<testsupport::Fd> idle = echoedClients(list);
    ASSERT_EQ(idle.size(), 2u);

    std::optional<size_t> before = settledPasses();
    ASSERT_TRUE(before) << "the loop never stopped passing";
    std::this_thread::sleep_for(3s); // three passes of a loop that polled with a 1 s limit
    EXPECT_EQ(passes(), *before) << "the loop passed with nothing to do";

    // A posted command, a new connection, bytes on the sleeping tunnels of both kinds and quit
    // still wake what sleeps.
    const uint16_t late = open("late");
    EXPECT_TRUE(echoRoundTrip(late, 1000, 4));
    EXPECT_GT(passes(), *before) << "the passes are counted"; // the accept's pass logged before the data moved
    for (auto &fd : idle) {
        char byte = 'y';
        ASSERT_TRUE(testsupport::sendAll(fd.get(), &byte, 1));
        ASSERT_TRUE(testsupport::recvExact(fd.get(), &byte, 1, 60000));
        EXPECT_EQ(byte, 'y');
    }
    send("quit");
    EXPECT_EQ(waitEvent("exit")["status"], 0);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(Idle, AKeepaliveWakesTheLoopOncePerInterval) {
    startGateway(Json::array({service("late", startEcho())}));
    writeResconf({{"loglevel", "4"}, {"keepalive_interval", "2"}});
    startCli();
    login();
    const size_t sentBefore = logCount(m_dir, "keepalive sent");
    const size_t before = passes();
    std::this_thread::sleep_for(10s);
    const size_t sent = logCount(m_dir, "keepalive sent") - sentBefore;
    // Five intervals: a pass for each keepalive and one for the gateway's answer; a loop that
    // woke on a shorter clock would pass ten times a second or more.
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, 6u);
    EXPECT_LE(passes() - before, 2 * sent + 4);
    // The gateway's refusals are answers: the session goes on.
    EXPECT_FALSE(sawMsg(SSHHANDLER_ERR_DISCONNECTED));
    EXPECT_TRUE(echoRoundTrip(open("late"), 1000, 5));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

// The gateway process stops (its kernel still acknowledges every byte, as a hung gateway's
// would): with the default interval the session is reported lost within 90 seconds, and the
// open tunnels' clients get a reset, not a connection that hangs: a multiplexed one's and a
// separate one's, whose own session to the frozen gateway never tells it anything.
TEST_F(Idle, AFrozenGatewayIsReportedLostWithinNinetySeconds) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("mux", echo, {{"bindonstart", "1"}}),
                              service("apart", echo, {{"bindonstart", "1"}, {"seperate", "1"}})}));
    writeResconf();
    startCli();
    Json list = login();
    std::vector<testsupport::Fd> clients = echoedClients(list);
    ASSERT_EQ(clients.size(), 2u);

    ASSERT_TRUE(m_gateway.signal(SIGSTOP));
    const auto frozen = Clock::now();
    Json lost = waitMsg(SSHHANDLER_ERR_DISCONNECTED, 90s);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - frozen);
    m_gateway.signal(SIGCONT);
    EXPECT_LE(after.count(), 90);
    EXPECT_GE(after.count(), 30) << "lost before three keepalive intervals of silence";
    EXPECT_EQ(lost["text"], "remote server disconnected: no answer from the gateway for 45 seconds");
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(silentEnd(clients[i].get(), 10000), SilentEnd::reset) << list["services"][i]["name"];
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
} // namespace e2e
