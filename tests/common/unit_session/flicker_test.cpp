#include "common/ssh/host_key.h"
#include "common/ssh/ssh_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct FlickerCase {
    const char *label;
    std::string prompt;
    std::optional<std::string> code; // none: no valid code
};

std::ostream &operator<<(std::ostream &out, const FlickerCase &c) {
    return out << c.label;
}

class FlickerExtraction : public testing::TestWithParam<FlickerCase> {};

TEST_P(FlickerExtraction, CutsTheCodeOutOfThePrompt) {
    const auto &c = GetParam();
    char *code = sshhandler_extract_flicker(c.prompt.data(), c.prompt.size());
    std::optional<std::string> got;
    if (code)
        got = code;
    free(code);
    EXPECT_EQ(got, c.code);
}

const std::string kMarker = "Kormila Response:";

INSTANTIATE_TEST_SUITE_P(
    Prompts, FlickerExtraction,
    testing::Values(FlickerCase{"crlf", "Challenge:0A1b\r\n" + kMarker, "0A1b"},
                    FlickerCase{"lf", "Challenge:0A1b\n" + kMarker, "0A1b"},
                    FlickerCase{"cr", "Challenge:0A1b\r" + kMarker + " ", "0A1b"},
                    FlickerCase{"text after the marker", "x:FFee00\n" + kMarker + " type it here", "FFee00"},
                    FlickerCase{"empty code", "Challenge:\r\n" + kMarker, ""},
                    FlickerCase{"first colon counts", "a:12\nKormila Response: b:34", "12"},
                    FlickerCase{"not hexadecimal", "Challenge:0A1g\r\n" + kMarker, std::nullopt},
                    FlickerCase{"blank inside the code", "Challenge:0A 1b\n" + kMarker, std::nullopt},
                    FlickerCase{"no colon", "Challenge 0A1b\n" + kMarker, std::nullopt},
                    FlickerCase{"no line end", "Challenge:0A1b", std::nullopt},
                    FlickerCase{"marker missing", "Challenge:0A1b\r\n", std::nullopt},
                    FlickerCase{"other marker", "Challenge:0A1b\r\nPassword:", std::nullopt},
                    FlickerCase{"marker cut short", "Challenge:0A1b\r\nKormila Resp", std::nullopt},
                    FlickerCase{"two blank lines before the marker", "Challenge:0A1b\r\n\r\n" + kMarker, std::nullopt},
                    FlickerCase{"empty prompt", "", std::nullopt}));

TEST(FlickerExtractionEdges, NoPromptGivesNoCode) {
    EXPECT_EQ(sshhandler_extract_flicker(nullptr, 5), nullptr);
}

TEST(FlickerExtractionEdges, OnlyTheGivenLengthIsRead) {
    // The marker lies beyond the given length, so it does not count.
    const std::string prompt = "Challenge:0A1b\n" + kMarker;
    EXPECT_EQ(sshhandler_extract_flicker(prompt.data(), prompt.size() - 1), nullptr);
}

TEST(Fingerprint, SixteenColonSeparatedLowerCasePairs) {
    const unsigned char md5[16] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x99, 0xff,
                                   0x7e, 0x80, 0x0a, 0xa0, 0x12, 0x34, 0x56, 0x78};
    char text[48];
    sshhandler_ssh_format_fingerprint(md5, text);
    EXPECT_STREQ(text, "00:01:ab:cd:ef:10:99:ff:7e:80:0a:a0:12:34:56:78");
}

} // namespace
