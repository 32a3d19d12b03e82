// Exit statuses and output streams of every program, as scripts and shells rely on them.
#include "clients/core/config/resconf.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/support/tcp.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

enum class Stream { out, err };

// The program's name does double duty: run() looks up the binary by it, and a case with status 0
// must print it in its text.
struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    Stream stream; // the one stream that carries text; the other stays empty
};

// Shows a failed case as the command it ran, such as gateway-sim 'serve' '--port'. The quotes keep
// the bounds of each argument visible.
std::ostream &operator<<(std::ostream &os, const Case &c) {
    os << c.program;
    for (const auto &a : c.args)
        os << " '" << a << "'";
    return os;
}

// The status stays -1 when the program could not be started, so it matches none of the statuses 0,
// 1 and 2 that the tests expect.
struct Result {
    int status = -1;
    std::string out, err;
};

class ExitStatus : public testing::Test {
protected:
    // Created with the fixture, before the test body runs. GoogleTest builds a new fixture for
    // each test, so no two tests share these files, while the runs within one test do.
    std::string dir = testsupport::makeTempDir("exit_status");
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the built program with standard input at its end at once.
    Result run(const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> argv = {testsupport::builtProgram(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess child;
        Result r;
        // Standard error goes to a file, so only standard output has to be read while the child
        // runs. Each run in a test uses this same path, and the checks for a silent stream need
        // the text of the previous run to be gone.
        const std::string errFile = dir + "/stderr";
        if (!child.start(argv, env, errFile))
            return r;
        child.closeStdin();
        std::string line;
        // The limit of 60 seconds applies to each line, not to the whole run. Lines come without
        // their newline, so it is put back; the version test compares the output exactly.
        while (child.readLine(line, 60s))
            r.out += line + "\n";
        // Standard error is read only after the wait, so that text written just before the exit is
        // in the file.
        r.status = child.wait(30s);
        r.err = readFile(errFile);
        return r;
    }
};

// A display that does not exist: a program that tried to open a window would fail here.
const std::map<std::string, std::string> noDisplay = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":65000"}};

TEST_F(ExitStatus, HelpVersionAndUsageErrorsOfEveryProgram) {
    std::vector<Case> cases = {
        {"pelmora-cli", {"--help"}, 0, Stream::out},
        {"pelmora-cli", {"-h"}, 0, Stream::out},
        {"pelmora-cli", {"--version"}, 0, Stream::out},
        {"pelmora-cli", {"-V"}, 0, Stream::out},
        {"pelmora-cli", {}, 2, Stream::err},
        {"pelmora-cli", {"--bogus", "resconf"}, 2, Stream::err},
        {"pelmora-cli", {"resconf", "--log"}, 2, Stream::err},
        {"pelmora-cli", {"one", "two"}, 2, Stream::err},
        {"gateway-sim", {"--help"}, 0, Stream::out},
        {"gateway-sim", {"-h"}, 0, Stream::out},
        {"gateway-sim", {"--version"}, 0, Stream::out},
        {"gateway-sim", {"-V"}, 0, Stream::out},
        {"gateway-sim", {"serve", "--help"}, 0, Stream::out},
        {"gateway-sim", {}, 2, Stream::err},
        {"gateway-sim", {"--bogus"}, 2, Stream::err},
        {"gateway-sim", {"launch"}, 2, Stream::err},
        {"gateway-sim", {"serve", "--port"}, 2, Stream::err},
        {"gateway-sim", {"serve", "--port", "70000", "--services", "s.json"}, 2, Stream::err},
        {"gateway-sim", {"serve", "--services", "s.json", "stray"}, 2, Stream::err},
        {"gateway-sim", {"token"}, 2, Stream::err},
        {"gateway-sim", {"keygen", "--type", "dsa", "--out", "k"}, 2, Stream::err},
        {"resconf-tool", {"--help"}, 0, Stream::out},
        {"resconf-tool", {"-h"}, 0, Stream::out},
        {"resconf-tool", {"--version"}, 0, Stream::out},
        {"resconf-tool", {"-V"}, 0, Stream::out},
        {"resconf-tool", {}, 2, Stream::err},
        {"resconf-tool", {"--bogus"}, 2, Stream::err},
        {"resconf-tool", {"show"}, 2, Stream::err},
        {"resconf-tool", {"show", "--bogus", "resconf"}, 2, Stream::err},
#ifdef TEST_WITH_GUI
        {"pelmora", {"--help"}, 0, Stream::out},
        {"pelmora", {"-h"}, 0, Stream::out},
        {"pelmora", {"--version"}, 0, Stream::out},
        {"pelmora", {"-V"}, 0, Stream::out},
        {"pelmora", {"--bogus"}, 2, Stream::err},
        {"pelmora", {"-x"}, 2, Stream::err},
        {"pelmora", {"resconf"}, 2, Stream::err},
        // Qt's own options are passed to Qt; help still needs no display.
        {"pelmora", {"-style", "fusion", "--help"}, 0, Stream::out},
#endif
    };
    // The checks do not abort the loop, so one run reports every case that fails.
    for (const auto &c : cases) {
        Result r = run(c.program, c.args, noDisplay);
        EXPECT_EQ(r.status, c.status) << c << "\nstdout: " << r.out << "\nstderr: " << r.err;
        // For gateway-sim with serve --port, status 2 on the error stream, text is r.err and must
        // contain "usage", while silent is r.out and must be empty. With status 0 and Stream::out
        // the roles swap, and text must contain the program's name.
        const std::string &text = c.stream == Stream::out ? r.out : r.err;
        const std::string &silent = c.stream == Stream::out ? r.err : r.out;
        EXPECT_NE(text.find(c.status == 0 ? c.program : "usage"), std::string::npos) << c << ": " << text;
        EXPECT_EQ(silent, "") << c;
    }
}

TEST_F(ExitStatus, VersionIsTheProgramAndTheBundleVersion) {
    std::vector<std::string> programs = {"pelmora-cli", "gateway-sim", "resconf-tool"};
#ifdef TEST_WITH_GUI
    programs.push_back("pelmora");
#endif
    // Compares the whole output, so an extra line or a different program name fails as well as a
    // wrong version.
    for (const auto &program : programs)
        EXPECT_EQ(run(program, {"--version"}, noDisplay).out, program + " " + TEST_VERSION + "\n");
}

#ifdef TEST_WITH_GUI
// The offscreen platform lets Qt start without a display. Qt takes the first two arguments, so
// only "stray" is left for the program to reject, and the message has to name it.
TEST_F(ExitStatus, QtOptionsReachQtAndLeftoverArgumentsAreUsageErrors) {
    Result r = run("pelmora", {"-platform", "offscreen", "stray"}, {{"HOME", dir}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("stray"), std::string::npos) << r.err;
}
#endif

// The input ends at once (a script without input) and the login fails: the failure decides the
// status, not the end of input that came first. Against a gateway that is down, and one that
// fails the handshake only after the end of input was read.
TEST_F(ExitStatus, PelmoraCliFailsWhenTheSessionFailedWhateverEndedItsInput) {
    // The pause gives the client time to read the end of its input before the handshake fails. The
    // 15 bytes sent are no SSH greeting.
    testsupport::TcpServer lateFailure([](int fd) {
        std::this_thread::sleep_for(500ms);
        testsupport::sendAll(fd, "not a gateway\r\n", 15);
    });
    // Filled in by the call below, which takes it by reference; the loop then uses it as the port
    // that refuses connections.
    uint16_t closedPort = 0;
    testsupport::listenLoopback(closedPort); // closed again at once: nobody listens there
    for (uint16_t port : {closedPort, lateFailure.port()}) {
        std::vector<resconf_entry> entries = {
            {"host", RESCONF_TYPE_TEXT, "127.0.0.1"},
            {"port", RESCONF_TYPE_TEXT, std::to_string(port)},
            {"auth", RESCONF_TYPE_TEXT, "kormila"},
            {"user", RESCONF_TYPE_TEXT, "demo"},
        };
        std::vector<unsigned char> image;
        // These stop the test on failure, because without a valid file the client would fail for
        // another reason than the session.
        ASSERT_EQ(resconf_serialize_entries(entries, image), 0);
        ASSERT_EQ(resconf_write_file(dir + "/resconf", image), 0);

        Result r =
            run("pelmora-cli", {"--log", dir + "/cli.log", dir + "/resconf"}, {{"PELMORA_CLI_TIMEOUTS", "connect=10"}});
        // Status 1 sets a failed session apart from a usage error, which gives 2, and from a
        // normal end, which gives 0.
        EXPECT_EQ(r.status, 1) << "port " << port << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("\"msg\":200"), std::string::npos) << r.out;
        // The exit event must carry the same status as the process, so a script that reads only
        // the output learns of the failure too.
        EXPECT_NE(r.out.find("{\"event\":\"exit\",\"status\":1}"), std::string::npos) << r.out;
    }
}

} // namespace
