// Heavy two-way load: many tunnels echoing at once, every byte checked where it arrives, through
// gateway-sim and through an independent gateway (asyncssh) that keeps the SSH windows strictly;
// and a gateway that sends beyond the window, whose tunnel must end with a reset after an intact
// prefix.
#include "tests/e2e/backend/world.h"

namespace e2e {
namespace {

// Under ThreadSanitizer everything runs many times slower: fewer and shorter streams there; under
// AddressSanitizer (a debug build) shorter ones.
#if defined(__SANITIZE_THREAD__)
constexpr int kManyTunnels = 16;
constexpr int kSeparateTunnels = 4;
constexpr uint64_t kStreamBytes = 2u << 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kManyTunnels = 100;
constexpr int kSeparateTunnels = 20;
constexpr uint64_t kStreamBytes = 4u << 20;
#else
constexpr int kManyTunnels = 100;
constexpr int kSeparateTunnels = 20;
constexpr uint64_t kStreamBytes = 20u << 20;
#endif

enum class Gateway { simulator, strict };

struct LoadCase {
    const char *label;
    Gateway gateway;
    bool separate;
    int tunnels;
};

std::ostream &operator<<(std::ostream &out, const LoadCase &c) {
    return out << c.label;
}

class Load : public World, public testing::WithParamInterface<LoadCase> {
protected:
    uint16_t openEcho(const std::vector<std::string> &gatewayOptions = {}) {
        std::map<std::string, std::string> parameters;
        if (GetParam().separate)
            parameters["seperate"] = "1";
        const Json services = Json::array({service("echo", startEcho(), parameters)});
        if (GetParam().gateway == Gateway::strict)
            startStrictGateway(services, gatewayOptions);
        else
            startGateway(services, gatewayOptions);
        writeResconf({{"loglevel", "1"}});
        startCli();
        login();
        return open("echo");
    }
};

TEST_P(Load, EveryTunnelEchoesEveryByteBothWaysAtOnce) {
    const uint16_t port = openEcho();
    ASSERT_NE(port, 0);
    EXPECT_EQ(echoAtOnce(port, GetParam().tunnels, kStreamBytes), "");
    // The session is still good: a new tunnel moves bytes.
    EXPECT_EQ(echoAtOnce(port, 1, 64 * 1024), "");
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gateways, Load,
                         testing::Values(LoadCase{"simulator_multiplexed", Gateway::simulator, false, kManyTunnels},
                                         LoadCase{"strict_multiplexed", Gateway::strict, false, kManyTunnels},
                                         LoadCase{"simulator_separate", Gateway::simulator, true, kSeparateTunnels},
                                         LoadCase{"strict_separate", Gateway::strict, true, kSeparateTunnels}),
                         [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.label); });

// A gateway that sends a channel more than the window it was granted: the tunnel ends with a
// reset after an intact prefix (no byte after a lost one), the reason is logged, and the session
// goes on. Debian's libssh2 cuts such data silently; only our build reports it.
TEST_F(World, DataBeyondTheWindowResetsTheTunnelAfterAnIntactPrefix) {
#ifndef PELMORA_LIBSSH2_PATCHED
    GTEST_SKIP() << "the system's libssh2 does not report data beyond the window";
#endif
    startStrictGateway(Json::array({service("echo", startEcho())}), {"--beyond-window"});
    writeResconf({{"loglevel", "1"}});
    startCli();
    login();
    const uint16_t port = open("echo");
    ASSERT_NE(port, 0);
    // The echo is read only after everything was sent: its way back fills up (the local socket,
    // then the window) while the gateway goes on sending.
    constexpr uint64_t kBytes = 32u << 20;
    const EchoResult cut = echoStream(port, kBytes, 77, true);
    EXPECT_TRUE(resetAfterIntactPrefix(cut, kBytes)) << cut;
    // Within its window a tunnel of the same gateway still works.
    EXPECT_EQ(echoAtOnce(port, 1, 16 * 1024), "");
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_NE(cliLog().find("the gateway sent beyond what the channel granted"), std::string::npos);
}

} // namespace
} // namespace e2e
