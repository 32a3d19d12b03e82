// The user's saved settings over the administrator's resconf: only what the connect window lets
// the user change comes from the user's file.
#include "clients/core/config/resconf.h"
#include "clients/core/config/user_settings.h"
#include "clients/core/user/credentials.h"
#include "resconf_image.h"
#include "tests/support/memory_store.h"
#include "tests/support/paths.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace resconf_test;

namespace {

std::string on(const std::string &flag) {
    return flagEntry(flag, 1);
}
std::string off(const std::string &flag) {
    return flagEntry(flag, 0);
}

std::string text(const char *value) {
    return value ? value : "(null)";
}

class UserSettings : public testing::Test {
protected:
    std::string dir = testsupport::makeTempDir("user_settings");
    std::string adminPath = dir + "/admin-resconf";
    std::string userPath = dir + "/user-resconf";

    void TearDown() override {
        resconf_free_record(resconf_settings);
        resconf_settings = nullptr;
        resconf_set_credential_store(nullptr);
        std::filesystem::remove_all(dir);
    }
    static void writePlain(const std::string &path, const std::string &plain) {
        auto image = scrambled(plain);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
};

// The administrator shows the user name and server rows, the proxy rows and the "save data" box;
// the user's file holds other values for everything.
const std::string adminFile = entry("user", 's', "admin-user") + entry("host", 's', "gw.example") +
                              entry("port", 's', "22") + entry("domain", 's', "ADMIN") + entry("hash", 's', "aa:bb") +
                              entry("auth", 's', "kormila") + entry("proxy_server", 's', "proxy.admin") +
                              entry("proxy_user", 's', "admin-proxy") + on("show_connect_wnd") +
                              on("show_username_box") + on("show_servername_box") + on("show_proxy_settings") +
                              on("show_save_data_check") + entry("loglevel", 's', "2");

const std::string userFile = entry("user", 's', "bob") + entry("host", 's', "gw2.example") +
                             entry("port", 's', "2222") + entry("domain", 's', "USER") + entry("hash", 's', "cc:dd") +
                             entry("auth", 's', "pwd") + entry("proxy_server", 's', "proxy.user") +
                             entry("pass", 's', "planted") + off("show_connect_wnd") + on("show_domain_box") +
                             off("save_data") + on("save_password") + entry("loglevel", 's', "4");

TEST_F(UserSettings, OnlyTheRowsShownAndTheBoxesShownComeFromTheUser) {
    writePlain(adminPath, adminFile);
    writePlain(userPath, userFile);
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), userPath.c_str()), 1);
    const resconf_settings_struct &s = *resconf_settings;
    struct Field {
        const char *name;
        const char *value;
        const char *expected;
    } texts[] = {
        {"user (row shown)", s.user, "bob"},
        {"host (row shown)", s.host, "gw2.example"},
        {"port (row not shown)", s.port, "22"},
        {"domain (row not shown)", s.domain, "ADMIN"},
        {"hash (no row)", s.hash, "aa:bb"},
        {"auth (row not shown)", s.auth, "kormila"},
        {"proxy_server (proxy rows shown)", s.proxy_server, "proxy.user"},
        // Shown, but not in the user's file (saved empty, or added by the administrator later).
        {"proxy_user (shown, not in the user's file)", s.proxy_user, "admin-proxy"},
        {"pass (never from a file of the user's)", s.pass, nullptr},
    };
    for (const auto &f : texts)
        EXPECT_EQ(text(f.value), text(f.expected)) << f.name;
    EXPECT_EQ(s.show_connect_wnd, 1);
    EXPECT_EQ(s.show_domain_box, 0);
    EXPECT_EQ(s.save_data, 0) << "its box is shown";
    EXPECT_EQ(s.save_password, 0) << "its box is not shown";
    EXPECT_EQ(s.loglevel, 2u);
}

// A user saved the data before the administrator added a proxy: the user's file holds the user
// name only, and the administrator's later proxy shows up all the same.
TEST_F(UserSettings, AProxyTheAdministratorAddsLaterReachesAUserWhoSavedBefore) {
    writePlain(adminPath, adminFile + entry("proxy_port", 's', "3128") + on("proxy_default_on"));
    writePlain(userPath, entry("user", 's', "bob") + on("save_data") + off("proxy_default_on"));
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), userPath.c_str()), 1);
    EXPECT_EQ(text(resconf_settings->user), "bob");
    EXPECT_EQ(text(resconf_settings->proxy_server), "proxy.admin");
    EXPECT_EQ(text(resconf_settings->proxy_port), "3128");
    EXPECT_EQ(text(resconf_settings->proxy_user), "admin-proxy");
    EXPECT_EQ(resconf_settings->proxy_default_on, 1);
}

// Without the connect window no row is shown, so the user's file changes nothing, not even the
// gateway's host and port whose rows the administrator marks as shown.
TEST_F(UserSettings, WithoutTheConnectWindowTheUsersFileChangesNothing) {
    std::string admin = adminFile + on("show_serverport_box") + off("show_connect_wnd");
    writePlain(adminPath, admin);
    writePlain(userPath, userFile);
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), userPath.c_str()), 1);
    const resconf_settings_struct &s = *resconf_settings;
    EXPECT_EQ(text(s.user), "admin-user");
    EXPECT_EQ(text(s.host), "gw.example");
    EXPECT_EQ(text(s.port), "22");
    EXPECT_EQ(text(s.proxy_server), "proxy.admin");
    EXPECT_EQ(s.save_data, 1);
}

TEST_F(UserSettings, SavePasswordComesFromTheUserOnlyWhenItsBoxIsShown) {
    writePlain(adminPath, adminFile + on("show_save_password_check"));
    writePlain(userPath, userFile);
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), userPath.c_str()), 1);
    EXPECT_EQ(resconf_settings->save_password, 1);
}

TEST_F(UserSettings, WithoutAUsableUserFileTheAdministratorsFileHoldsAlone) {
    writePlain(adminPath, adminFile);
    for (const std::string &user : {std::string(), dir + "/missing", dir}) {
        ASSERT_EQ(resconf_load_layered(adminPath.c_str(), user.c_str()), 1) << user;
        EXPECT_EQ(text(resconf_settings->user), "admin-user") << user;
        EXPECT_EQ(text(resconf_settings->proxy_user), "admin-proxy") << user;
    }
}

TEST_F(UserSettings, AMissingAdministratorsFileFailsAndKeepsTheRecord) {
    writePlain(userPath, userFile);
    writePlain(adminPath, adminFile);
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), nullptr), 1);
    resconf_settings_struct *before = resconf_settings;
    EXPECT_EQ(resconf_load_layered((dir + "/missing").c_str(), userPath.c_str()), 0);
    EXPECT_EQ(resconf_settings, before);
}

TEST_F(UserSettings, RememberedPasswordsAreThoseOfTheUserAndGatewayTheUserSaved) {
    testsupport::MemoryStore store;
    resconf_set_credential_store(&store);
    resconf_settings_struct key;
    key.user = const_cast<char *>("bob");
    key.host = const_cast<char *>("gw2.example");
    key.port = const_cast<char *>("22");
    store.secrets[resconf_credential_key(key, "pass")] = "bobs password";
    writePlain(adminPath, adminFile);
    writePlain(userPath, userFile);
    ASSERT_EQ(resconf_load_layered(adminPath.c_str(), userPath.c_str()), 1);
    EXPECT_EQ(text(resconf_settings->pass), "bobs password");
}

} // namespace
