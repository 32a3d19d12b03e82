// Loading configuration images into the settings record.
#include "clients/core/config/resconf.h"
#include "clients/core/user/credential_store.h"
#include "resconf_image.h"
#include "tests/support/memory_store.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace resconf_test;

namespace {

// Every field of a record, one per line, so a mismatch shows which field differs.
std::string describe(const resconf_settings_struct &r) {
    std::ostringstream out;
    auto text = [&](const char *name, const char *v) {
        out << name << "=" << (v ? "\"" + std::string(v) + "\"" : "null") << "\n";
    };
    auto num = [&](const char *name, unsigned v) { out << name << "=" << v << "\n"; };
    text("user", r.user);
    text("pass", r.pass);
    text("host", r.host);
    text("port", r.port);
    text("auth", r.auth);
    text("key", r.key);
    text("domain", r.domain);
    text("hash", r.hash);
    text("proxy_server", r.proxy_server);
    text("proxy_port", r.proxy_port);
    text("proxy_user", r.proxy_user);
    text("proxy_pass", r.proxy_pass);
    num("proxy_default_on", r.proxy_default_on);
    num("show_connect_wnd", r.show_connect_wnd);
    num("show_username_box", r.show_username_box);
    num("show_servername_box", r.show_servername_box);
    num("show_serverport_box", r.show_serverport_box);
    num("show_domain_box", r.show_domain_box);
    num("show_password_box", r.show_password_box);
    num("show_auth_radio", r.show_auth_radio);
    num("show_auth_data", r.show_auth_data);
    num("show_proxy_settings", r.show_proxy_settings);
    num("show_save_data_check", r.show_save_data_check);
    num("show_save_password_check", r.show_save_password_check);
    num("save_data", r.save_data);
    num("save_password", r.save_password);
    num("show_logo_bitmap", r.show_logo_bitmap);
    num("use_logo_transparency", r.use_logo_transparency);
    num("loglevel", r.loglevel);
    num("keepalive_interval", r.keepalive_interval);
    return out.str();
}

// The expected record: the defaults with the texts and numbers a case names.
struct Expected {
    std::map<std::string, std::string> texts = {}; // field -> value (fields not named stay null)
    std::function<void(resconf_settings_struct &)> numbers = nullptr;
    std::string describe() const {
        using R = resconf_settings_struct;
        static const std::map<std::string, char *R::*> members = {
            {"user", &R::user}, {"pass", &R::pass},     {"host", &R::host},
            {"port", &R::port}, {"domain", &R::domain}, {"proxy_pass", &R::proxy_pass}};
        R r;
        std::deque<std::string> keep; // holds the texts the record points at
        for (const auto &[name, value] : texts) {
            keep.push_back(value);
            r.*members.at(name) = keep.back().data();
        }
        if (numbers)
            numbers(r);
        return ::describe(r);
    }
};

class ResconfLoad : public ::testing::Test {
protected:
    void TearDown() override {
        resconf_free_record(resconf_settings);
        resconf_settings = nullptr;
        resconf_set_credential_store(nullptr);
    }
    static int loadPlain(const std::string &plain) {
        auto image = scrambled(plain);
        return resconf_load(image.data(), static_cast<uint32_t>(image.size()), nullptr);
    }
};

struct ImageCase {
    const char *what;
    std::string plain;
    Expected expected;
};

} // namespace

TEST_F(ResconfLoad, ImagesLoadToRecords) {
    const std::vector<ImageCase> cases = {
        {"empty image: every default", "", {}},
        {"text and flags",
         entry("user", 's', "alice") + entry("host", 's', "gw.example") + flagEntry("show_connect_wnd", 1),
         {{{"user", "alice"}, {"host", "gw.example"}}, [](auto &r) { r.show_connect_wnd = 1; }}},
        {"flag byte 2 is off", flagEntry("save_data", 2), {{}, [](auto &r) { r.save_data = 0; }}},
        {"flag byte 0 turns a default off",
         flagEntry("show_save_data_check", 0),
         {{}, [](auto &r) { r.show_save_data_check = 0; }}},
        {"flag with value length 5 consumes one byte",
         flagEntry("show_domain_box", 1, 5) + entry("port", 's', "22"),
         {{{"port", "22"}}, [](auto &r) { r.show_domain_box = 1; }}},
        {"loglevel 7 is 0", entry("loglevel", 's', "7"), {}},
        {"loglevel 12 is 1", entry("loglevel", 's', "12"), {{}, [](auto &r) { r.loglevel = 1; }}},
        {"loglevel 4", entry("loglevel", 's', "4"), {{}, [](auto &r) { r.loglevel = 4; }}},
        {"loglevel empty is 0", entry("loglevel", 's', ""), {}},
        {"keepalive interval in seconds",
         entry("keepalive_interval", 's', "30"),
         {{}, [](auto &r) { r.keepalive_interval = 30; }}},
        {"keepalive interval that is no number is 0", entry("keepalive_interval", 's', "3O"), {}},
        {"keepalive interval beyond 65535 is 0", entry("keepalive_interval", 's', "70000"), {}},
        {"keepalive interval as a flag is 0", flagEntry("keepalive_interval", 1), {}},
        {"name differing in case is ignored", entry("User", 's', "bob"), {}},
        {"unknown name is ignored", entry("colour", 's', "red") + entry("user", 's', "u"), {{{"user", "u"}}}},
        {"empty text is set, not null", entry("domain", 's', ""), {{{"domain", ""}}}},
        {"later value wins", entry("user", 's', "first") + entry("user", 's', "second"), {{{"user", "second"}}}},
        {"a shipped password is read", entry("pass", 's', "s3cret"), {{{"pass", "s3cret"}}}},
        {"binary flag reads little-endian",
         entry("proxy_default_on", 'l', std::string("\x01\x00", 2)),
         {{}, [](auto &r) { r.proxy_default_on = 1; }}},
        {"binary flag high byte",
         entry("show_proxy_settings", 'l', std::string("\x00\x01", 2)),
         {{}, [](auto &r) { r.show_proxy_settings = 256; }}},
        {"binary loglevel reads its first byte as a character",
         entry("loglevel", 'l', "3"),
         {{}, [](auto &r) { r.loglevel = 3; }}},
        {"binary flag longer than 8 bytes is passed over",
         entry("save_data", 'l', std::string(12, '\0')) + entry("show_connect_wnd", 'l', std::string(9, '\1')) +
             entry("user", 's', "u"),
         {{{"user", "u"}}}},
        {"binary flag of exactly 8 bytes is read",
         entry("show_connect_wnd", 'l', std::string("\1\0\0\0\0\0\0\0", 8)),
         {{}, [](auto &r) { r.show_connect_wnd = 1; }}},
        {"binary loglevel longer than 8 bytes is passed over",
         entry("loglevel", 's', "2") + entry("loglevel", 'l', "333333333"),
         {{}, [](auto &r) { r.loglevel = 2; }}},
        {"flag under a text name is ignored", flagEntry("host", 1), {}},
        {"text under a flag name is ignored", entry("save_data", 's', "0"), {}},
        {"unknown type skips its value",
         entry("user", 'x', "junkjunk") + entry("port", 's', "443"),
         {{{"port", "443"}}}},
        {"truncated value is dropped",
         entry("user", 's', "u") + entry("host", 's', "gateway").substr(0, 8),
         {{{"user", "u"}}}},
        {"truncated name is dropped",
         entry("user", 's', "u") + entry("hostname", 's', "x").substr(0, 5),
         {{{"user", "u"}}}},
        {"flag without its value byte is dropped", flagEntry("save_data", 0).substr(0, 12), {}},
        {"header cut short is dropped", entry("user", 's', "u") + std::string("\x04\x02", 2), {{{"user", "u"}}}},
        {"nothing after a truncated entry applies",
         std::string("\x04\xff", 2) + "suser" + entry("port", 's', "22"),
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(loadPlain(c.plain), 1);
        ASSERT_NE(resconf_settings, nullptr);
        EXPECT_EQ(describe(*resconf_settings), c.expected.describe());
    }
}

TEST_F(ResconfLoad, FirstByteRemovedDoesNotDecode) {
    auto image = scrambled(entry("user", 's', "alice") + entry("host", 's', "gw"));
    ASSERT_EQ(resconf_load(image.data() + 1, static_cast<uint32_t>(image.size() - 1), nullptr), 1);
    EXPECT_EQ(resconf_settings->user, nullptr);
    EXPECT_EQ(resconf_settings->host, nullptr);
}

TEST_F(ResconfLoad, ScramblingRestartsAtEveryPosition) {
    // The same plain text at two offsets scrambles to different bytes: the key runs on.
    std::string plain = "0123456789abcdefghijKLMNOPQRST";
    auto once = scrambled(plain);
    std::vector<unsigned char> ours(plain.begin(), plain.end());
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, ours.data(), ours.size());
    EXPECT_EQ(ours, once);
    resconf_scramble(resconf_key(), RESCONF_KEY_LENGTH, ours.data(), ours.size());
    EXPECT_EQ(std::string(ours.begin(), ours.end()), plain);

    auto shifted = scrambled("x" + plain.substr(0, 10));
    EXPECT_NE(std::vector<unsigned char>(shifted.begin() + 1, shifted.end()),
              std::vector<unsigned char>(once.begin(), once.begin() + 10));
}

TEST_F(ResconfLoad, MissingFileFailsAndKeepsTheRecord) {
    ASSERT_EQ(loadPlain(entry("user", 's', "kept")), 1);
    resconf_settings_struct *before = resconf_settings;
    std::string dir = testsupport::makeTempDir("resconf");
    EXPECT_EQ(resconf_load(nullptr, 0, (dir + "/resconf").c_str()), 0);
    EXPECT_EQ(resconf_settings, before);
    EXPECT_STREQ(resconf_settings->user, "kept");
    EXPECT_EQ(resconf_load(nullptr, 5, nullptr), 0);
    EXPECT_EQ(resconf_settings, before);
    std::filesystem::remove_all(dir);
}

TEST_F(ResconfLoad, ReadsTheFile) {
    std::string dir = testsupport::makeTempDir("resconf");
    auto image = scrambled(entry("host", 's', "from-file"));
    std::ofstream(dir + "/resconf", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    auto other = scrambled(entry("host", 's', "from-buffer"));
    ASSERT_EQ(resconf_load(other.data(), static_cast<uint32_t>(other.size()), (dir + "/resconf").c_str()), 1);
    EXPECT_STREQ(resconf_settings->host, "from-file");

    // Far larger than any configuration: refused rather than read into memory.
    std::ofstream(dir + "/huge", std::ios::binary) << "x";
    std::filesystem::resize_file(dir + "/huge", 64u << 20);
    EXPECT_EQ(resconf_load(nullptr, 0, (dir + "/huge").c_str()), 0);
    EXPECT_STREQ(resconf_settings->host, "from-file");

    // Not a file: a folder of that name is refused rather than read as an image.
    std::filesystem::create_directory(dir + "/folder");
    EXPECT_EQ(resconf_load(nullptr, 0, (dir + "/folder").c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(ResconfLoad, UnopenableFileFallsBackToTheBuffer) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any file";
    std::string dir = testsupport::makeTempDir("resconf");
    std::string path = dir + "/resconf";
    std::ofstream(path, std::ios::binary) << "x";
    chmod(path.c_str(), 0);
    auto image = scrambled(entry("host", 's', "from-buffer"));
    ASSERT_EQ(resconf_load(image.data(), static_cast<uint32_t>(image.size()), path.c_str()), 1);
    EXPECT_STREQ(resconf_settings->host, "from-buffer");
    EXPECT_EQ(resconf_load(nullptr, 0, path.c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(ResconfLoad, PasswordsComeFromTheStoreWhenTheFileHasNone) {
    testsupport::MemoryStore store;
    resconf_set_credential_store(&store);
    resconf_settings_struct key;
    key.user = const_cast<char *>("alice");
    key.host = const_cast<char *>("gw");
    key.port = const_cast<char *>("22");
    store.secrets[resconf_credential_key(key, "pass")] = "remembered";
    store.secrets[resconf_credential_key(key, "proxy_pass")] = "proxy-remembered";

    std::string base = entry("user", 's', "alice") + entry("host", 's', "gw") + entry("port", 's', "22");
    ASSERT_EQ(loadPlain(base), 1);
    EXPECT_STREQ(resconf_settings->pass, "remembered");
    EXPECT_STREQ(resconf_settings->proxy_pass, "proxy-remembered");

    ASSERT_EQ(loadPlain(base + entry("pass", 's', "shipped")), 1);
    EXPECT_STREQ(resconf_settings->pass, "shipped");

    // Another user of the same gateway sees none of them.
    ASSERT_EQ(loadPlain(entry("user", 's', "bob") + entry("host", 's', "gw") + entry("port", 's', "22")), 1);
    EXPECT_EQ(resconf_settings->pass, nullptr);
    EXPECT_EQ(resconf_settings->proxy_pass, nullptr);
}

TEST_F(ResconfLoad, SetEntryAppliesToTheGlobalRecord) {
    EXPECT_EQ(resconf_set_entry("user", 's', 3, "abc"), 1);
    ASSERT_NE(resconf_settings, nullptr);
    EXPECT_STREQ(resconf_settings->user, "abc");
    unsigned char on = 1;
    EXPECT_EQ(resconf_set_entry("show_auth_data", 'b', 1, &on), 1);
    EXPECT_EQ(resconf_settings->show_auth_data, 1);
    EXPECT_EQ(resconf_set_entry("nonsense", 's', 1, "x"), 1);
}
