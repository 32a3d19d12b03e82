// The whole VNC worker: pelmora-cli logs in to the gateway simulator, a local client connects to
// the port of a separate "vnc" service, and the worker runs its own SSH session, the RFB
// handshake and the update loop against a real target behind the gateway.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <zlib.h>

#include "common/sshhandler.h"
#include "tests/common/vnc/desktop_scene.h"
#include "tests/common/vnc/rfb_fixture.h"
#include "tests/common/vnc/rfb_recorder.h"
#include "tests/common/vnc/xvnc.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/support/tcp.h"

namespace vnctest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStepTimeout = 30s;
constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 240;
const std::string kTokenResponse = "24681357";
const std::string kXvncPassword = "pelmora1";

int localPortOf(int fd) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) != 0)
        return -1;
    return ntohs(own.sin_port);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A rectangle line's "rect", without its pixels (the line has their CRC-32).
HandedRect rectOf(const json &r) {
    return {r["x"].get<uint16_t>(), r["y"].get<uint16_t>(),       r["w"].get<uint16_t>(),
            r["h"].get<uint16_t>(), r["encoding"].get<int32_t>(), {}};
}

// Xvnc's screen, raw, on a connection of its own. Empty text, or what failed.
std::string rawScreen(const Xvnc &xvnc, RecordedScreen &out) {
    return recordScreen(xvnc.port(), kXvncPassword, forcedEncodings(RFB_ENCODING_RAW), out);
}

// The gateway simulator with one separate VNC service in front of target_port, and pelmora-cli
// logged in to it with the service's local port open.
class VncThroughGateway : public testing::Test {
protected:
    void SetUp() override {
        for (const char *program : {"gateway-sim", "pelmora-cli", "resconf-tool"})
            if (!std::filesystem::exists(testsupport::builtProgram(program)))
                GTEST_SKIP() << program << " is not built";
        m_dir = testsupport::makeTempDir("pelmora-vnc-e2e");
        m_log = m_dir + "/pelmora.log";
    }
    void TearDown() override {
        m_cli.closeStdin();
        if (!m_dir.empty() && !HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // Everything up to the open local port of service "desk"; fails the test on the way. With a
    // flip (tamper-relay's DIRECTION:CONNECTION:OFFSET), the client reaches the gateway through
    // tamper-relay.
    // cliOptions go to pelmora-cli before the resconf file.
    void startSession(uint16_t targetPort, const std::string &vncPass, const std::string &flip = "",
                      const std::vector<std::string> &cliOptions = {}, const std::string &logLevel = "2") {
        json services = json::array({{{"name", "desk"},
                                      {"type", "VNC"}, // any letter case selects the VNC worker
                                      {"remote_ip", "127.0.0.1"},
                                      {"remote_port", std::to_string(targetPort)},
                                      {"seperate", "1"},
                                      {"vnc_pass", vncPass}}});
        std::ofstream(m_dir + "/services.json") << services.dump();
        ASSERT_TRUE(m_gateway.start({testsupport::builtProgram("gateway-sim"), "serve", "--services",
                                     m_dir + "/services.json", "--port", "0", "--response", kTokenResponse}));
        json listening = json::parse(m_gateway.waitForLine("\"listening\"", kStepTimeout), nullptr, false);
        ASSERT_TRUE(listening.is_object()) << "gateway-sim did not listen";
        int port = listening["port"].get<int>();
        if (!flip.empty()) {
            ASSERT_TRUE(m_relay.start(
                {testsupport::builtProgram("tamper-relay"), "--target-port", std::to_string(port), "--flip", flip}));
            std::string line;
            ASSERT_TRUE(m_relay.readLine(line, kStepTimeout)) << "tamper-relay did not start";
            port = json::parse(line)["port"].get<int>();
        }

        testsupport::ChildProcess tool;
        ASSERT_TRUE(tool.start({testsupport::builtProgram("resconf-tool"), "new", m_dir + "/resconf", "host=127.0.0.1",
                                "port=" + std::to_string(port), "hash=" + listening["md5"].get<std::string>(),
                                "auth=kormila", "user=demo", "loglevel=" + logLevel}));
        ASSERT_EQ(0, tool.wait(kStepTimeout));

        std::vector<std::string> cli = {testsupport::builtProgram("pelmora-cli"), "--log", m_log};
        cli.insert(cli.end(), cliOptions.begin(), cliOptions.end());
        cli.push_back(m_dir + "/resconf");
        ASSERT_TRUE(m_cli.start(cli));
        ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_AUTH_CHALLENGE).is_object()) << "no challenge";
        m_cli.writeStdin(kTokenResponse + "\n");
        ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_SERVICELIST).is_object()) << "no service list";
        m_cli.writeStdin("open desk\n");
        json opened = json::parse(m_cli.waitForLine("\"opened\"", kStepTimeout), nullptr, false);
        ASSERT_TRUE(opened.is_object()) << "service not opened";
        // The viewer that triggers the worker; it stays connected, unserved, while the worker runs.
        m_viewer = testsupport::connectLoopback(static_cast<uint16_t>(opened["port"].get<int>()));
        ASSERT_TRUE(m_viewer);
    }

    // Xvnc of the tests' size with its password, and the session in front of it with vncPass as
    // the service's password.
    void startXvncSession(Xvnc &xvnc, const std::string &vncPass) {
        std::string why;
        ASSERT_TRUE(xvnc.start(kXvncPassword, kWidth, kHeight, why)) << why;
        ASSERT_NO_FATAL_FAILURE(startSession(xvnc.port(), vncPass));
    }

    // Xvnc of the tests' size showing the typical desktop.
    void startXvncWithScene(Xvnc &xvnc) {
        std::string why;
        ASSERT_TRUE(xvnc.start(kXvncPassword, kWidth, kHeight, why)) << why;
        ASSERT_EQ("", paintDesktopScene(xvnc.display(), kWidth, kHeight, 0));
    }

    // The same with an xlogo window on the desktop.
    void startXvncSessionWithLogo(Xvnc &xvnc, testsupport::ChildProcess &logo) {
        std::string why;
        ASSERT_TRUE(xvnc.start(kXvncPassword, kWidth, kHeight, why)) << why;
        ASSERT_TRUE(xvnc.startProgram({"xlogo", "-geometry", "120x100+30+40"}, logo, why)) << why;
        ASSERT_NO_FATAL_FAILURE(startSession(xvnc.port(), kXvncPassword));
    }

    // The next CLI line that is a backend message of this type (others are kept in m_seen).
    json nextMessage(uint32_t type) {
        auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline && m_cli.readLine(line, kStepTimeout)) {
            json object = json::parse(line, nullptr, false);
            if (!object.is_object() || !object.contains("msg"))
                continue;
            m_seen.push_back(object["msg"].get<uint32_t>());
            if (object["msg"] == type)
                return object;
        }
        return nullptr;
    }

    // Rectangles of 805 lines until they cover the framebuffer.
    std::vector<HandedRect> rectsCovering(uint16_t width, uint16_t height) {
        std::vector<HandedRect> rects;
        while (!coversFramebuffer(rects, width, height)) {
            json message = nextMessage(SSHHANDLER_MSG_VNC_RECT);
            if (!message.is_object() || !message.contains("rect"))
                break;
            rects.push_back(rectOf(message["rect"]));
        }
        return rects;
    }

    // Waits until the log holds the line (after its first from bytes); true when it came.
    bool logShows(const std::string &needle, size_t from = 0) {
        auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(m_log).find(needle, from) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Reads what the CLI printed meanwhile (into m_seen).
    void drainMessages() {
        std::string line;
        while (m_cli.readLine(line, 500ms)) {
            json object = json::parse(line, nullptr, false);
            if (object.is_object() && object.contains("msg"))
                m_seen.push_back(object["msg"].get<uint32_t>());
        }
    }

    bool seen(uint32_t type) const { return std::find(m_seen.begin(), m_seen.end(), type) != m_seen.end(); }

    std::string m_dir;
    std::string m_log;
    testsupport::ChildProcess m_gateway;
    testsupport::ChildProcess m_cli;
    testsupport::ChildProcess m_relay;
    testsupport::Fd m_viewer;
    std::vector<uint32_t> m_seen;
};

TEST_F(VncThroughGateway, XvncWithTheRightPasswordSendsItsFramebuffer) {
    if (!Xvnc::available())
        GTEST_SKIP() << "Xvnc or vncpasswd not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncSession(xvnc, kXvncPassword));

    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << "no 802; log:\n" << readFile(m_log);
    std::vector<HandedRect> rects = rectsCovering(kWidth, kHeight);
    EXPECT_TRUE(coversFramebuffer(rects, kWidth, kHeight)) << testing::PrintToString(rects);
    for (const HandedRect &r : rects)
        EXPECT_EQ(0, r.encoding) << r; // raw: the client never offers another encoding
}

TEST_F(VncThroughGateway, XvncWithAWrongPasswordRefusesTheWorker) {
    if (!Xvnc::available())
        GTEST_SKIP() << "Xvnc or vncpasswd not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncSession(xvnc, "pelmora2"));

    // The user interface learns why: the text is no longer only logged.
    json ended = nextMessage(SSHHANDLER_MSG_VNC_ENDED);
    ASSERT_TRUE(ended.is_object()) << readFile(m_log);
    EXPECT_EQ("authentication failed (wrong password)", ended["text"]);
    EXPECT_EQ(localPortOf(m_viewer.get()), ended["client_port"]);
    EXPECT_FALSE(seen(SSHHANDLER_MSG_VNC_READY));
    EXPECT_FALSE(seen(SSHHANDLER_MSG_VNC_RECT));
}

// The screen stays live, and the local client that started the worker ends it by leaving: the
// worker's SSH session ends with the reason, and the user interface hears it.
TEST_F(VncThroughGateway, XvncKeepsSendingUntilTheLocalClientLeaves) {
    if (!Xvnc::available())
        GTEST_SKIP() << "Xvnc or vncpasswd not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncSession(xvnc, kXvncPassword));
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);
    std::vector<HandedRect> rects = rectsCovering(kWidth, kHeight);
    ASSERT_TRUE(coversFramebuffer(rects, kWidth, kHeight)) << testing::PrintToString(rects);
    // Xvnc answers an incremental request only when something changed: a new window does.
    testsupport::ChildProcess logo;
    std::string why;
    ASSERT_TRUE(xvnc.startProgram({"xlogo", "-geometry", "100x100+20+20"}, logo, why)) << why;
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_RECT).is_object()) << "no update after the first; log:\n"
                                                                  << readFile(m_log);

    const int clientPort = localPortOf(m_viewer.get());
    m_viewer = testsupport::Fd();
    json ended = nextMessage(SSHHANDLER_MSG_VNC_ENDED);
    ASSERT_TRUE(ended.is_object()) << readFile(m_log);
    EXPECT_EQ("local client disconnected (eof)", ended["text"]);
    EXPECT_EQ(clientPort, ended["client_port"]);
    EXPECT_FALSE(m_gateway.waitForLine("connection closed by client", kStepTimeout).empty())
        << "gateway-sim did not see the worker's session end";
}

// Runs a program to its end; its exit status and what it printed on stdout, then on stderr
// (kept in errorFile meanwhile).
int runTool(const std::vector<std::string> &argv, const std::string &errorFile, std::string &output) {
    testsupport::ChildProcess tool;
    if (!tool.start(argv, {}, errorFile))
        return -1;
    std::string line;
    while (tool.readLine(line, kStepTimeout))
        output += line + "\n";
    int status = tool.wait(kStepTimeout);
    output += readFile(errorFile);
    return status;
}

// `snapshot NAME FILE` writes the desktop as a PNG file with the server's very pixels, and ends
// its worker; a desktop that refuses the password gives an error naming the reason.
TEST_F(VncThroughGateway, SnapshotWritesTheDesktopAsPng) {
    if (!Xvnc::available() || !testsupport::onPath("import") || !testsupport::onPath("compare"))
        GTEST_SKIP() << "Xvnc, vncpasswd or ImageMagick not installed";
    Xvnc xvnc;
    testsupport::ChildProcess logo;
    ASSERT_NO_FATAL_FAILURE(startXvncSessionWithLogo(xvnc, logo));
    // The logo is on the screen once the worker of the session's own viewer has seen it.
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);

    const std::string file = m_dir + "/desk picture.png";
    m_cli.writeStdin("snapshot desk " + file + "\n");
    json done = json::parse(m_cli.waitForLine("\"snapshot\"", kStepTimeout), nullptr, false);
    ASSERT_TRUE(done.is_object()) << readFile(m_log);
    EXPECT_EQ("desk", done["service"]);
    EXPECT_EQ(file, done["file"]);
    EXPECT_EQ(kWidth, done["width"]);
    EXPECT_EQ(kHeight, done["height"]);
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(file).permissions());
    const std::string screen = m_dir + "/screen.png";
    std::string output;
    const std::string errors = m_dir + "/tool.err";
    ASSERT_EQ(0, runTool({"import", "-display", xvnc.display(), "-window", "root", screen}, errors, output)) << output;
    output.clear();
    EXPECT_EQ(0, runTool({"compare", "-metric", "AE", file, screen, "null:"}, errors, output)) << output;
    EXPECT_EQ("0", output) << "pixels that differ";
    // The snapshot's worker ends with its connection.
    json ended = nextMessage(SSHHANDLER_MSG_VNC_ENDED);
    ASSERT_TRUE(ended.is_object());
    EXPECT_EQ("local client disconnected (eof)", ended["text"]);
}

TEST_F(VncThroughGateway, SnapshotOfARefusingDesktopSaysWhy) {
    if (!Xvnc::available())
        GTEST_SKIP() << "Xvnc or vncpasswd not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncSession(xvnc, "pelmora2"));
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_ENDED).is_object()) << readFile(m_log);

    m_cli.writeStdin("snapshot desk " + m_dir + "/never.png\n");
    json error = json::parse(m_cli.waitForLine("\"error\"", kStepTimeout), nullptr, false);
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ("snapshot of desk failed: authentication failed (wrong password)", error["text"]);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/never.png"));
}

struct ForcedEncoding {
    const char *option; // pelmora-cli's --vnc-encoding
    int32_t encoding;   // what Xvnc then sends, as the worker's log names it
    bool lossless;
};

std::ostream &operator<<(std::ostream &out, const ForcedEncoding &c) {
    return out << c.option;
}

class VncEncodings : public VncThroughGateway, public testing::WithParamInterface<ForcedEncoding> {};

// CRC-32 of an area of a screen of 32-bit pixels, as the rectangle's bytes would have it.
uint32_t areaCrc(const std::vector<uint32_t> &screen, uint16_t screenWidth, const HandedRect &r) {
    std::vector<uint8_t> bytes;
    for (uint16_t row = r.y; row < r.y + r.height; ++row)
        for (uint16_t column = r.x; column < r.x + r.width; ++column)
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<uint8_t>(screen[size_t{row} * screenWidth + column] >> (8 * b)));
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The encodings of the rectangles the worker's log names.
std::set<int32_t> loggedEncodings(const std::string &log) {
    static const std::regex line("rfb rectangle [0-9]+x[0-9]+ at [0-9]+,[0-9]+, encoding (-?[0-9]+)");
    std::set<int32_t> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        found.insert(std::stoi((*it)[1].str()));
    return found;
}

// With each encoding forced in turn, a screen that changes after the first (raw) update reaches
// the consumer in that encoding, decoded to the server's pixels: every rectangle's CRC-32 equals
// that of the same area of a raw capture taken straight from Xvnc after the change, and the
// rectangles cover every pixel that changed.
TEST_P(VncEncodings, TheChangedScreenArrivesInTheForcedEncoding) {
    const ForcedEncoding &c = GetParam();
    if (!Xvnc::available() || !desktopSceneAvailable())
        GTEST_SKIP() << "Xvnc, vncpasswd or ImageMagick not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncWithScene(xvnc));
    RecordedScreen before;
    ASSERT_EQ("", rawScreen(xvnc, before));
    ASSERT_NO_FATAL_FAILURE(startSession(xvnc.port(), kXvncPassword, "", {"--vnc-encoding", c.option}, "3"));
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);
    ASSERT_TRUE(coversFramebuffer(rectsCovering(kWidth, kHeight), kWidth, kHeight));

    ASSERT_EQ("", paintDesktopScene(xvnc.display(), kWidth, kHeight, 1));
    RecordedScreen after;
    ASSERT_EQ("", rawScreen(xvnc, after));
    // Xvnc sends what changed (it compares the pixels), in one update or a few: the rectangles
    // until the line goes quiet.
    std::vector<bool> covered(size_t{kWidth} * kHeight);
    size_t rects = 0;
    json message = nextMessage(SSHHANDLER_MSG_VNC_RECT);
    for (std::string line; message.is_object();
         message = m_cli.readLine(line, 3s) ? json::parse(line, nullptr, false) : json()) {
        if (!message.contains("rect"))
            continue;
        const json &r = message["rect"];
        const HandedRect rect = rectOf(r);
        if (rect.encoding != SSHHANDLER_VNC_RECT_PIXELS)
            continue; // the cursor shape, sent once the client draws it
        ++rects;
        ASSERT_TRUE(r.contains("crc32")) << r.dump();
        if (c.lossless) {
            EXPECT_EQ(areaCrc(after.reference, kWidth, rect), r["crc32"].get<uint32_t>()) << rect;
        }
        for (uint16_t y = rect.y; y < rect.y + rect.height; ++y)
            for (uint16_t x = rect.x; x < rect.x + rect.width; ++x)
                covered[size_t{y} * kWidth + x] = true;
    }
    ASSERT_GT(rects, 0u) << readFile(m_log);
    size_t missed = 0;
    for (size_t i = 0; i < covered.size(); ++i)
        missed += before.reference[i] != after.reference[i] && !covered[i];
    EXPECT_EQ(0u, missed) << "changed pixels that no rectangle brought";

    // The server used the forced encoding (Xvnc takes RRE only where it suits, the next in the
    // client's order elsewhere); raw forced lists no other, so nothing else came.
    ASSERT_TRUE(logShows("rfb rectangle")) << readFile(m_log);
    std::set<int32_t> pixelEncodings;
    for (int32_t encoding : loggedEncodings(readFile(m_log)))
        if (encoding >= 0)
            pixelEncodings.insert(encoding);
    EXPECT_TRUE(pixelEncodings.contains(c.encoding)) << testing::PrintToString(pixelEncodings);
    if (c.encoding == RFB_ENCODING_RAW) {
        EXPECT_EQ(std::set<int32_t>{RFB_ENCODING_RAW}, pixelEncodings);
    }
}

INSTANTIATE_TEST_SUITE_P(Forced, VncEncodings,
                         testing::Values(ForcedEncoding{"tight", RFB_ENCODING_TIGHT, true},
                                         ForcedEncoding{"zrle", RFB_ENCODING_ZRLE, true},
                                         ForcedEncoding{"hextile", RFB_ENCODING_HEXTILE, true},
                                         ForcedEncoding{"rre", RFB_ENCODING_RRE, true},
                                         ForcedEncoding{"raw", RFB_ENCODING_RAW, true},
                                         ForcedEncoding{"tight:6", RFB_ENCODING_TIGHT, false}),
                         [](const testing::TestParamInfo<ForcedEncoding> &info) {
                             std::string name = info.param.option;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return name;
                         });

// xrandr on the server's display: the worker hands over the new size, then the whole new
// framebuffer arrives (the worker asks for all of it), with the server's very pixels; back to
// the first size likewise.
TEST_F(VncThroughGateway, AResizeOfTheServersScreenIsFollowed) {
    if (!Xvnc::available() || !testsupport::onPath("xrandr"))
        GTEST_SKIP() << "Xvnc, vncpasswd or xrandr not installed";
    Xvnc xvnc;
    testsupport::ChildProcess logo;
    ASSERT_NO_FATAL_FAILURE(startXvncSessionWithLogo(xvnc, logo));
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);
    ASSERT_TRUE(coversFramebuffer(rectsCovering(kWidth, kHeight), kWidth, kHeight));

    const std::string errors = m_dir + "/xrandr.err";
    for (const auto &[width, height] : {std::pair<uint16_t, uint16_t>{640, 480}, {kWidth, kHeight}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        std::string output;
        ASSERT_EQ(0, runTool({"xrandr", "-display", xvnc.display(), "-s",
                              std::to_string(width) + "x" + std::to_string(height)},
                             errors, output))
            << output;
        json message;
        do
            message = nextMessage(SSHHANDLER_MSG_VNC_RECT);
        while (message.is_object() && message["rect"]["encoding"] != SSHHANDLER_VNC_RECT_RESIZE);
        ASSERT_TRUE(message.is_object()) << "no resize; log:\n" << readFile(m_log);
        EXPECT_EQ(width, message["rect"]["w"]);
        EXPECT_EQ(height, message["rect"]["h"]);

        RecordedScreen screen;
        ASSERT_EQ("", rawScreen(xvnc, screen));
        ASSERT_EQ(width, screen.width);
        std::vector<HandedRect> rects;
        while (!coversFramebuffer(rects, width, height)) {
            message = nextMessage(SSHHANDLER_MSG_VNC_RECT);
            ASSERT_TRUE(message.is_object()) << testing::PrintToString(rects) << readFile(m_log);
            const json &r = message["rect"];
            if (r["encoding"] != SSHHANDLER_VNC_RECT_PIXELS)
                continue;
            rects.push_back(rectOf(r));
            EXPECT_EQ(areaCrc(screen.reference, width, rects.back()), r["crc32"].get<uint32_t>()) << rects.back();
        }
    }
}

// The user's quality reaches the running worker on the input path: with JPEG the photo arrives
// changed (lossy), with lossless every rectangle has the server's very pixels again.
TEST_F(VncThroughGateway, TheChosenQualityReachesTheRunningWorker) {
    if (!Xvnc::available() || !desktopSceneAvailable())
        GTEST_SKIP() << "Xvnc, vncpasswd or ImageMagick not installed";
    Xvnc xvnc;
    ASSERT_NO_FATAL_FAILURE(startXvncWithScene(xvnc));
    ASSERT_NO_FATAL_FAILURE(startSession(xvnc.port(), kXvncPassword));
    json message = nextMessage(SSHHANDLER_MSG_VNC_RECT);
    ASSERT_TRUE(message.is_object() && message.contains("tid")) << readFile(m_log);
    const std::string tid = std::to_string(message["tid"].get<uint32_t>());
    ASSERT_TRUE(logShows("rfb encodings asked for, lossless")) << readFile(m_log);

    m_cli.writeStdin("quality " + tid + " none\n");
    EXPECT_FALSE(m_cli.waitForLine("cannot set the quality: " + tid + " none", kStepTimeout).empty());

    struct Step {
        const char *setting;
        const char *logged;
        bool lossless;
    };
    int variant = 0;
    for (const Step &step : {Step{"2", "rfb encodings asked for, jpeg quality 2", false},
                             Step{"lossless", "rfb encodings asked for, lossless", true}}) {
        SCOPED_TRACE(step.setting);
        const size_t logged = readFile(m_log).size();
        m_cli.writeStdin("quality " + tid + " " + step.setting + "\n");
        ASSERT_TRUE(logShows(step.logged, logged)) << readFile(m_log);
        ASSERT_EQ("", paintDesktopScene(xvnc.display(), kWidth, kHeight, ++variant % 2));
        RecordedScreen screen;
        ASSERT_EQ("", rawScreen(xvnc, screen));
        size_t exact = 0, rects = 0;
        for (std::string line; m_cli.readLine(line, 3s);) {
            message = json::parse(line, nullptr, false);
            if (!message.is_object() || !message.contains("rect") || message["rect"]["encoding"] != 0)
                continue;
            const json &r = message["rect"];
            ++rects;
            exact += areaCrc(screen.reference, kWidth, rectOf(r)) == r["crc32"].get<uint32_t>();
        }
        ASSERT_GT(rects, 0u);
        if (step.lossless) {
            EXPECT_EQ(rects, exact);
        } else {
            EXPECT_LT(exact, rects) << "no lossy rectangle";
        }
    }
}

// Over the real channel: Bell messages and an empty update between updates, several rectangles
// in one update, and a rectangle outside the framebuffer that ends the worker.
TEST_F(VncThroughGateway, ScriptedServerUpdatesReachTheConsumer) {
    ServerScript script;
    script.afterHandshake = bell() + framebufferUpdate({}) + bell() +
                            framebufferUpdate({rectangle(0, 0, 64, 24, 0, 1), rectangle(0, 24, 64, 24, 0, 2)}) +
                            bell() + framebufferUpdate({rectangle(0, 40, 64, 9, 0, 3)});
    ScriptedRfbServer server(script);
    ASSERT_NO_FATAL_FAILURE(startSession(server.port(), "password"));

    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);
    std::vector<HandedRect> rects = rectsCovering(64, 48);
    EXPECT_EQ((std::vector<HandedRect>{{0, 0, 64, 24, 0, {}}, {0, 24, 64, 24, 0, {}}}), rects);
    EXPECT_TRUE(logShows("setting (desk) last error to: 801 / framebufferupdate rectangle 64x9 at 0,40 outside"))
        << readFile(m_log);
    drainMessages();
    EXPECT_EQ(1, std::count(m_seen.begin(), m_seen.end(), SSHHANDLER_MSG_VNC_READY));
    EXPECT_EQ(2, std::count(m_seen.begin(), m_seen.end(), SSHHANDLER_MSG_VNC_RECT));
}

// A worker waiting for a server that never answers (the handshake reads have no time limit) is
// stopped by the session's end, in time, and releases what it holds.
TEST_F(VncThroughGateway, QuitStopsAWorkerWaitingInTheHandshake) {
    ServerScript script;
    script.silentAfterGreeting = true;
    ScriptedRfbServer server(script);
    ASSERT_NO_FATAL_FAILURE(startSession(server.port(), "password"));
    ASSERT_TRUE(logShows("rfb server version 3.8")) << readFile(m_log);

    m_cli.writeStdin("quit\n");
    EXPECT_EQ(0, m_cli.wait(kStepTimeout));
    const std::string log = readFile(m_log);
    EXPECT_EQ(std::string::npos, log.find("did not stop")) << log;
    EXPECT_EQ("RFB 003.007\n", server.received());
}

// A byte of the worker's own SSH session flipped on the way (while the server floods it with Bell
// messages): the worker ends on the transport error and its waiting viewer gets a reset, not an
// end of file.
TEST_F(VncThroughGateway, ACorruptedPacketEndsTheWorkerAndResetsItsViewer) {
    if (!std::filesystem::exists(testsupport::builtProgram("tamper-relay")))
        GTEST_SKIP() << "tamper-relay is not built";
    ServerScript script;
    script.width = 64;
    script.height = 48;
    script.flood = Bytes(65536, '\x02');
    ScriptedRfbServer server(script);
    ASSERT_NO_FATAL_FAILURE(startSession(server.port(), "password", "down:1:300007"));
    ASSERT_FALSE(m_relay.waitForLine("\"flipped\"", kStepTimeout).empty()) << readFile(m_log);
    EXPECT_TRUE(logShows("setting (desk) last error to: 601 / remote server disconnected (read/")) << readFile(m_log);

    pollfd entry{m_viewer.get(), POLLIN, 0};
    ASSERT_EQ(1, poll(&entry, 1, 30000)) << "the viewer's connection stays open";
    char byte;
    EXPECT_EQ(-1, recv(m_viewer.get(), &byte, 1, 0)) << "the viewer got an end of file, not a reset";
    EXPECT_EQ(ECONNRESET, errno);
    m_cli.writeStdin("quit\n");
    EXPECT_EQ(0, m_cli.wait(kStepTimeout));
}

// A server that never stops sending keeps the worker busy in one of its read loops; quit still
// stops it at once (the teardown would log "did not stop" after waiting 5 s for it).
struct FloodCase {
    const char *what;
    uint16_t width, height;
    Bytes afterHandshake, flood;
};

std::ostream &operator<<(std::ostream &out, const FloodCase &c) {
    return out << c.what;
}

class VncFlood : public VncThroughGateway, public testing::WithParamInterface<FloodCase> {};

TEST_P(VncFlood, QuitStopsTheWorkerAtOnce) {
    const FloodCase &c = GetParam();
    ServerScript script;
    script.width = c.width;
    script.height = c.height;
    script.afterHandshake = c.afterHandshake;
    script.flood = c.flood;
    ScriptedRfbServer server(script);
    ASSERT_NO_FATAL_FAILURE(startSession(server.port(), "password"));
    ASSERT_TRUE(nextMessage(SSHHANDLER_MSG_VNC_READY).is_object()) << readFile(m_log);
    std::this_thread::sleep_for(300ms); // the flood is under way

    const auto asked = std::chrono::steady_clock::now();
    m_cli.writeStdin("quit\n");
    EXPECT_EQ(0, m_cli.wait(kStepTimeout));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("quit_ms", static_cast<int>(took.count()));
    const std::string log = readFile(m_log);
    EXPECT_EQ(std::string::npos, log.find("did not stop")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, VncFlood,
    testing::Values(FloodCase{"bells", 64, 48, {}, Bytes(65536, '\x02')},
                    // An announced clipboard text of 4 GiB that keeps coming.
                    FloodCase{"cut_text", 64, 48, Bytes("\x03\0\0\0\xff\xff\xff\xff", 8), Bytes(65536, 'x')},
                    // The pixels of one 4096 x 4096 rectangle (64 MiB) that keep coming.
                    FloodCase{"pixels", 4096, 4096, framebufferUpdate({rectangle(0, 0, 4096, 4096, 0, 0, 0)}),
                              Bytes(65536, '\x07')}),
    [](const testing::TestParamInfo<FloodCase> &info) { return std::string(info.param.what); });

} // namespace
} // namespace vnctest
