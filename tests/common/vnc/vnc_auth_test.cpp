// The VNC authentication response. Expected bytes come from OpenSSL, run once per case as
//   openssl enc -des-ecb -nopad -K <key bytes bit-mirrored, hex> -provider legacy -provider default
// on the challenge, and are kept here as literals.
#include "common/rfb/vnc_auth.h"

#include <array>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using Block = std::array<uint8_t, SSHHANDLER_VNC_CHALLENGE_SIZE>;

Block fromHex(const std::string &hex) {
    Block out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

struct ResponseCase {
    std::string password;
    std::string challenge;
    std::string response;
};

std::ostream &operator<<(std::ostream &out, const ResponseCase &c) {
    return out << "challenge " << c.challenge << " password of " << c.password.size() << " bytes";
}

class VncDesResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(VncDesResponse, MatchesIndependentDes) {
    const ResponseCase &c = GetParam();
    Block block = fromHex(c.challenge);
    ASSERT_EQ(0, sshhandler_vnc_des_response(block.data(), c.password.data(), c.password.size()));
    EXPECT_EQ(fromHex(c.response), block);
}

INSTANTIATE_TEST_SUITE_P(
    KnownPairs, VncDesResponse,
    testing::Values(
        // Empty password, zero challenge: two DES blocks of zeros under the all-zero key.
        ResponseCase{"", "00000000000000000000000000000000", "8ca64de9c1b123a78ca64de9c1b123a7"},
        ResponseCase{"password", "000102030405060708090a0b0c0d0e0f", "b866924125c8eebb9debc1db61c538e2"},
        ResponseCase{"abc", "d3a1c4e5f60718293a4b5c6d7e8f9001", "ea9dcbb2627555abde23e4789fbb3a09"},
        ResponseCase{"secret", "8a1f3c2e4d5b6a7988796a5b4c3d2e1f", "6535f6b30238b103948c90ee4d641dc4"},
        // Bytes whose mirrored form differs in every bit position, including both ends.
        ResponseCase{"\x01\x80\xfe\x7fZz9!", "ffffffffffffffff0000000000000000", "262743f33083e6e49efcac16b7dc1252"}),
    [](const testing::TestParamInfo<ResponseCase> &info) { return "pair" + std::to_string(info.index); });

TEST(VncDesResponse, RefusesPasswordsLongerThanEightBytes) {
    Block block = fromHex("000102030405060708090a0b0c0d0e0f");
    const Block before = block;
    EXPECT_EQ(-1, sshhandler_vnc_des_response(block.data(), "ninechars", 9));
    EXPECT_EQ(before, block);
}

} // namespace
