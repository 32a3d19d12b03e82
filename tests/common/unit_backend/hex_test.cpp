// The one parser of hexadecimal digits that the challenge, the flicker code and the gateway
// simulator's scripts share: it takes digits of either case and refuses everything from_chars
// would otherwise let through at the edges (signs, prefixes, spaces, overflow).
#include "common/util/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct HexCase {
    std::string text;
    std::optional<int> value; // none: refused
};

TEST(Hex, ValueOfOneOrTwoDigits) {
    const std::vector<HexCase> cases{
        {"00", 0},
        {"3F", 0x3f},
        {"3f", 0x3f},
        {"ff", 255},
        {"A", 10},
        {"", std::nullopt},
        {"g0", std::nullopt},
        {"0g", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"100", std::nullopt},
        {"0x", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        std::optional<uint8_t> got = hex_value(c.text);
        EXPECT_EQ(got ? int(*got) : -1, c.value.value_or(-1));
    }
}

TEST(Hex, TextOfDigitsOnly) {
    EXPECT_TRUE(is_hex_text(""));
    EXPECT_TRUE(is_hex_text("0123456789abcdefABCDEF"));
    EXPECT_FALSE(is_hex_text("12 34"));
    EXPECT_FALSE(is_hex_text("0x12"));
    EXPECT_FALSE(is_hex_text(std::string("12\0"
                                         "34",
                                         5)));
}

} // namespace
