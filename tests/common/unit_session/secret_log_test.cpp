// Passwords that the gateway sends inside service entries never reach the log.
#include "common/mgt/mgt_protocol.h"
#include "common/runtime/service_entry.h"
#include "tests/support/backend_log.h"
#include "tests/support/service_entry.h"

#include <gtest/gtest.h>

namespace {

using testsupport::serviceEntry;

// Both sides are parameter lists and not text, so the expected line is encoded anew with lengths
// that fit the hidden values.
struct MaskCase {
    const char *label;
    testsupport::ServiceParameters given, logged;
};

TEST(ServiceEntryForLog, HidesEveryPasswordValueAndStaysAValidEntry) {
    // An empty password is hidden as well, so the log does not even tell that it is empty. The
    // user name next to it stays readable.
    const std::vector<MaskCase> cases{
        {"no secret", {{"name", "web"}, {"type", "http"}}, {{"name", "web"}, {"type", "http"}}},
        {"vnc", {{"name", "desk"}, {"vnc_pass", "s3cret"}}, {{"name", "desk"}, {"vnc_pass", "(hidden)"}}},
        {"rdp and ica",
         {{"rdp_pass", "a"}, {"ica_force_server_pass", ""}, {"rdp_user", "bob"}},
         {{"rdp_pass", "(hidden)"}, {"ica_force_server_pass", "(hidden)"}, {"rdp_user", "bob"}}},
    };
    for (const auto &c : cases) {
        const std::string logged = sshhandler_service_entry_for_log(serviceEntry(c.given));
        // "s3cret" has 6 characters and "(hidden)" has 8, so the comparison holds only if the
        // value's length was rewritten along with the value.
        EXPECT_EQ(logged, serviceEntry(c.logged)) << c.label;
    }
}

TEST(ServiceEntryForLog, OtherLinesStayAsTheyAre) {
    // "00000001004name" begins like an entry but ends after the name; it does not parse and comes
    // back unchanged.
    for (const char *line : {"END", "WELCOME;hi", "00000001004name", ""})
        EXPECT_EQ(sshhandler_service_entry_for_log(line), line);
}

TEST(ServiceEntryForLog, TheManagementLineLogHidesThePassword) {
    testsupport::BackendWithLog backend(2);
    sshhandler_mgt_state = SSHHANDLER_MGT_SERVICELIST;
    const std::string entry = serviceEntry({{"name", "desk"},
                                            {"type", "vnc"},
                                            {"remote_ip", "127.0.0.1"},
                                            {"remote_port", "5900"},
                                            {"vnc_pass", "s3cret"}});
    sshhandler_mgt_channel_line(entry.c_str());
    sshhandler_mgt_channel_line("OTP:0123456789abcdef");
    // Restored before the checks, so a failing one cannot leave the list state behind.
    sshhandler_mgt_state = SSHHANDLER_MGT_GREETING;
    EXPECT_EQ(testsupport::BackendWithLog::count("s3cret"), 0u);
    EXPECT_EQ(testsupport::BackendWithLog::count("0123456789abcdef"), 0u);
    // Proves that the entry was logged at all, with its count of five parameters; otherwise the
    // zero counts above would also pass on an empty log.
    EXPECT_EQ(testsupport::BackendWithLog::count("received line on management channel: 00000005"), 1u);
    EXPECT_EQ(testsupport::BackendWithLog::count("OTP:(hidden)"), 1u);
}

} // namespace
