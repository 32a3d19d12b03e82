// resconf-tool: what an administrator types, and what the client then reads.
#include "tools/resconf-tool/resconf_tool.h"

#include "clients/core/resconf.h"
#include "tests/core_resconf/resconf_image.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

using namespace resconf_test;

namespace {

struct Result {
    int status;
    std::string out, err;
};

class ResconfTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::makeTempDir("resconf-tool");
        file = dir + "/resconf";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        resconf_free_record(resconf_settings);
        resconf_settings = nullptr;
    }
    Result tool(std::vector<std::string> args) {
        for (auto &a : args)
            if (a == "FILE")
                a = file;
        std::ostringstream out, err;
        int status = resconf_tool::run(args, out, err);
        return {status, out.str(), err.str()};
    }
    void writePlain(const std::string &plain) {
        auto image = scrambled(plain);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::string plainOfFile() {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return unscrambled(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    std::string dir, file;
};

} // namespace

TEST_F(ResconfTool, NewWritesTheTypesTheClientReads) {
    auto r = tool({"new", "FILE", "host=gw.example", "port=2222", "show_connect_wnd=on", "save_data=0", "loglevel=3",
                   "host=gw2.example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plainOfFile(), entry("host", 's', "gw2.example") + entry("port", 's', "2222") +
                                 flagEntry("show_connect_wnd", 1) + flagEntry("save_data", 0) +
                                 entry("loglevel", 's', "3"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // shipped files are read by every user

    ASSERT_EQ(resconf_load(nullptr, 0, file.c_str()), 1);
    EXPECT_STREQ(resconf_settings->host, "gw2.example");
    EXPECT_EQ(resconf_settings->show_connect_wnd, 1);
    EXPECT_EQ(resconf_settings->save_data, 0);
    EXPECT_EQ(resconf_settings->loglevel, 3u);
}

TEST_F(ResconfTool, SetChangesInPlaceAndKeepsWhatItDoesNotKnow) {
    writePlain(entry("user", 's', "old") + entry("future_option", 's', "x") + entry("user", 's', "older") +
               entry("odd", 'q', "zz"));
    auto r = tool({"set", "FILE", "user=new", "show_domain_box=true"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plainOfFile(), entry("user", 's', "new") + entry("future_option", 's', "x") + entry("odd", 'q', "zz") +
                                 flagEntry("show_domain_box", 1));
}

TEST_F(ResconfTool, BadInputIsAClearErrorAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{}, "no command"},
        {{"frobnicate", "FILE"}, "unknown command"},
        {{"new", "FILE"}, "NAME=VALUE"},
        {{"new", "FILE", "colour=red"}, "unknown name \"colour\""},
        {{"new", "FILE", "User=alice"}, "unknown name \"User\""},
        {{"new", "FILE", "save_data=maybe"}, "bad flag value \"maybe\""},
        {{"new", "FILE", "hostgw"}, "not NAME=VALUE"},
        {{"new", "FILE", "loglevel=7"}, "loglevel must be 0 to 4"},
        {{"new", "FILE", "host=" + std::string(256, 'h')}, "longer than 255 bytes"},
        {{"new", "FILE", "pass=secret"}, "needs --allow-password"},
        {{"new", "FILE", "proxy_pass=secret"}, "scrambling is not encryption"},
        {{"new", "--json", "FILE", "host=h"}, "unknown option --json"},
        {{"show", "FILE"}, "no such file"},
        {{"set", "FILE", "host=h"}, "no such file"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a.substr(0, 20) + " ";
        SCOPED_TRACE(shown);
        auto r = tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(ResconfTool, PasswordsNeedTheOptionAndAWarning) {
    auto r = tool({"new", "--allow-password", "FILE", "user=u", "pass=s3cret"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not encryption"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto masked = tool({"show", "FILE"});
    ASSERT_EQ(masked.status, 0);
    EXPECT_EQ(masked.out.find("s3cret"), std::string::npos) << masked.out;
    EXPECT_NE(masked.out.find("********"), std::string::npos) << masked.out;
    auto shown = tool({"show", "--show-secrets", "FILE"});
    EXPECT_NE(shown.out.find("\"s3cret\""), std::string::npos) << shown.out;

    EXPECT_EQ(tool({"new", "FILE", "user=x"}).status, 2) << "new never replaces a file";
}

TEST_F(ResconfTool, ShowListsEveryEntryForPeopleAndScripts) {
    writePlain(entry("host", 's', "gw\x1b[31m") + flagEntry("save_data", 2) + entry("proxy_pass", 's', "pp") +
               entry("colour", 's', "red") + entry("show_auth_data", 'l', std::string("\x01\x00", 2)) +
               std::string("\x04\x09suse", 6));
    auto text = tool({"show", "FILE"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("host"), std::string::npos);
    EXPECT_NE(text.out.find("\"gw\\x1b[31m\""), std::string::npos) << "control bytes are escaped: " << text.out;
    EXPECT_NE(text.out.find("off (byte 02)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("unknown name, ignored"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0x0100"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("ends inside an entry"), std::string::npos) << text.err;

    auto json = tool({"show", "--json", "FILE"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["truncated"], true);
    ASSERT_EQ(doc["entries"].size(), 5u);
    EXPECT_EQ(doc["entries"][0]["value"], "gw\x1b[31m");
    EXPECT_EQ(doc["entries"][1]["value"], false);
    EXPECT_EQ(doc["entries"][2]["masked"], true);
    EXPECT_TRUE(doc["entries"][2]["value"].is_null());
    EXPECT_EQ(doc["entries"][3]["note"], "unknown name, ignored");
    EXPECT_EQ(doc["entries"][4]["value_hex"], "0100");

    EXPECT_EQ(tool({"set", "FILE", "host=h"}).status, 2) << "a damaged file is not rewritten";
}

TEST_F(ResconfTool, ProgramExitStatus) {
    testsupport::ChildProcess ok;
    ASSERT_TRUE(ok.start({testsupport::builtProgram("resconf-tool"), "new", file, "host=gw"}));
    EXPECT_EQ(ok.wait(std::chrono::seconds(30)), 0);
    testsupport::ChildProcess bad;
    ASSERT_TRUE(bad.start({testsupport::builtProgram("resconf-tool"), "set", file, "hots=gw"}));
    EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 2);
}
