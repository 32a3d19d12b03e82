// Separate tunnels that cannot be set up: the local client is let go, and the session goes on
// accepting connections on every service.
#include "tests/e2e_backend/world.h"

namespace e2e {
namespace {

struct SeparateFailure {
    const char *label;
    std::vector<std::string> gatewayOptions;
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
    EXPECT_TRUE(closedWithoutData(client.get(), 60000)) << "the client is let go";
    // While a separate tunnel connects no connection is accepted: this one shows it is over.
    EXPECT_TRUE(echoRoundTrip(mux, 10000, 9));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(5));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SeparateFailures,
    testing::Values(SeparateFailure{"unreachable_target", {"--refuse-service", "apart"}},
                    SeparateFailure{"host_key_changed", {"--second-hostkey-after", "1"}},
                    SeparateFailure{"no_one_time_password", {"--no-otp-answer"}, {{"PELMORA_CLI_TIMEOUTS", "otp=1"}}}),
    [](const testing::TestParamInfo<SeparateFailure> &info) { return info.param.label; });

} // namespace
} // namespace e2e
