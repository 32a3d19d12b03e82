/*
 * Checks the management channel's text protocol from the bottom up: cutting received chunks into
 * lines, answering the HELLO greeting, and taking in the service list. The first part feeds chunks
 * to a splitter and gathers what its callbacks get, the second calls the answer function with
 * start data built for each case. The last part sends raw channel bytes down the whole path and
 * compares the messages that reach the backend's callback. That path works on global state
 * (protocol state, service list, sent_messages), so the test puts it in a known condition before
 * each of its two runs and returns to the greeting state at the end.
 */
#include "common/mgt/mgt_protocol.h"
#include "common/runtime/runtime.h"

#include "tests/support/backend_log.h"
#include "tests/support/service_entry.h"
#include "tests/support/service_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- line splitting

struct SplitCase {
    const char *label;
    // The data as it arrives, one feed() call for each chunk.
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

std::ostream &operator<<(std::ostream &out, const SplitCase &c) {
    return out << c.label;
}

class LineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, YieldsEachLineOnceAndWhole) {
    sshhandler_line_splitter splitter;
    std::vector<std::string> lines;
    // One splitter takes all chunks, since the start of an unfinished line has to survive from one
    // call to the next.
    for (const auto &chunk : GetParam().chunks)
        splitter.feed(
            chunk.data(), chunk.size(),
            [&](const std::string &line) {
                lines.push_back(line);
                // True asks for the next line; false would end the feed, as
                // StopDropsTheRestOfTheChunk shows.
                return true;
            },
            [] { ADD_FAILURE() << "no line here is too long"; });
    EXPECT_EQ(lines, GetParam().lines);
}

// A run of CR and LF after a line counts as one line end, also when it is spread over chunks, so
// no empty lines appear between "A" and "B". A line end with nothing before it is different: it
// does yield one empty line.
INSTANTIATE_TEST_SUITE_P(
    Chunks, LineSplitting,
    testing::Values(SplitCase{"one line", {"HELLO;1000;x\n"}, {"HELLO;1000;x"}},
                    SplitCase{"crlf between two lines", {"A\r\nB\r\n"}, {"A", "B"}},
                    SplitCase{"runs of line ends", {"A\r\n\r\n\n\rB\n"}, {"A", "B"}},
                    SplitCase{"line split over chunks", {"HEL", "LO;10", "00;x\n"}, {"HELLO;1000;x"}},
                    SplitCase{"crlf split over chunks", {"A\r", "\nB\r", "\n"}, {"A", "B"}},
                    SplitCase{"line end run split over chunks", {"A\r\n", "\r\n", "\nB\n"}, {"A", "B"}},
                    SplitCase{"unfinished line waits", {"A\nB"}, {"A"}},
                    SplitCase{"one byte at a time", {"E", "N", "D", "\r", "\n"}, {"END"}},
                    SplitCase{"line end alone", {"\n"}, {""}}));

TEST(LineSplittingControl, StopDropsTheRestOfTheChunk) {
    sshhandler_line_splitter splitter;
    std::vector<std::string> lines;
    auto stopAtFirst = [&](const std::string &line) {
        lines.push_back(line);
        return false;
    };
    const std::string chunk = "A\nB\nC";
    // The callback refuses to go on after "A", and feed() passes that on as false.
    EXPECT_FALSE(splitter.feed(chunk.data(), chunk.size(), stopAtFirst, [] {}));
    EXPECT_EQ(lines, std::vector<std::string>{"A"});
    // The unfinished "C" is not kept either, so it cannot become the start of a line in a later
    // chunk.
    EXPECT_EQ(splitter.held(), 0u);
}

TEST(LineSplittingControl, OverlongLineIsReportedAndSkippedWithinTheBound) {
    sshhandler_line_splitter splitter;
    std::vector<std::string> lines;
    int overflows = 0;
    auto collect = [&](const std::string &line) {
        lines.push_back(line);
        return true;
    };
    // Counts the reports: the long line goes on over several chunks but may be reported just once.
    auto overflow = [&] { ++overflows; };
    const std::string chunk(16 * 1024, 'x');
    // 80 KiB of one line in 16 KiB chunks, then its end and a good line.
    for (int i = 0; i < 5; ++i) {
        splitter.feed(chunk.data(), chunk.size(), collect, overflow);
        // Checked after each chunk, because the memory held must stay bounded while the line is
        // still growing, not just once it has ended.
        EXPECT_LE(splitter.held(), SSHHANDLER_MGT_MAX_LINE);
    }
    // "xx" still belongs to the overlong line and goes with it; its line end is where normal
    // reading resumes, so "END" is the first line delivered.
    const std::string tail = "xx\nEND\n";
    splitter.feed(tail.data(), tail.size(), collect, overflow);
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"END"});
}

TEST(LineSplittingControl, LineOfExactlyTheBoundPasses) {
    sshhandler_line_splitter splitter;
    // The bound is inclusive and counts the line's text without its line end.
    std::string data(SSHHANDLER_MGT_MAX_LINE, 'y');
    data += "\n";
    size_t length = 0;
    splitter.feed(
        data.data(), data.size(),
        [&](const std::string &line) {
            length = line.size();
            return true;
        },
        [] { ADD_FAILURE() << "a line of the bound is allowed"; });
    EXPECT_EQ(length, SSHHANDLER_MGT_MAX_LINE);
}

// ---- greeting answers

struct HelloCase {
    // Names the case in failure output through the operator below.
    const char *label;
    const char *line;
    const char *version;
    const char *os_name; // none: unset
    int os_id;
    sshhandler_hello_result result;
    // Empty for the refused greetings: the test compares it in those cases too, so nothing may be
    // written to the answer on failure.
    std::string answer;
};

std::ostream &operator<<(std::ostream &out, const HelloCase &c) {
    return out << c.label;
}

class GreetingAnswers : public testing::TestWithParam<HelloCase> {};

TEST_P(GreetingAnswers, AnswerTheProtocol) {
    const auto &c = GetParam();
    sshhandler_start_data_struct start;
    start.version = c.version;
    start.os_name = c.os_name;
    start.os_id = c.os_id;
    std::string answer;
    EXPECT_EQ(sshhandler_mgt_hello_answer(c.line, &start, answer), c.result);
    EXPECT_EQ(answer, c.answer);
}

using R = sshhandler_hello_result;

// The version becomes major * 1000 + minor * 100 + patch with at least four digits: 2.1.3 gives
// 2103, 0.0.7 gives 0007 and 12.3.4 gives 12304. Protocol 1001 adds the system's id, the length of
// its name and the name: "Unknown OS" has 10 characters, hence 0010. With no name set the id is
// sent as 0000, even though the case sets 7.
INSTANTIATE_TEST_SUITE_P(
    Lines, GreetingAnswers,
    testing::Values(
        HelloCase{"protocol 1000", "HELLO;1000;x", "2.1.3", nullptr, 0, R::answer, "HELLO;2103;0401;1000\n"},
        HelloCase{"small version padded", "HELLO;1000;gw", "0.0.7", nullptr, 0, R::answer, "HELLO;0007;0401;1000\n"},
        HelloCase{"big version not cut", "HELLO;1000;gw", "12.3.4", nullptr, 0, R::answer, "HELLO;12304;0401;1000\n"},
        HelloCase{"protocol 1001, os unset", "HELLO;1001;x", "1.0.0", nullptr, 7, R::answer,
                  "HELLO;1000;0401;1000;0000;0010;Unknown OS\n"},
        HelloCase{"protocol 1001, os set", "HELLO;1001;x", "1.2.3", "Linux", 3, R::answer,
                  "HELLO;1203;0401;1000;0003;0005;Linux\n"},
        HelloCase{"no word", "HELLO;1000;", "1.0.0", nullptr, 0, R::invalid_hello, ""},
        HelloCase{"no number", "HELLO;abcd;x", "1.0.0", nullptr, 0, R::invalid_hello, ""},
        HelloCase{"unknown protocol", "HELLO;1002;x", "1.0.0", nullptr, 0, R::invalid_hello, ""},
        HelloCase{"two-number version", "HELLO;1000;x", "1.2", nullptr, 0, R::version_error, ""},
        HelloCase{"no version", "HELLO;1000;x", nullptr, nullptr, 0, R::version_error, ""}));

// The answer function also changes its input: the fallback name and id 0 are stored in the start
// data, where the caller finds them afterwards.
TEST(GreetingAnswersOs, Protocol1001FillsTheUnsetOsInTheStartData) {
    sshhandler_start_data_struct start;
    start.version = "1.0.0";
    start.os_id = 9;
    std::string answer;
    ASSERT_EQ(sshhandler_mgt_hello_answer("HELLO;1001;x", &start, answer), R::answer);
    ASSERT_NE(start.os_name, nullptr);
    EXPECT_STREQ(start.os_name, "Unknown OS");
    EXPECT_EQ(start.os_id, 0);
}

// ---- the service list

std::vector<std::pair<uint32_t, std::string>> sent_messages;

// The callback owns the message it gets, so it copies type and text first and then frees it. A
// null text is recorded as an empty one.
int recordMessage(sshhandler_callback_passover_struct *message) {
    sent_messages.emplace_back(message->type, message->text ? message->text : "");
    sshhandler_callback_passover_free(message);
    return 0;
}

// An entry that does not parse ends the list with one 301: the lines after it, also the one whose
// start was dropped with the rest of its chunk, are not reported, and END gives no 502.
TEST(ServiceListFailure, OneUnparsableEntryIsTheOnlyReport) {
    testsupport::BackendWithLog backend(0);
    backend.start.callback = recordMessage;
    sent_messages.clear();
    sshhandler_service_clear();
    sshhandler_mgt_protocol_reset({});
    // Set by hand to skip the greeting, so the very first line is read as a service entry.
    sshhandler_mgt_state = SSHHANDLER_MGT_SERVICELIST;
    const std::string good = testsupport::serviceEntry(
        {{"name", "web"}, {"type", "http"}, {"remote_ip", "10.0.0.1"}, {"remote_port", "80"}});
    // The count takes 8 bytes, the name's length 3 and "name" 4, which makes 15. Reading stops
    // there with seven digits left, and the expected message gives this position and the 22 bytes
    // of the line.
    const std::string bad = "00000001004name0000000";
    // The first chunk ends 20 bytes into a good entry, so the second begins in the middle of it.
    // That remainder, a second bad line, another good entry and END all come after the failure and
    // must stay silent.
    const std::string chunks[] = {good + "\r\n" + bad + "\r\n" + good.substr(0, 20),
                                  good.substr(20) + "\r\n" + bad + "x\r\n", good + "\r\nEND\r\n"};
    for (const std::string &chunk : chunks)
        sshhandler_mgt_channel_data(chunk.data(), static_cast<long>(chunk.size()), false);

    // The report gives the line's size and where reading stopped, but none of its content.
    EXPECT_EQ(sent_messages,
              (std::vector<std::pair<uint32_t, std::string>>{
                  {SSHHANDLER_ERR_SERVICE_PARSE,
                   "cant parse service: (22 bytes that are no service entry: reading stopped at byte 15)"}}));
    // END does not move a failed list on to another state.
    EXPECT_EQ(sshhandler_mgt_state.load(), SSHHANDLER_MGT_SERVICELIST);
    sshhandler_service *first = sshhandler_service_next(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sshhandler_service_next(first), nullptr) << "only the entry before the failure is listed";

    // A fresh session starts with a list that can succeed again.
    testsupport::freeServiceList();
    sent_messages.clear();
    // The reset is what ends the silence after a failure; without it the good list below would be
    // ignored like the lines above.
    sshhandler_mgt_protocol_reset({});
    sshhandler_mgt_state = SSHHANDLER_MGT_SERVICELIST;
    const std::string again = good + "\r\nEND\r\n";
    sshhandler_mgt_channel_data(again.data(), static_cast<long>(again.size()), false);
    EXPECT_EQ(sent_messages,
              (std::vector<std::pair<uint32_t, std::string>>{{SSHHANDLER_MSG_SERVICELIST, "tunnel list received"}}));
    testsupport::freeServiceList();
    // The state is global, so it is put back for whatever test runs next in this process.
    sshhandler_mgt_state = SSHHANDLER_MGT_GREETING;
}

} // namespace
