// The keepalive's clock: one check per interval, and a session lost only after three intervals
// in a row in which nothing came from the gateway.
#include "common/net/keepalive.h"

#include "tests/support/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using Clock = sshhandler_keepalive_clock::clock;
using Verdict = sshhandler_keepalive_clock::verdict;
using namespace std::chrono_literals;

TEST(KeepaliveClock, WaitsOneIntervalBetweenChecks) {
    sshhandler_keepalive_clock k;
    const Clock::time_point t0{};
    k.start(15, t0);
    EXPECT_EQ(k.wait_ms(t0), 15000);
    EXPECT_EQ(k.check(t0 + 14999ms), Verdict::wait);
    EXPECT_EQ(k.wait_ms(t0 + 14999ms), 1);
    EXPECT_EQ(k.check(t0 + 15s), Verdict::probe);
    // The next interval counts from the check, so a late pass does not bunch the probes.
    EXPECT_EQ(k.wait_ms(t0 + 16s), 14000);
    EXPECT_EQ(k.wait_ms(t0 + 40s), 0);
}

TEST(KeepaliveClock, LostOnlyAfterThreeSilentIntervalsInARow) {
    struct Step {
        bool heard; // something came from the gateway during the interval before the check
        Verdict expected;
    };
    const std::vector<Step> steps = {
        {false, Verdict::probe}, {false, Verdict::probe}, {true, Verdict::probe}, // an answer resets
        {false, Verdict::probe}, {false, Verdict::probe}, {false, Verdict::lost},
    };
    sshhandler_keepalive_clock k;
    Clock::time_point now{};
    k.start(2, now);
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].heard)
            k.heard();
        now += 2s;
        EXPECT_EQ(k.check(now), steps[i].expected) << "check " << i;
    }
    EXPECT_EQ(k.silence_s(), 6);
}

TEST(KeepaliveClock, IntervalOfAConfiguredValue) {
    const std::pair<int32_t, int> cases[] = {{0, 15}, {-3, 15}, {2, 2}, {60, 60}, {100000, 3600}};
    for (auto [configured, expected] : cases)
        EXPECT_EQ(sshhandler_keepalive_interval(configured), expected) << configured;
}

TEST(KeepaliveSocket, TurnsOnTcpKeepaliveAndAUserTimeout) {
    testsupport::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(sshhandler_keep_socket_alive(fd.get(), 15), 0);
    auto option = [&](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(getsockopt(fd.get(), level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
}

} // namespace
