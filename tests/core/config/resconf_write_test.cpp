// Serializing the settings record and writing the file.
#include "clients/core/config/resconf.h"
#include "resconf_image.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <utility>

using namespace resconf_test;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // "name/type" -> value

// Decodes an image by hand: no code under test involved.
Entries decodeByHand(const std::vector<unsigned char> &image) {
    std::string plain = unscrambled(image);
    Entries out;
    size_t pos = 0;
    while (pos + 3 <= plain.size()) {
        size_t n = static_cast<unsigned char>(plain[pos]);
        size_t v = static_cast<unsigned char>(plain[pos + 1]);
        char type = plain[pos + 2];
        out.emplace_back(plain.substr(pos + 3, n) + "/" + type, plain.substr(pos + 3 + n, v));
        pos += 3 + n + v;
    }
    EXPECT_EQ(pos, plain.size()) << "the image ends inside an entry";
    return out;
}

class ResconfWrite : public ::testing::Test {
protected:
    void SetUp() override { resconf_settings = resconf_new_record(); }
    void TearDown() override {
        resconf_free_record(resconf_settings);
        resconf_settings = nullptr;
    }
    static void set(char *resconf_settings_struct::*field, const char *value) {
        resconf_replace_text(resconf_settings->*field, value);
    }
};

} // namespace

TEST_F(ResconfWrite, WritesEntriesInTheFileOrder) {
    using R = resconf_settings_struct;
    set(&R::user, "alice");
    set(&R::pass, "never-written");
    set(&R::host, "gw.example");
    set(&R::port, "2222");
    set(&R::domain, "");
    set(&R::auth, "kormila");
    set(&R::hash, "aa:bb");
    set(&R::proxy_user, "pu");
    set(&R::proxy_pass, "never-either");
    resconf_settings->show_connect_wnd = 1;
    resconf_settings->show_password_box = 2; // only exactly 1 is written as on
    resconf_settings->save_data = 0;
    resconf_settings->show_logo_bitmap = 1;
    resconf_settings->loglevel = 3;

    std::vector<unsigned char> image;
    ASSERT_EQ(resconf_serialize(image), 0);
    const std::string on(1, '\1'), off(1, '\0');
    const Entries expected = {
        {"user/s", "alice"},
        {"host/s", "gw.example"},
        {"port/s", "2222"},
        {"auth/s", "kormila"},
        {"hash/s", "aa:bb"},
        {"proxy_user/s", "pu"},
        {"proxy_default_on/b", off},
        {"show_connect_wnd/b", on},
        {"show_username_box/b", off},
        {"show_domain_box/b", off},
        {"show_password_box/b", off},
        {"show_servername_box/b", off},
        {"show_serverport_box/b", off},
        {"show_auth_radio/b", off},
        {"show_auth_data/b", off},
        {"show_proxy_settings/b", off},
        {"show_save_data_check/b", on},
        {"save_data/b", off},
        {"show_save_password_check/b", off},
        {"save_password/b", off},
        {"show_logo_bitmap/b", on},
        {"use_logo_transparency/b", off},
        {"loglevel/s", "3"},
    };
    EXPECT_EQ(decodeByHand(image), expected);
}

TEST_F(ResconfWrite, RoundTripKeepsTheRecordButPasswordsAndEmptyTexts) {
    using R = resconf_settings_struct;
    const std::vector<std::pair<char * R::*, const char *>> texts = {
        {&R::user, "u"},          {&R::host, "h"},       {&R::port, "1"},  {&R::auth, "key"},
        {&R::key, "k"},           {&R::domain, "d"},     {&R::hash, "ha"}, {&R::proxy_server, "ps"},
        {&R::proxy_port, "3128"}, {&R::proxy_user, "pu"}};
    for (auto [field, value] : texts)
        set(field, value);
    set(&R::pass, "p");
    set(&R::proxy_pass, "pp");
    set(&R::hash, ""); // empty texts come back as null
    const std::vector<uint16_t R::*> flags = {
        &R::proxy_default_on,    &R::show_connect_wnd,    &R::show_username_box,    &R::show_servername_box,
        &R::show_serverport_box, &R::show_domain_box,     &R::show_password_box,    &R::show_auth_radio,
        &R::show_auth_data,      &R::show_proxy_settings, &R::show_save_data_check, &R::show_save_password_check,
        &R::save_data,           &R::save_password,       &R::show_logo_bitmap,     &R::use_logo_transparency};
    // Alternate on and off, so that a swapped pair of flags shows.
    for (size_t i = 0; i < flags.size(); ++i)
        resconf_settings->*flags[i] = i % 2 ? 0 : 1;
    resconf_settings->loglevel = 4;

    std::vector<unsigned char> image;
    ASSERT_EQ(resconf_serialize(image), 0);
    ASSERT_EQ(resconf_load(image.data(), static_cast<uint32_t>(image.size()), nullptr), 1);
    for (auto [field, value] : texts) {
        if (field == &R::hash)
            EXPECT_EQ(resconf_settings->*field, nullptr);
        else
            EXPECT_STREQ(resconf_settings->*field, value);
    }
    EXPECT_EQ(resconf_settings->pass, nullptr);
    EXPECT_EQ(resconf_settings->proxy_pass, nullptr);
    for (size_t i = 0; i < flags.size(); ++i)
        EXPECT_EQ(resconf_settings->*flags[i], i % 2 ? 0 : 1) << "flag " << i;
    EXPECT_EQ(resconf_settings->loglevel, 4u);
}

TEST_F(ResconfWrite, RefusesTextsLongerThan255Bytes) {
    using R = resconf_settings_struct;
    set(&R::host, std::string(255, 'h').c_str());
    std::vector<unsigned char> image;
    ASSERT_EQ(resconf_serialize(image), 0);
    set(&R::host, std::string(256, 'h').c_str());
    std::string error;
    std::vector<unsigned char> untouched = {42};
    EXPECT_EQ(resconf_serialize(untouched, &error), -1);
    EXPECT_NE(error.find("host"), std::string::npos) << error;
    EXPECT_NE(error.find("255"), std::string::npos) << error;
    EXPECT_EQ(untouched, std::vector<unsigned char>{42});
}

TEST_F(ResconfWrite, FileIsReplacedPrivatelyAndNeverThroughALink) {
    std::string dir = testsupport::makeTempDir("resconf");
    std::string path = dir + "/resconf";
    std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, path);

    std::vector<unsigned char> image = {1, 2, 3, 4};
    std::string error;
    ASSERT_EQ(resconf_write_file(path, image, &error), 0) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\1\2\3\4"));
    std::ifstream v(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "keep me");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(resconf_write_file(dir + "/no/such/folder/resconf", image, &error), -1);
    EXPECT_FALSE(error.empty());
    // No temporary file stays behind.
    size_t files = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 2u);
    std::filesystem::remove_all(dir);
}
