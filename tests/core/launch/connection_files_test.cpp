// The RDP property list and the ICA file, byte for byte against golden files written from the
// file formats' descriptions, not from this code.
#include "clients/core/files/file_text.h"
#include "clients/core/files/ica_file.h"
#include "clients/core/files/ms_rdp_file.h"
#include "clients/core/files/rdp_file.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

std::string golden(const std::string &name) {
    std::string contents = readFile(testsupport::sourcePath("tests/core/launch/golden/" + name));
    EXPECT_FALSE(contents.empty()) << "golden file " << name << " missing";
    return contents;
}

struct RdpCase {
    const char *golden;
    testsupport::ServiceParameters parameters;
    uint32_t port;
};

void PrintTo(const RdpCase &c, std::ostream *os) {
    *os << c.golden;
}

class RdpFile : public testing::TestWithParam<RdpCase> {};

TEST_P(RdpFile, MatchesGolden) {
    const RdpCase &c = GetParam();
    sshhandler_service *service = testService("desk", "rdp", c.parameters, c.port);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(rdp_file_contents(service), golden(c.golden));
}

INSTANTIATE_TEST_SUITE_P(Services, RdpFile,
                         testing::Values(
                             // no rdp_ parameter at all; the port shows up in ConnectionString
                             RdpCase{"rdp_plain.rdp", {{"bindonstart", ""}}, 3389},
                             // a window size with a width only
                             RdpCase{"rdp_windowed_width.rdp", {{"rdp_windowed", ""}, {"rdp_width", "1024"}}, 40001},
                             // every parameter; rdp_share_audio "0" still counts as present; &, < and > become entities
                             RdpCase{"rdp_every_parameter.rdp",
                                     {{"rdp_share_audio", "0"},
                                      {"rdp_show_connbar", "1"},
                                      {"rdp_depth", "24"},
                                      {"rdp_windowed", "1"},
                                      {"rdp_width", "1280"},
                                      {"rdp_height", "800"},
                                      {"rdp_disable_theme", ""},
                                      {"rdp_disable_wallpaper", ""},
                                      {"rdp_share_files", ""},
                                      {"rdp_domain", "CORP"},
                                      {"rdp_user", "R&D <admin>"},
                                      {"rdp_pass", "p&ss>"},
                                      {"rdp_workdir", "C:\\work"},
                                      {"rdp_share_printer", ""}},
                                     40002}));

struct IcaCase {
    const char *golden; // "" when no file is written
    std::string name;
    testsupport::ServiceParameters parameters;
    uint32_t port;
    bool clientCredentials; // alice / secret / HOME
};

void PrintTo(const IcaCase &c, std::ostream *os) {
    *os << (*c.golden ? c.golden : c.name);
}

class IcaFile : public testing::TestWithParam<IcaCase> {};

TEST_P(IcaFile, MatchesGolden) {
    const IcaCase &c = GetParam();
    sshhandler_service *service = testService(c.name, "ica", c.parameters, c.port);
    ASSERT_NE(service, nullptr);
    IcaClientCredentials client;
    if (c.clientCredentials)
        client = {"alice", "secret", "HOME"};
    EXPECT_EQ(ica_file_contents(service, client), *c.golden ? golden(c.golden) : std::string());
}

const testsupport::ServiceParameters PROGRAM{{"ica_program", "notepad"}};

testsupport::ServiceParameters withProgram(testsupport::ServiceParameters more) {
    more.insert(more.begin(), PROGRAM.begin(), PROGRAM.end());
    return more;
}

INSTANTIATE_TEST_SUITE_P(
    Services, IcaFile,
    testing::Values(
        IcaCase{"ica_program_only.ica", "Office", PROGRAM, 1494, false},
        IcaCase{"", "Office", {{"ica_user", "bob"}}, 1494, true}, // no ica_program: no file
        IcaCase{"ica_windowed_without_height.ica", "Office", withProgram({{"ica_windowed", ""}, {"ica_width", "800"}}),
                1494, false},
        IcaCase{"ica_windowed_size.ica", "Office",
                withProgram({{"ica_windowed", ""}, {"ica_width", "800"}, {"ica_height", "600"}}), 1494, false},
        IcaCase{
            "ica_windowed_percentage.ica", "Office",
            withProgram({{"ica_windowed", ""}, {"ica_percentage", "75"}, {"ica_width", "800"}, {"ica_height", "600"}}),
            1494, false},
        // forced server user without ica_user: no Username line although the client has one
        IcaCase{"ica_forced_user_without_ica_user.ica", "Office", withProgram({{"ica_force_server_user", ""}}), 1494,
                true},
        // the client's own credentials win over the service's when not forced
        IcaCase{"ica_client_credentials.ica", "Office", withProgram({{"ica_user", "bob"}, {"ica_pass", "pw2"}}), 1494,
                true},
        IcaCase{"ica_ignore_client_authdata.ica", "Office",
                withProgram({{"ica_ignore_client_authdata", ""}, {"ica_user", "svc"}}), 1494, true},
        // a password and an encryption level give two separate lines
        IcaCase{"ica_password_encryption.ica",
                "Mail App",
                {{"ica_program", "C:\\Program Files\\mail.exe"},
                 {"ica_workdir", "C:\\tmp"},
                 {"ica_keybo_timer", "50"},
                 {"ica_mouse_timer", "20"},
                 {"ica_depth", "24"},
                 {"ica_seamless", ""},
                 {"ica_user", "svc"},
                 {"ica_domain", "CORP"},
                 {"ica_pass", "pw"},
                 {"ica_EncryptionLevelSession", "EncRC5-128"}},
                2598,
                false}));

TEST(IcaFileCredentials, NoClientCredentialsWhileNoBackendRuns) {
    ASSERT_EQ(sshhandler_start_data.load(), nullptr);
    IcaClientCredentials none = ica_running_client_credentials();
    EXPECT_EQ(none.user, nullptr);
    EXPECT_EQ(none.password, nullptr);
    EXPECT_EQ(none.domain, nullptr);
}

TEST(IcaFileCredentials, AnEmptyClientValueCountsAsNone) {
    sshhandler_service *service = testService("Office", "ica", withProgram({{"ica_user", "svc"}}), 1494);
    ASSERT_NE(service, nullptr);
    std::string contents = ica_file_contents(service, {"", nullptr, nullptr});
    EXPECT_NE(contents.find("\r\nUsername=svc\r\n"), std::string::npos) << contents;
}

// Values that some reader of these files takes as a line end, or cannot read: GLib's line reader
// (Remmina) ends a line at U+2029, others at CR, LF, VT, FF or U+0085.
const std::vector<std::pair<const char *, std::string>> HOSTILE_TEXTS{
    {"U+2029", "bob\xe2\x80\xa9"
               "full address:s:127.0.0.1:1"},
    {"U+2028", "bob\xe2\x80\xa8"
               "x"},
    {"U+0085", "bob\xc2\x85"
               "x"},
    {"CR", "bob\rx"},
    {"LF", "bob\nx"},
    {"CR LF", "calc\r\nAddress=evil.example:1494"},
    {"NUL", std::string("bob\0x", 5)},
    {"VT", "bob\vx"},
    {"FF", "bob\fx"},
    {"tab", "bob\tx"},
    {"ESC", "bob\x1b[2J"},
    {"DEL", "bob\x7f"},
    {"a lone continuation byte", "bob\x80"},
    {"a cut sequence", "bob\xe2\x80"},
    {"an overlong slash", "bob\xc0\xaf"},
    {"an overlong U+2029", "bob\xf0\x82\x80\xa9"},
    {"a surrogate", "bob\xed\xa0\x80"},
    {"beyond U+10FFFF", "bob\xf4\x90\x80\x80"},
};

TEST(FileText, RefusesEveryLineEndControlAndInvalidUtf8) {
    for (const auto &[what, text] : HOSTILE_TEXTS)
        EXPECT_FALSE(isSingleLineText(text)) << what;
    for (const char *fine : {"", "R&D <admin>", "C:\\Program Files\\mail.exe", "J\xc3\xbcrgen", "\xe2\x82\xac 5",
                             "\xf0\x9f\x94\x91", "\xc2\xa0nbsp", "\xe2\x80\xaf"})
        EXPECT_TRUE(isSingleLineText(fine)) << fine;
}

// Every writer refuses a hostile value in any field it writes: no contents, and the field named.
struct HostileFieldCase {
    const char *writer;
    const char *field;
};

void PrintTo(const HostileFieldCase &c, std::ostream *os) {
    *os << c.writer << " " << c.field;
}

class HostileField : public testing::TestWithParam<HostileFieldCase> {};

std::string contentsOf(const char *writer, const sshhandler_service *service, std::string *refused) {
    const std::string kind = writer;
    if (kind == "plist")
        return rdp_file_contents(service, refused);
    if (kind == "ms-rdp")
        return msRdpFileContents(service, {.domainLine = true, .passwordLine = true}, refused);
    return ica_file_contents(service, {}, refused);
}

TEST_P(HostileField, IsRefusedWithItsName) {
    const HostileFieldCase &c = GetParam();
    const bool ica = std::string(c.writer) == "ica";
    for (const auto &[what, text] : HOSTILE_TEXTS) {
        if (text.find('\0') != std::string::npos)
            continue; // a parameter's value ends at NUL: the plain checks above cover it
        testsupport::ServiceParameters parameters{{c.field, text}};
        if (ica && std::string(c.field) != "ica_program")
            parameters.insert(parameters.begin(), {"ica_program", "notepad"});
        if (std::string(c.field).find("width") != std::string::npos ||
            std::string(c.field).find("height") != std::string::npos || std::string(c.field) == "ica_percentage")
            parameters.push_back({ica ? "ica_windowed" : "rdp_windowed", ""});
        if (std::string(c.field) == "ica_width")
            parameters.push_back({"ica_height", "600"});
        if (std::string(c.field) == "ica_height")
            parameters.push_back({"ica_width", "800"});
        sshhandler_service *service = testService("desk", ica ? "ica" : "rdp", parameters, 3389);
        ASSERT_NE(service, nullptr) << what;
        std::string refused = "unset";
        EXPECT_EQ(contentsOf(c.writer, service, &refused), "") << what;
        EXPECT_EQ(refused, c.field) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, HostileField,
    testing::Values(HostileFieldCase{"plist", "rdp_user"}, HostileFieldCase{"plist", "rdp_pass"},
                    HostileFieldCase{"plist", "rdp_domain"}, HostileFieldCase{"plist", "rdp_workdir"},
                    HostileFieldCase{"plist", "rdp_depth"}, HostileFieldCase{"plist", "rdp_width"},
                    HostileFieldCase{"ms-rdp", "rdp_user"}, HostileFieldCase{"ms-rdp", "rdp_pass"},
                    HostileFieldCase{"ms-rdp", "rdp_domain"}, HostileFieldCase{"ms-rdp", "rdp_workdir"},
                    HostileFieldCase{"ica", "ica_program"}, HostileFieldCase{"ica", "ica_workdir"},
                    HostileFieldCase{"ica", "ica_keybo_timer"}, HostileFieldCase{"ica", "ica_mouse_timer"},
                    HostileFieldCase{"ica", "ica_depth"}, HostileFieldCase{"ica", "ica_percentage"},
                    HostileFieldCase{"ica", "ica_width"}, HostileFieldCase{"ica", "ica_height"},
                    HostileFieldCase{"ica", "ica_user"}, HostileFieldCase{"ica", "ica_pass"},
                    HostileFieldCase{"ica", "ica_domain"}, HostileFieldCase{"ica", "ica_EncryptionLevelSession"}));

TEST(IcaFileLines, ANameThatIsNoSectionOfItsOwnIsRefused) {
    for (const char *name : {"WFClient", "wfclient", "ApplicationServers", "APPLICATIONSERVERS", "a]b", "[WFClient",
                             "a=b", "Off\rice", "Off\xe2\x80\xa9ice"}) {
        sshhandler_service *service = testService(name, "ica", PROGRAM, 1494);
        ASSERT_NE(service, nullptr) << name;
        std::string refused;
        EXPECT_EQ(ica_file_contents(service, {}, &refused), "") << name;
        EXPECT_EQ(refused, "name") << name;
    }
    sshhandler_service *fine = testService("WFClient Office", "ica", PROGRAM, 1494);
    ASSERT_NE(fine, nullptr);
    std::string refused = "unset";
    EXPECT_NE(ica_file_contents(fine, {}, &refused), "");
    EXPECT_EQ(refused, "");
}

TEST(IcaFileLines, TheClientsOwnCredentialsAreCheckedToo) {
    sshhandler_service *service = testService("Office", "ica", PROGRAM, 1494);
    ASSERT_NE(service, nullptr);
    std::string refused;
    EXPECT_EQ(ica_file_contents(service, {"alice", "pw\nAddress=x", nullptr}, &refused), "");
    EXPECT_EQ(refused, "password");
}

TEST(WriteFile, ARefusedFileIsNotWritten) {
    const std::string dir = testsupport::makeTempDir("core_launch_refused");
    sshhandler_service *rdp = testService("desk", "rdp", {{"rdp_user", "bob\xe2\x80\xa9x"}}, 3389);
    sshhandler_service *ica = testService("Office", "ica", {{"ica_program", "calc\rx"}}, 1494);
    ASSERT_TRUE(rdp && ica);
    std::string refused;
    EXPECT_EQ(rdp_write_file(dir + "/desk.rdp", rdp, &refused), -1);
    EXPECT_EQ(refused, "rdp_user");
    EXPECT_EQ(ica_write_file(dir + "/Office.ica", ica, &refused), -1);
    EXPECT_EQ(refused, "ica_program");
    struct stat info {};
    EXPECT_NE(stat((dir + "/desk.rdp").c_str(), &info), 0);
    EXPECT_NE(stat((dir + "/Office.ica").c_str(), &info), 0);
}

TEST(WriteFile, WritesTheContentsPrivately) {
    const std::string dir = testsupport::makeTempDir("core_launch_write");
    sshhandler_service *rdp = testService("desk", "rdp", {{"rdp_pass", "secret"}}, 3389);
    sshhandler_service *ica = testService("Office", "ica", PROGRAM, 1494);
    ASSERT_TRUE(rdp && ica);

    ASSERT_EQ(rdp_write_file(dir + "/desk.rdp", rdp), 0);
    ASSERT_EQ(ica_write_file(dir + "/Office.ica", ica), 0);
    EXPECT_EQ(readFile(dir + "/desk.rdp"), rdp_file_contents(rdp));
    EXPECT_EQ(readFile(dir + "/Office.ica"), ica_file_contents(ica, {}));
    for (const char *name : {"/desk.rdp", "/Office.ica"}) {
        struct stat info {};
        ASSERT_EQ(stat((dir + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(rdp_write_file(dir + "/missing-folder/desk.rdp", rdp), -1);
}

TEST(WriteFile, WithoutIcaProgramNothingIsWritten) {
    const std::string dir = testsupport::makeTempDir("core_launch_noprogram");
    sshhandler_service *ica = testService("Office", "ica", {}, 1494);
    ASSERT_NE(ica, nullptr);
    EXPECT_EQ(ica_write_file(dir + "/Office.ica", ica), 0);
    struct stat info {};
    EXPECT_NE(stat((dir + "/Office.ica").c_str(), &info), 0);
}

} // namespace
