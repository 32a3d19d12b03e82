// The simulator's pure parts: the demo token, service entries, greeting answers, script steps.
#include "tools/gateway-sim/LineSplitter.h"
#include "tools/gateway-sim/ManagementChannel.h"
#include "tools/gateway-sim/Script.h"
#include "tools/gateway-sim/Services.h"
#include "tools/gateway-sim/Token.h"

#include <gtest/gtest.h>

namespace gwsim {
namespace {

TEST(DemoToken, MatchesVectorsComputedWithPythonHmac) {
    // python3: hmac.new(secret, code.upper(), sha256) with RFC 4226 truncation, mod 10^8
    struct Case {
        const char *code, *secret, *response;
    };
    const Case cases[] = {
        {"0A1B2C", "pelmora-demo", "31633965"},   {"0a1b2c", "pelmora-demo", "31633965"},
        {"3F3F3F3F", "pelmora-demo", "39466650"}, {"", "pelmora-demo", "99146599"},
        {"00112233", "other secret", "41975399"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(demoTokenResponse(c.code, c.secret), c.response) << c.code << " / " << c.secret;
}

TEST(FlickerCode, RandomCodesHoldPairsOfSixBitValues) {
    for (int i = 0; i < 200; ++i) {
        std::string code = randomFlickerCode(12);
        ASSERT_EQ(code.size(), 24u);
        EXPECT_TRUE(isValidFlickerCode(code)) << code;
    }
    for (const char *bad : {"0", "40", "0G", "3F4", "FF"})
        EXPECT_FALSE(isValidFlickerCode(bad)) << bad;
    EXPECT_TRUE(isValidFlickerCode("003f3F0a"));
}

TEST(ServiceList, EncodesEntriesInFileOrder) {
    std::string error;
    auto list = ServiceList::parse(
        R"([{"name":"web","type":"http","remote_ip":"10.0.0.10","remote_port":"80"},
            {"type":"vnc","name":"","vnc_pass":"","seperate":"0"}])",
        error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->services().size(), 2u);
    EXPECT_EQ(encodeServiceEntry(list->services()[0]),
              "00000004004name000000000003web004type000000000004http009remote_ip00000000000910.0.0.10"
              "011remote_port00000000000280");
    EXPECT_EQ(encodeServiceEntry(list->services()[1]),
              "00000004004type000000000003vnc004name000000000000008vnc_pass000000000000008seperate0000000000010");
    EXPECT_EQ(list->findTarget("10.0.0.10", 80), &list->services()[0]);
    EXPECT_EQ(list->findTarget("10.0.0.10", 81), nullptr);
    EXPECT_EQ(list->findTarget("10.0.0.1", 80), nullptr);
}

TEST(ServiceList, RejectsFilesThatCannotBecomeEntries) {
    const char *bad[] = {
        "", "{}", "[1]", R"([{"name":1}])", R"([{"name":"a\nb"}])", R"([{"":"x"}])", R"([{"name":"x"})",
    };
    for (const char *json : bad) {
        std::string error;
        EXPECT_FALSE(ServiceList::parse(json, error)) << json;
        EXPECT_FALSE(error.empty()) << json;
    }
    std::string error;
    EXPECT_TRUE(ServiceList::parse("[]", error));
}

TEST(LineSplitter, SplitsOnEveryLineEndAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"HELLO;1000;0401;1000\n"}, {"HELLO;1000;0401;1000"}},
        {{"TUN", "NELS\r", "\nGIEF", "OTP\n"}, {"TUNNELS", "GIEFOTP"}},
        {{"a\r\n\r\n\nb\rc"}, {"a", "b"}},
        {{"\n\n\r"}, {}},
        {{"no end"}, {}},
    };
    for (const auto &c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto &chunk : c.chunks)
            EXPECT_TRUE(splitter.feed(chunk.data(), chunk.size(), [&](const std::string &l) { lines.push_back(l); }));
        EXPECT_EQ(lines, c.lines) << c.chunks[0];
    }
}

TEST(LineSplitter, StopsAtALineLongerThanTheLimit) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto collect = [&](const std::string &l) { lines.push_back(l); };
    std::string exact(LineSplitter::kMaxLine, 'x');
    EXPECT_TRUE(splitter.feed(exact.data(), exact.size(), collect));
    EXPECT_TRUE(splitter.feed("\n", 1, collect));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(splitter.feed(exact.data(), exact.size(), collect) && splitter.feed("y\n", 2, collect));
    EXPECT_FALSE(splitter.feed("z\n", 2, collect));
    EXPECT_EQ(lines.size(), 1u);
}

TEST(HelloAnswer, AcceptsTheClientsTwoForms) {
    struct Case {
        const char *line;
        int protocol;
        bool valid;
    };
    const Case cases[] = {
        {"HELLO;2103;0401;1000", 1000, true},
        {"HELLO;12103;0401;1000", 1000, true},
        {"HELLO;210;0401;1000", 1000, false},
        {"HELLO;2103;0401;1001", 1000, false},
        {"HELLO;2103;0401;1000;x", 1000, false},
        {"HELLO;1000;0401;1000;0000;0010;Unknown OS", 1001, true},
        {"HELLO;1000;0401;1000;0002;0005;a;b;c", 1001, true},
        {"HELLO;1000;0401;1000;0000;0011;Unknown OS", 1001, false},
        {"HELLO;1000;0401;1000", 1001, false},
        {"hello;1000;0401;1000", 1000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidHelloAnswer(c.line, c.protocol), c.valid) << c.line << " for " << c.protocol;
}

TEST(Script, ParsesStepsAndEscapes) {
    std::vector<ScriptStep> steps;
    std::string error;
    for (const char *line : {"# comment", "", "send HEL", "delay 25", "send LO;1000;x\\r\\n\\x00", "line END",
                             "expect TUNNELS", "expect", "entries", "otp", "close", "drop"})
        ASSERT_TRUE(parseScriptLine(line, "\r\n", steps, error)) << line << ": " << error;
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[0].text, "HEL");
    EXPECT_EQ(steps[1].delayMs, 25);
    EXPECT_EQ(steps[2].text, std::string("LO;1000;x\r\n\0", 12));
    EXPECT_EQ(steps[3].text, "END\r\n");
    EXPECT_EQ(steps[4].kind, ScriptStep::Kind::Expect);
    EXPECT_EQ(steps[4].text, "TUNNELS");
    EXPECT_EQ(steps[5].text, "");
    for (const char *bad : {"sned x", "delay", "delay -1", "delay 5x", "send \\q", "send \\x4", "close now"}) {
        EXPECT_FALSE(parseScriptLine(bad, "\n", steps, error)) << bad;
    }
}

} // namespace
} // namespace gwsim
