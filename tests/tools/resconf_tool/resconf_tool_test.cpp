// resconf-tool: what an administrator types, and what the client then reads.
#include "tools/resconf-tool/resconf_tool.h"

#include "clients/core/config/resconf.h"
#include "tests/core/config/resconf_image.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/tools/resconf_tool/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace resconf_test;

namespace {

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
    ToolResult tool(const std::vector<std::string> &args) { return runTool(args, file); }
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
        {{"new", "FILE", "loglevel=7"}, "loglevel \"7\" must be 0 to 4"},
        {{"new", "FILE", "host=" + std::string(256, 'h')}, "longer than 255 bytes"},
        {{"new", "FILE", "pass=secret"}, "needs --allow-password"},
        {{"new", "FILE", "proxy_pass=secret"}, "scrambling is not encryption"},
        {{"new", "--json", "FILE", "host=h"}, "unknown option --json"},
        {{"set", "FILE", "host=h"}, "no such file"},
        {{"--frob"}, "unknown option --frob"},
        {{"show", "-x", "FILE"}, "unknown option -x for show"},
        {{"show", "FILE", "FILE"}, "show takes one FILE"},
        {{"check"}, "no FILE given"},
        {{"pin", "FILE", "--timeout"}, "option --timeout needs a value"},
        {{"pin", "--timeout", "0", "FILE"}, "--timeout must be a number of seconds from 1 to 600"},
        {{"pin", "--port", "22x", "FILE"}, "--port must be a number from 1 to 65535"},
        {{"pin", "--host", "gw example", "FILE"}, "--host contains a blank"},
        {{"check", "--write", "FILE"}, "unknown option --write for check"},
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
               entry("odd", 'q', "zz"));
    auto text = tool({"show", "FILE"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("host"), std::string::npos);
    EXPECT_NE(text.out.find("\"gw\\x1b[31m\""), std::string::npos) << "control bytes are escaped: " << text.out;
    EXPECT_NE(text.out.find("off (byte 02)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("unknown name, ignored"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0x0100"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("unknown type, ignored"), std::string::npos) << text.out;
    EXPECT_EQ(text.err, "");

    auto json = tool({"show", "--json", "FILE"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["truncated"], false);
    ASSERT_EQ(doc["entries"].size(), 6u);
    EXPECT_EQ(doc["entries"][0]["value"], "gw\x1b[31m");
    EXPECT_EQ(doc["entries"][1]["value"], false);
    EXPECT_EQ(doc["entries"][2]["masked"], true);
    EXPECT_TRUE(doc["entries"][2]["value"].is_null());
    EXPECT_EQ(doc["entries"][3]["note"], "unknown name, ignored");
    EXPECT_EQ(doc["entries"][4]["value_hex"], "0100");
}

TEST_F(ResconfTool, ShowOfAFileThatDoesNotLoadSaysWhereLoadingStopped) {
    struct Case {
        const char *label;
        std::string plain;
        const char *where;
    };
    const std::string host = entry("host", 's', "gw"); // 9 bytes
    const std::vector<Case> cases = {
        {"value cut short", host + entry("user", 's', "alice").substr(0, 9),
         "loading stopped at byte 9 of 18, in entry 2: its header (name length 4, value length 5) needs 12 bytes, "
         "9 are left"},
        {"header cut short", host + std::string("\x04\x02", 2), "at byte 9 of 11, in entry 2: only 2 byte(s) left"},
        {"flag without its value byte", host + flagEntry("save_data", 1).substr(0, 12),
         "at byte 9 of 21, in entry 2: its header (name length 9, value length 1) needs 13 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        writePlain(c.plain);
        for (bool json : {false, true}) {
            auto r = json ? tool({"show", "--json", "FILE"}) : tool({"show", "FILE"});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("does not load"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
            // What loaded before that point is still listed.
            EXPECT_NE(r.out.find("gw"), std::string::npos) << r.out;
        }
        auto before = plainOfFile();
        EXPECT_EQ(tool({"set", "FILE", "host=h"}).status, 2) << "a damaged file is not rewritten";
        EXPECT_EQ(plainOfFile(), before);
    }
    std::filesystem::remove(file);
    auto missing = tool({"show", "FILE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
    std::filesystem::create_directory(file);
    auto directory = tool({"show", "FILE"});
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.err.find("not a readable configuration file"), std::string::npos) << directory.err;
}

// Values the client would fail on later are refused before anything is written: new leaves no
// file behind, set leaves the file's bytes as they were.
TEST_F(ResconfTool, BadValuesAreRefusedAndTheFileStaysAsItWas) {
    struct Case {
        std::string assignment;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"port=abc", "port \"abc\" must be a number from 1 to 65535"},
        {"port=0", "must be a number from 1 to 65535"},
        {"port=65536", "must be a number from 1 to 65535"},
        {"port=22abc", "must be a number from 1 to 65535"},
        {"port=-22", "must be a number from 1 to 65535"},
        {"port= 22", "must be a number from 1 to 65535"},
        {"port=0000022", "must be a number from 1 to 65535"},
        {"proxy_port=99999", "proxy_port \"99999\" must be a number from 1 to 65535"},
        {"hash=zz", "hash \"zz\" must be the MD5 form"},
        {"hash=00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", "must be the MD5 form"},
        {"hash=00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee", "must be the MD5 form"},
        {"hash=MD5:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", "must be the MD5 form"},
        {"hash=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "SHA256 form"},
        {"hash=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu", "SHA256 form"},
        {"hash=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "SHA256 form"},
        {"auth=password", "auth \"password\" must be one of kormila, pwd, key"},
        {"auth=Kormila", "must be one of kormila, pwd, key"},
        {"auth=kormila2", "must be one of kormila, pwd, key"},
        {"loglevel=5", "must be 0 to 4"},
        {"loglevel=12", "must be 0 to 4"},
        {"host=gw example.com", "host \"gw example.com\" must be a host name or IPv4 address: it contains a blank"},
        {"host=gw\tx", "contains a blank"},
        {"host=gw\n", "contains a control character"},
        {"host=gw.example.com:22", "contains ':'"},
        {"host=gw..example.com", "has an empty label"},
        {"host=-gw.example.com", "begins or ends with '-'"},
        {"host=gw/x", "contains '/'"},
        {"host=256.1.1.1", "is not a valid IPv4 address"},
        {"host=gw\xc3\xa9.example", "non-ASCII"},
        {"host=" + std::string(64, 'a') + ".example", "longer than 63"},
        {"proxy_server=proxy example", "proxy_server \"proxy example\" must be a host name or IPv4 address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.assignment);
        std::filesystem::remove(file);
        auto created = tool({"new", "FILE", "user=alice", c.assignment});
        EXPECT_EQ(created.status, 2);
        EXPECT_NE(created.err.find(c.message), std::string::npos) << created.err;
        EXPECT_FALSE(std::filesystem::exists(file));

        writePlain(entry("host", 's', "gw") + entry("port", 's', "22"));
        auto changed = tool({"set", "FILE", "user=alice", c.assignment});
        EXPECT_EQ(changed.status, 2);
        EXPECT_NE(changed.err.find(c.message), std::string::npos) << changed.err;
        EXPECT_EQ(plainOfFile(), entry("host", 's', "gw") + entry("port", 's', "22"));
    }
}

TEST_F(ResconfTool, ValuesTheClientTakesAreWritten) {
    const std::vector<std::string> good = {"host=gw.example.com",
                                           "host=gw-1.example.com.",
                                           "host=gw_internal",
                                           "host=192.0.2.10",
                                           "port=1",
                                           "port=65535",
                                           "proxy_server=10.1.2.3",
                                           "proxy_port=3128",
                                           "auth=kormila",
                                           "hash=00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
                                           "hash=SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
                                           "loglevel=0",
                                           "user=any text at all"};
    for (const auto &assignment : good) {
        SCOPED_TRACE(assignment);
        std::filesystem::remove(file);
        auto r = tool({"new", "FILE", assignment});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto eq = assignment.find('=');
        EXPECT_EQ(plainOfFile(), entry(assignment.substr(0, eq), 's', assignment.substr(eq + 1)));
    }
    // A keyword the client knows but does not log in with: written, with a warning.
    std::filesystem::remove(file);
    auto pwd = tool({"new", "FILE", "auth=pwd"});
    EXPECT_EQ(pwd.status, 0) << pwd.err;
    EXPECT_NE(pwd.err.find("warning: auth=pwd: the client logs in only with kormila"), std::string::npos) << pwd.err;
}

TEST_F(ResconfTool, AnEmptyTextRemovesItsEntries) {
    writePlain(entry("proxy_server", 's', "p") + entry("user", 's', "u") + entry("proxy_server", 's', "q") +
               entry("proxy_pass", 's', "secret"));
    // An empty text would reach the client as an empty proxy host; the client's own writer leaves
    // empty texts out. Removing a password needs no --allow-password.
    auto r = tool({"set", "FILE", "proxy_server=", "proxy_pass=", "domain="});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plainOfFile(), entry("user", 's', "u"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "no password left";
    EXPECT_EQ(tool({"set", "FILE", "save_data="}).status, 2) << "a flag has no empty value";
}

TEST_F(ResconfTool, HelpAndVersionGoToStandardOutput) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"show", "--help"}, {"pin", "-h", "FILE"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("usage: resconf-tool show"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("resconf-tool check"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.out, std::regex("resconf-tool [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // A usage error is one line that says where the usage is, not the whole usage.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"show", "--jsn", "FILE"}, {}, {"frob"}, {"diff", "FILE"}, {"import", "FILE"}, {"entries", "FILE"}}) {
        auto bad = tool(args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
        EXPECT_TRUE(bad.err.ends_with(" (see resconf-tool --help for the usage)\n")) << bad.err;
    }
    // Options may follow the file, as GNU tools allow; "--" ends them.
    writePlain(entry("host", 's', "gw"));
    EXPECT_EQ(tool({"show", "FILE", "--json"}).status, 0);
    EXPECT_EQ(tool({"show", "--", "FILE"}).status, 0);
}

TEST_F(ResconfTool, EveryBadValueIsReportedAtOnce) {
    auto r = tool({"new", "FILE", "host=gw x", "port=0", "user=fine", "colour=red", "save_data=maybe", "loglevel=9"});
    EXPECT_EQ(r.status, 2);
    for (const char *message : {"host \"gw x\" must be", "port \"0\" must be", "unknown name \"colour\"",
                                "bad flag value \"maybe\"", "loglevel \"9\" must be 0 to 4"})
        EXPECT_NE(r.err.find(message), std::string::npos) << message << " in " << r.err;
    EXPECT_EQ(r.err.find("fine"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A file that is no configuration at all is named so, instead of listing what its bytes decode to.
TEST_F(ResconfTool, AFileThatDoesNotStartLikeOneIsNotAResconfFile) {
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"a text file", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"},
        {"an unknown first type", entry("host", 'q', "gw")},
        {"a first name of odd bytes", entry("ho\x01t", 's', "gw")},
        {"two bytes", std::string("\x04\x02", 2)},
    };
    for (const auto &[label, contents] : cases) {
        SCOPED_TRACE(label);
        if (std::string(label) == "a text file")
            std::ofstream(file, std::ios::binary) << contents;
        else
            writePlain(contents);
        for (const char *command : {"show", "export", "check"}) {
            auto r = tool({command, "FILE"});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_NE(r.err.find("is not a resconf file"), std::string::npos) << command << ": " << r.err;
        }
        EXPECT_EQ(tool({"set", "FILE", "host=h"}).status, 2);
    }
    writePlain("");
    EXPECT_EQ(tool({"show", "FILE"}).status, 0) << "an empty file is a configuration with every default";
}

TEST_F(ResconfTool, CheckOfAFileWithoutGatewaySaysWhatIsMissing) {
    for (const auto &[settings, missing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"port=22"}, "host"}, {{"host=127.0.0.1"}, "port"}}) {
        std::filesystem::remove(file);
        std::vector<std::string> args{"new", "FILE"};
        args.insert(args.end(), settings.begin(), settings.end());
        ASSERT_EQ(tool(args).status, 0);
        auto r = tool({"check", "FILE"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("has no " + missing +
                             " entry, so the client has no gateway to connect to; add one with "
                             "\"resconf-tool set " +
                             file + " " + missing + "=...\""),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("(null)"), std::string::npos) << r.out;
    }
}

TEST_F(ResconfTool, ProgramExitStatus) {
    testsupport::ChildProcess ok;
    ASSERT_TRUE(ok.start({testsupport::builtProgram("resconf-tool"), "new", file, "host=gw"}));
    EXPECT_EQ(ok.wait(std::chrono::seconds(30)), 0);
    testsupport::ChildProcess bad;
    ASSERT_TRUE(bad.start({testsupport::builtProgram("resconf-tool"), "set", file, "hots=gw"}));
    EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 2);
}
