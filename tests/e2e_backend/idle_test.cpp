// An idle session sleeps: the management loop passes only when something happens, never on a
// clock, and what comes from elsewhere still wakes it at once.
#include "tests/e2e_backend/world.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class Idle : public World {
protected:
    // Passes of the management loop so far: it logs "polling sockets" once a pass (level 4).
    size_t passes() {
        std::ifstream file(m_dir + "/cli.log");
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t count = 0;
        for (size_t at = log.find("polling sockets"); at != std::string::npos; at = log.find("polling sockets", at + 1))
            ++count;
        return count;
    }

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
};

TEST_F(Idle, TheLoopPassesOnlyOnEvents) {
    const uint16_t echo = startEcho();
    startGateway(
        Json::array({service("mux", echo, {{"bindonstart", "1"}}),
                     service("apart", echo, {{"bindonstart", "1"}, {"seperate", "1"}}), service("late", echo)}));
    writeResconf({{"loglevel", "4"}});
    startCli();
    Json list = login();
    ASSERT_EQ(list["services"].size(), 3u);

    // One idle tunnel of each kind stays open through the quiet time.
    std::vector<testsupport::Fd> idle;
    for (int i : {0, 1}) {
        idle.push_back(testsupport::connectLoopback(list["services"][i]["real_local_port"].get<uint16_t>()));
        char byte = 'x';
        ASSERT_TRUE(testsupport::sendAll(idle.back().get(), &byte, 1));
        ASSERT_TRUE(testsupport::recvExact(idle.back().get(), &byte, 1, 60000));
    }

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

} // namespace
} // namespace e2e
