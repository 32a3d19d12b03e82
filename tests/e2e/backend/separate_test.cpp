// Separate tunnels that cannot be set up: the local client is let go, and the session goes on
// accepting connections on every service.
#include "tests/e2e/backend/world.h"

#include <filesystem>
#include <thread>

namespace e2e {
namespace {

struct SeparateFailure {
    const char *label;
    std::vector<std::string> gatewayOptions;
    // A session that failed resets its client: what it got must not pass for a whole stream.
    SilentEnd clientEnd;
    std::map<std::string, std::string> env = {};
};

std::ostream &operator<<(std::ostream &out, const SeparateFailure &c) {
    return out << c.label;
}

class SeparateFailures : public World, public testing::WithParamInterface<SeparateFailure> {};

TEST_P(SeparateFailures, LetTheClientGoAndLaterConnectionsThrough) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}}),
                              service("mux", startEcho(), {{"bindonstart", "1"}})}),
                 GetParam().gatewayOptions);
    writeResconf();
    startCli(GetParam().env);
    Json list = login();
    const uint16_t apart = list["services"][0]["real_local_port"].get<uint16_t>();
    const uint16_t mux = list["services"][1]["real_local_port"].get<uint16_t>();

    testsupport::Fd client = testsupport::connectLoopback(apart);
    ASSERT_TRUE(client);
    EXPECT_EQ(silentEnd(client.get(), 60000), GetParam().clientEnd) << "the client is let go";
    // While a separate tunnel connects no connection is accepted: this one shows it is over.
    EXPECT_TRUE(echoRoundTrip(mux, 10000, 9));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(5));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SeparateFailures,
    testing::Values(SeparateFailure{"unreachable_target", {"--refuse-service", "apart"}, SilentEnd::eof},
                    SeparateFailure{"host_key_changed", {"--second-hostkey-after", "1"}, SilentEnd::reset},
                    SeparateFailure{"no_one_time_password",
                                    {"--no-otp-answer"},
                                    SilentEnd::eof,
                                    {{"PELMORA_CLI_TIMEOUTS", "otp=1"}}}),
    [](const testing::TestParamInfo<SeparateFailure> &info) { return info.param.label; });

// A separate tunnel whose own session is cut in the middle of a stream resets its client after
// an intact prefix and logs why; the management session and later tunnels go on.
TEST_F(World, SeparateTunnelWhoseSessionIsCutResetsItsClient) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}})}),
                 {"--drop-after-bytes", std::to_string(1u << 20)});
    writeResconf({{"loglevel", "1"}});
    startCli();
    login();
    const uint16_t port = open("apart");
    ASSERT_NE(port, 0);
    const EchoResult cut = echoStream(port, 4u << 20, 5);
    EXPECT_TRUE(resetAfterIntactPrefix(cut, 4u << 20)) << cut;
    EXPECT_EQ(echoAtOnce(port, 1, 64 * 1024), "");
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_NE(cliLog().find("failed: 601 / remote server disconnected"), std::string::npos);
}

size_t openDescriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Each separate tunnel has a worker and a connect timer, each with a wake-up descriptor; an ended
// tunnel gives them back at once, not when the session ends (1000 tunnels held 2000 descriptors).
TEST_F(World, EndedSeparateTunnelsLeaveNoDescriptorBehind) {
    startGateway(Json::array({service("apart", startEcho(), {{"seperate", "1"}, {"bindonstart", "1"}})}));
    writeResconf();
    startCli();
    const uint16_t apart = login()["services"][0]["real_local_port"].get<uint16_t>();
    ASSERT_TRUE(echoRoundTrip(apart, 1000, 1)); // what the first tunnel sets up for good is not counted
    // Workers end on their own threads: the count once it has stayed the same for a second.
    auto settled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kStep;
        size_t last = openDescriptors(m_cli.pid());
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - since < 1s) {
            std::this_thread::sleep_for(50ms);
            if (size_t now = openDescriptors(m_cli.pid()); now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
        }
        return last;
    };
    const size_t before = settled();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(echoRoundTrip(apart, 1000, static_cast<uint64_t>(i))) << i;
    EXPECT_EQ(settled(), before);
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

} // namespace
} // namespace e2e
