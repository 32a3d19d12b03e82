// The client pins the gateway's host key in OpenSSH's SHA256 form as well as in the MD5 form.
#include "tests/e2e/backend/world.h"

namespace e2e {
namespace {

using HostKeyPin = World;

TEST_F(HostKeyPin, Sha256PinLogsInAndServesSeparateTunnels) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("apart", echo, {{"seperate", "1"}})}));
    ASSERT_TRUE(m_sha256.starts_with("SHA256:")) << m_sha256;
    writeResconf({{"hash", m_sha256}});
    startCli();
    login();
    // A separate tunnel opens a session of its own and checks the same pin again.
    EXPECT_TRUE(echoRoundTrip(open("apart"), 1000, 7));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(sawMsg(203));
}

struct WrongPin {
    const char *label;
    std::string (*pin)(const std::string &sha256);
};
std::ostream &operator<<(std::ostream &out, const WrongPin &c) {
    return out << c.label;
}

class WrongPins : public World, public testing::WithParamInterface<WrongPin> {};

TEST_P(WrongPins, AreRefusedWith203BeforeLogin) {
    startGateway(Json::array({service("echo", startEcho())}));
    writeResconf({{"hash", GetParam().pin(m_sha256)}});
    startCli();
    Json message = waitMsg(203);
    EXPECT_EQ(message["text"], "public key saved in client and the one saved in server does not match");
    EXPECT_EQ(exitStatus(), 1);
    EXPECT_FALSE(sawMsg(257));
}

INSTANTIATE_TEST_SUITE_P(
    Pins, WrongPins,
    testing::Values(
        // The SHA-256 of an empty input: a well-formed pin of some other key.
        WrongPin{"other_key",
                 [](const std::string &) { return std::string("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"); }},
        // Unlike the MD5 form, the SHA256 form is compared whole.
        WrongPin{"padding_put_back", [](const std::string &sha256) { return sha256 + "="; }},
        WrongPin{"lower_case_prefix", [](const std::string &sha256) { return "sha256:" + sha256.substr(7); }}));

} // namespace
} // namespace e2e
