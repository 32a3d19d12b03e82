// resconf-tool's text forms for configuration management (import, export), diff, and the table of
// entries that the manual and the README carry.
#include "clients/core/config/resconf.h"
#include "tests/core/config/resconf_image.h"
#include "tests/support/paths.h"
#include "tests/tools/resconf_tool/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace resconf_test;

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A value of every entry the client reads, each of the kind its rule takes; texts with the bytes
// a text form must carry (quotes, backslashes, '#', '=', blanks at the ends, control bytes).
std::vector<std::string> everyEntry() {
    std::vector<std::string> all;
    bool on = true;
    for (const auto &f : resconf_fields()) {
        std::string value;
        switch (f.rule) {
        case resconf_value_rule::any_text:
            value = std::string(" a \"quoted\" \\path\\ # not = a comment\t\x01\x7f\xff ") + f.name;
            break;
        case resconf_value_rule::host:
            value = "gw-1.example.com";
            break;
        case resconf_value_rule::port:
            value = "2222";
            break;
        case resconf_value_rule::auth:
            value = "kormila";
            break;
        case resconf_value_rule::pin:
            value = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
            break;
        case resconf_value_rule::flag:
            value = on ? "on" : "off";
            on = !on;
            break;
        case resconf_value_rule::loglevel:
            value = "3";
            break;
        case resconf_value_rule::seconds:
            value = "30";
            break;
        }
        all.push_back(std::string(f.name) + "=" + value);
    }
    return all;
}

class TextForm : public ::testing::Test {
protected:
    void SetUp() override { dir = testsupport::makeTempDir("resconf-text"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    ToolResult tool(std::vector<std::string> args) { return runTool(std::move(args), dir + "/resconf"); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void writePlain(const std::string &name, const std::string &plain) {
        auto image = scrambled(plain);
        writeAll(path(name), std::string(image.begin(), image.end()));
    }
    std::string dir;
};

} // namespace

// Every entry, of every type and rule, survives export and import byte for byte, in both forms
// and in any order; re-importing the same text leaves the file alone.
TEST_F(TextForm, ExportThenImportGivesTheSameBytes) {
    auto assignments = everyEntry();
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed order" : "record order");
        std::filesystem::remove(path("resconf"));
        if (reversed)
            std::reverse(assignments.begin(), assignments.end());
        std::vector<std::string> args{"new", "--allow-password", "FILE"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        ASSERT_EQ(tool(args).status, 0);
        const std::string original = readAll(path("resconf"));

        auto ini = tool({"export", "--show-secrets", "FILE"});
        ASSERT_EQ(ini.status, 0) << ini.err;
        writeAll(path("text.ini"), ini.out);
        auto imported = tool({"import", "--allow-password", path("text.ini"), path("from-ini")});
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(readAll(path("from-ini")), original);

        auto json = tool({"export", "--json", "--show-secrets", "FILE"});
        // The free texts hold a byte that is not UTF-8: JSON cannot carry them, and says so.
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.err.find("not UTF-8"), std::string::npos) << json.err;
        EXPECT_EQ(json.out, "");
    }
    // Without that byte the JSON form round-trips too, and carries flags and loglevel typed.
    std::filesystem::remove(path("resconf"));
    std::vector<std::string> args{"new", "--allow-password", "FILE"};
    for (auto a : everyEntry()) {
        if (auto at = a.find('\xff'); at != std::string::npos)
            a.erase(at, 1);
        args.push_back(a);
    }
    ASSERT_EQ(tool(args).status, 0);
    const std::string original = readAll(path("resconf"));
    auto json = tool({"export", "--json", "--show-secrets", "FILE"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["show_connect_wnd"], false);
    EXPECT_EQ(doc["proxy_default_on"], true);
    EXPECT_EQ(doc["loglevel"], 3);
    EXPECT_EQ(doc["port"], "2222");
    writeAll(path("text.json"), json.out);
    ASSERT_EQ(tool({"import", "--allow-password", path("text.json"), path("from-json")}).status, 0);
    EXPECT_EQ(readAll(path("from-json")), original);
    auto again = tool({"import", "--allow-password", path("text.json"), path("from-json")});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("unchanged"), std::string::npos) << again.out;
}

// What an Ansible template writes: comments, blanks, unquoted values, typed JSON values.
TEST_F(TextForm, ImportTakesWhatATemplateWrites) {
    writeAll(path("site.ini"), "# rendered by Ansible\n[resconf]\n\nhost = gw.example.com\n  port=22  \n"
                               "show_connect_wnd = yes\n; comment\nuser = \"\"\nloglevel = 1\n");
    auto r = tool({"import", path("site.ini"), "FILE"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path("resconf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string image = readAll(path("resconf"));
    std::string plain = unscrambled(std::vector<unsigned char>(image.begin(), image.end()));
    EXPECT_EQ(plain, entry("host", 's', "gw.example.com") + entry("port", 's', "22") +
                         flagEntry("show_connect_wnd", 1) + entry("loglevel", 's', "1"))
        << "an empty text is left out, as new leaves it out";

    writeAll(path("site.json"), R"({"host": "gw.example.com", "port": 22, "show_connect_wnd": true, "loglevel": 1})");
    ASSERT_EQ(tool({"import", path("site.json"), path("from-json")}).status, 0);
    EXPECT_EQ(readAll(path("from-json")), readAll(path("resconf")));
}

// Every fault of a text file is reported with its place, and nothing is written.
TEST_F(TextForm, ImportRefusesEveryFaultAtOnce) {
    struct Case {
        const char *file;
        std::string text;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"bad.ini",
         "host = gw x\nport = 0\ncolour = red\nnot an assignment\n[other]\nuser = \"open\nhost = gw\n"
         "pass = \"secret\"\nkey = \"bad \\q escape\"\n",
         {"line 1: host \"gw x\" must be", "line 2: port \"0\" must be", "line 3: unknown name \"colour\"",
          "line 4: \"not an assignment\" is not NAME = VALUE", "line 5: unknown section [other]",
          "line 6: the value of user has no closing", "line 7: \"host\" is given again (first at line 1)",
          "line 8: writing pass needs --allow-password", "line 9: the value of key has an unknown escape \\q"}},
        {"bad.json",
         R"({"host": "gw", "port": 22.5, "show_connect_wnd": "maybe", "user": null, "host": "gw2"})",
         {"key \"port\": a JSON number", "key \"show_connect_wnd\": show_connect_wnd: bad flag value \"maybe\"",
          "key \"user\": a JSON null", "key \"host\": \"host\" is given again"}},
        {"list.json", "[1, 2]", {"not one object"}},
        {"broken.json", "{\"host\": ", {"not JSON"}},
        {"site.txt", "host = gw\n", {"must end in .json or .ini"}},
        {"missing.ini", "", {"cannot read"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (std::string(c.file) != "missing.ini")
            writeAll(path(c.file), c.text);
        auto r = tool({"import", path(c.file), "FILE"});
        EXPECT_EQ(r.status, 2);
        for (const auto &m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << m << " in " << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("resconf")));
    }
    // A target that is no configuration is never replaced.
    writeAll(path("good.ini"), "host = gw\n");
    writeAll(path("resconf"), "root:x:0:0:root:/root:/bin/bash\n");
    auto r = tool({"import", path("good.ini"), "FILE"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a resconf file"), std::string::npos) << r.err;
    EXPECT_EQ(readAll(path("resconf")), "root:x:0:0:root:/root:/bin/bash\n");
}

// A file whose text form would import to other bytes is not exported: every entry at fault is
// named, and nothing is printed.
TEST_F(TextForm, ExportRefusesWhatWouldNotComeBackTheSame) {
    writePlain("resconf", entry("host", 's', "gw") + flagEntry("save_data", 2) + entry("colour", 's', "red") +
                              entry("user", 's', "") + entry("show_auth_data", 'l', std::string("\x01\x00", 2)) +
                              entry("port", 'b', "\x01") + entry("loglevel", 's', "12") + entry("host", 's', "gw2") +
                              entry("proxy_pass", 's', "pp"));
    auto r = tool({"export", "FILE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const char *m :
         {"entry 2: save_data has the type or value 'b' off (byte 02)", "entry 3: colour is no entry",
          "entry 4: user is an empty text", "entry 5: show_auth_data has type 'l', where new writes 'b'",
          "entry 6: port has type 'b', where new writes 's'", "entry 7: loglevel \"12\" must be 0 to 4",
          "entry 8: host stands in the file more than once",
          "holds proxy_pass: export prints it only with --show-secrets"})
        EXPECT_NE(r.err.find(m), std::string::npos) << m << " in " << r.err;
    EXPECT_EQ(r.err.find("pp"), std::string::npos) << "no password printed: " << r.err;
}

TEST_F(TextForm, DiffShowsBothFilesEntriesSideBySide) {
    ASSERT_EQ(tool({"new", "--allow-password", path("a"), "host=gw", "port=22", "hash=SHA256:" + std::string(43, 'A'),
                    "pass=one", "loglevel=1"})
                  .status,
              0);
    ASSERT_EQ(tool({"new", "--allow-password", path("b"), "host=gw", "port=2222", "pass=two", "loglevel=1",
                    "show_connect_wnd=on"})
                  .status,
              0);
    auto same = tool({"diff", path("a"), path("a")});
    EXPECT_EQ(same.status, 0) << same.err;
    auto r = tool({"diff", path("a"), path("b")});
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = r.lines();
    auto row = [&](const std::string &name) {
        for (const auto &l : lines)
            if (l.rfind("  " + name + " ", 0) == 0)
                return l;
        return std::string();
    };
    EXPECT_TRUE(std::regex_match(row("host"), std::regex(" +host +\"gw\" +\"gw\""))) << r.out;
    EXPECT_TRUE(std::regex_match(row("port"), std::regex(" +port +\"22\" +\\| \"2222\""))) << r.out;
    EXPECT_TRUE(std::regex_match(row("hash"), std::regex(" +hash +\"SHA256:A+\" +< "))) << r.out;
    EXPECT_TRUE(std::regex_match(row("show_connect_wnd"), std::regex(" +show_connect_wnd +> on"))) << r.out;
    EXPECT_TRUE(std::regex_match(row("pass"), std::regex(" +pass +\\*+ +\\| \\*+ \\(differs\\)"))) << r.out;
    EXPECT_EQ(r.out.find("one"), std::string::npos) << "passwords stay masked: " << r.out;
    auto missing = tool({"diff", path("a"), path("none")});
    EXPECT_EQ(missing.status, 2);
}

// dpkg keeps a conffile changed here and puts the package's new version beside it: the tool
// says so wherever it reads the file.
TEST_F(TextForm, APackagesNewerVersionBesideTheFileIsPointedOut) {
    ASSERT_EQ(tool({"new", "FILE", "host=gw"}).status, 0);
    EXPECT_EQ(tool({"show", "FILE"}).err, "");
    std::filesystem::copy_file(path("resconf"), path("resconf.dpkg-dist"));
    for (const char *command : {"show", "export"}) {
        auto r = tool({command, "FILE"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.err.find("warning: " + path("resconf.dpkg-dist") + " is the package's newer version"),
                  std::string::npos)
            << command << ": " << r.err;
        EXPECT_NE(r.err.find("resconf-tool diff " + path("resconf") + " " + path("resconf.dpkg-dist")),
                  std::string::npos)
            << r.err;
    }
}

// The manual's and the README's tables are the tool's own, and the manual names exactly the
// entries the tool accepts.
TEST(EntryTables, TheManualAndTheReadmeCarryTheToolsTable) {
    struct Doc {
        const char *path, *begin, *end, *format;
    };
    for (const Doc &d : {Doc{"docs/man/resconf-tool.1", ".\\\" BEGIN ENTRIES (scripts/update-entry-tables)",
                             ".\\\" END ENTRIES", "man"},
                         Doc{"README.md", "<!-- BEGIN ENTRIES (scripts/update-entry-tables) -->",
                             "<!-- END ENTRIES -->", "markdown"}}) {
        SCOPED_TRACE(d.path);
        std::string text = readAll(testsupport::sourcePath(d.path));
        auto a = text.find(std::string(d.begin) + "\n"), b = text.find(std::string(d.end) + "\n");
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        a += std::string(d.begin).size() + 1;
        auto generated = runTool({"entries", "--format", d.format}, "");
        ASSERT_EQ(generated.status, 0);
        EXPECT_EQ(text.substr(a, b - a), generated.out) << "run scripts/update-entry-tables";
    }

    // The names in the manual's table: the first cell of every row after the heading's rule.
    std::string page = readAll(testsupport::sourcePath("docs/man/resconf-tool.1"));
    std::istringstream in(page.substr(page.find("\n_\n") + 3));
    std::set<std::string> documented;
    for (std::string line; std::getline(in, line) && line != ".TE";)
        if (auto bar = line.find('|'); bar != std::string::npos)
            documented.insert(std::regex_replace(line.substr(0, bar), std::regex("\\\\"), ""));
    std::set<std::string> accepted;
    for (const auto &f : resconf_fields())
        accepted.insert(f.name);
    EXPECT_EQ(documented, accepted);
    // And the tool takes every one of them, and nothing else.
    std::string dir = testsupport::makeTempDir("resconf-names");
    for (const auto &name : documented) {
        auto r = runTool({"new", "--allow-password", dir + "/" + name, name + "=1"}, "");
        EXPECT_EQ(r.err.find("unknown name"), std::string::npos) << name << ": " << r.err;
    }
    EXPECT_NE(runTool({"new", dir + "/x", "show_connect_window=1"}, "").err.find("unknown name"), std::string::npos);
    std::filesystem::remove_all(dir);
}
