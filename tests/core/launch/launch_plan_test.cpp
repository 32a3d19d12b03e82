// Launch addresses, the launcher table, safe file names and argument lists.
#include "clients/core/files/safe_name.h"
#include "clients/core/launch/launch_address.h"
#include "clients/core/launch/launch_plan.h"
#include "tests/core/launch/test_helpers.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    std::string type;
    testsupport::ServiceParameters parameters;
    uint32_t port;
    std::string address;
};

void PrintTo(const AddressCase &c, std::ostream *os) {
    *os << c.address;
}

class VncAddress : public testing::TestWithParam<AddressCase> {};
class WebAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(VncAddress, Builds) {
    sshhandler_service *service = testService("viewer", GetParam().type, GetParam().parameters, GetParam().port);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(vncAddress(service), GetParam().address);
}

TEST_P(WebAddress, Builds) {
    sshhandler_service *service = testService("site", GetParam().type, GetParam().parameters, GetParam().port);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(webAddress(service), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Services, VncAddress,
    testing::Values(
        // a colon separates user and password: unchanged
        AddressCase{"vnc", {{"vnc_pass", "operator:s3cret"}}, 5900, "vnc://operator:s3cret@127.0.0.1:5900"},
        // no colon: an empty user name
        AddressCase{"VNC", {{"vnc_pass", "s3cret"}}, 5901, "vnc://:s3cret@127.0.0.1:5901"},
        AddressCase{"vnc", {{"vnc_pass", ""}}, 5902, "vnc://:@127.0.0.1:5902"},
        // no password: no user information at all
        AddressCase{"vnc", {}, 5903, "vnc://127.0.0.1:5903"},
        // characters that would end the user information early cannot move the address elsewhere
        AddressCase{"vnc",
                    {{"vnc_pass", "p@evil.example:1/#?% x"}},
                    5904,
                    "vnc://p%40evil.example:1%2F%23%3F%25%20x@127.0.0.1:5904"}));

INSTANTIATE_TEST_SUITE_P(
    Services, WebAddress,
    testing::Values(AddressCase{"https", {{"url", "/owa"}}, 443, "https://localhost:443/owa"},
                    AddressCase{"WEB", {}, 443, "http://localhost:443/"},
                    AddressCase{"WWW", {{"url", "/a?b=c"}}, 8080, "http://localhost:8080/a?b=c"},
                    // only the exact type "https" selects https
                    AddressCase{"HTTPS", {{"url", "/x"}}, 8443, "http://localhost:8443/x"},
                    // an address of its own is used unchanged; letter case matters
                    AddressCase{
                        "http", {{"url", "http://intranet.example/start"}}, 80, "http://intranet.example/start"},
                    AddressCase{"https", {{"url", "https://mail.example/"}}, 443, "https://mail.example/"},
                    AddressCase{"http", {{"url", "HTTP://x/"}}, 81, "http://localhost:81HTTP://x/"}));

TEST(LauncherTable, ChoosesByExactType) {
    const std::vector<std::pair<const char *, Launcher>> table{
        {"http", Launcher::Web},   {"https", Launcher::Web},   {"WEB", Launcher::Web},  {"WWW", Launcher::Web},
        {"rdp", Launcher::Rdp},    {"RDP", Launcher::Rdp},     {"ica", Launcher::Ica},  {"ICA", Launcher::Ica},
        {"vnc", Launcher::Vnc},    {"VNC", Launcher::Vnc},     {"Rdp", Launcher::None}, {"HTTP", Launcher::None},
        {"web", Launcher::None},   {"hidden", Launcher::None}, {"", Launcher::None},    {"rdp ", Launcher::None},
        {nullptr, Launcher::None},
    };
    for (const auto &[type, launcher] : table)
        EXPECT_EQ(launcherForType(type), launcher) << (type ? type : "(none)");
}

TEST(SafeFileName, KeepsNamesInsideTheFolder) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"desk", "desk"},
        {"My Desk (2) $(x);", "My Desk (2) $(x);"},
        {"Büro", "Büro"},
        {"a/b", "a_b"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"/", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"", "_"},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto &[name, safe] : table)
        EXPECT_EQ(safeFileName(name), safe) << name;
}

TEST(ServiceFilePath, NamesTheFileAfterTheService) {
    EXPECT_EQ(serviceFilePath("/opt/pelmora/Resources", "desk", "rdp"), "/opt/pelmora/Resources/desk.rdp");
    EXPECT_EQ(serviceFilePath("/r", "../x", "ica"), "/r/.._x.ica");
    EXPECT_EQ(serviceFilePath("/r", nullptr, "ica"), "/r/_.ica");
}

TEST(LaunchArgv, GivesTheFileOrAddressAsTheOnlyArgument) {
    EXPECT_EQ(clientProgramPath("/r", RDP_CLIENT),
              "/r/Remote Desktop Connection.app/Contents/MacOS/Remote Desktop Connection");
    EXPECT_EQ(clientProgramPath("/r", ICA_CLIENT), "/r/Citrix online plug-in.app/Contents/MacOS/Citrix online plug-in");
    EXPECT_EQ(clientArgv("/r/client", "/r/desk.rdp"), (Argv{"/r/client", "/r/desk.rdp"}));
    EXPECT_EQ(openArgv("vnc://127.0.0.1:5900"), (Argv{"xdg-open", "vnc://127.0.0.1:5900"}));
}

TEST(LaunchArgv, RefusesWhatWouldBeReadAsAnOption) {
    EXPECT_EQ(clientArgv("/r/client", "-e/r/desk.rdp"), std::nullopt);
    EXPECT_EQ(clientArgv("/r/client", ""), std::nullopt);
    EXPECT_EQ(openArgv("--help"), std::nullopt);
    EXPECT_EQ(openArgv(""), std::nullopt);
}

} // namespace
