// Each decoder against what a real Xvnc sends for one screen (a photo, flat colours, text): the
// screen decoded from the encoding under test equals the same screen in raw pixels. With
// PELMORA_RFB_RECORD_DIR set, the recorded streams are written there (how the fuzz corpus was
// seeded: PELMORA_RFB_RECORD_DIR=fuzz/rfb_decode/corpus ctest -R RfbDecodeXvnc).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/paths.h"
#include "tests/vnc/rfb_recorder.h"
#include "tests/vnc/xvnc.h"

namespace vnctest {
namespace {

// Not a multiple of Hextile's 16 or ZRLE's 64 in height, so the last tiles are cut.
constexpr uint16_t kWidth = 400;
constexpr uint16_t kHeight = 300;
constexpr char kPassword[] = "pelmora1";

bool run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {}) {
    testsupport::ChildProcess child;
    if (!child.start(argv, env))
        return false;
    const int status = child.wait(std::chrono::seconds(60));
    // display -window root sets the background and ends with 1.
    return status == 0 || (argv[0] == "display" && status == 1);
}

class RfbDecodeXvnc : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Xvnc::available() || !testsupport::onPath("convert") || !testsupport::onPath("display"))
            return;
        s_xvnc = new Xvnc();
        std::string why;
        if (!s_xvnc->start(kPassword, kWidth, kHeight, why)) {
            s_why = why;
            return;
        }
        s_dir = testsupport::makeTempDir("pelmora-rfb-screen");
        const std::string scene = s_dir + "/scene.png";
        // A photo-like half (JPEG's case), a flat block (fill), text on white (palettes).
        if (!run({"convert",
                  "-size",
                  "400x300",
                  "xc:white",
                  "(",
                  "-size",
                  "400x150",
                  "-seed",
                  "7",
                  "plasma:fractal",
                  ")",
                  "-geometry",
                  "+0+0",
                  "-composite",
                  "-fill",
                  "#3060c0",
                  "-draw",
                  "rectangle 10,160 150,290",
                  "-font",
                  "DejaVu-Sans",
                  "-pointsize",
                  "14",
                  "-fill",
                  "black",
                  "-annotate",
                  "+170+180",
                  "user@host:~$ ls -l /tmp",
                  "-annotate",
                  "+170+200",
                  "drwxr-xr-x 2 user user 4096 .",
                  "-depth",
                  "8",
                  scene}) ||
            !run({"display", "-window", "root", scene}, {{"DISPLAY", s_xvnc->display()}}))
            s_why = "could not paint the screen with ImageMagick";
    }
    static void TearDownTestSuite() {
        delete s_xvnc;
        s_xvnc = nullptr;
    }
    void SetUp() override {
        if (!s_xvnc)
            GTEST_SKIP() << "Xvnc, vncpasswd or ImageMagick not installed";
        ASSERT_TRUE(s_why.empty()) << s_why;
    }
    static Xvnc *s_xvnc;
    static std::string s_why;
    static std::string s_dir;
};
Xvnc *RfbDecodeXvnc::s_xvnc = nullptr;
std::string RfbDecodeXvnc::s_why;
std::string RfbDecodeXvnc::s_dir;

struct EncodingCase {
    const char *name;
    int32_t encoding;
    int quality; // JPEG quality level, -1 lossless
};

std::vector<int32_t> forced(const EncodingCase &c) {
    // Only the encoding under test beside the pseudo-encodings: Xvnc must use it or raw.
    std::vector<int32_t> list = {c.encoding, RFB_ENCODING_CURSOR, RFB_ENCODING_EXTENDED_DESKTOP_SIZE,
                                 RFB_ENCODING_DESKTOP_SIZE, RFB_ENCODING_LAST_RECT};
    if (c.quality >= 0)
        list.push_back(RFB_ENCODING_JPEG_QUALITY_0 + c.quality);
    return list;
}

// Mean absolute difference per colour component.
double meanError(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift : {0, 8, 16})
            sum += std::abs(static_cast<int>((a[i] >> shift) & 255) - static_cast<int>((b[i] >> shift) & 255));
    return sum / (3.0 * static_cast<double>(a.size()));
}

TEST_F(RfbDecodeXvnc, EveryEncodingDecodesToTheRawScreen) {
    const EncodingCase cases[] = {
        {"rre", RFB_ENCODING_RRE, -1},     {"hextile", RFB_ENCODING_HEXTILE, -1}, {"zrle", RFB_ENCODING_ZRLE, -1},
        {"tight", RFB_ENCODING_TIGHT, -1}, {"tight-jpeg", RFB_ENCODING_TIGHT, 8},
    };
    for (const EncodingCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordedScreen screen;
        ASSERT_EQ("", recordScreen(s_xvnc->port(), kPassword, forced(c), screen));
        ASSERT_EQ(size_t{kWidth} * kHeight, screen.reference.size());
        EXPECT_NE(screen.encodings.end(), std::find(screen.encodings.begin(), screen.encodings.end(), c.encoding))
            << "Xvnc did not use the encoding asked for";
        // Xvnc sends a cursor (empty: no program set one) and ends its updates with LastRect.
        for (int32_t pseudo : {RFB_ENCODING_CURSOR, RFB_ENCODING_LAST_RECT})
            EXPECT_NE(screen.encodings.end(), std::find(screen.encodings.begin(), screen.encodings.end(), pseudo))
                << pseudo << " missing from " << testing::PrintToString(screen.encodings);
        // The screen is not blank: the scene is there.
        EXPECT_NE(screen.reference.front(), screen.reference.back());
        if (c.quality < 0) {
            EXPECT_TRUE(screen.decoded == screen.reference)
                << "mean error " << meanError(screen.decoded, screen.reference);
        } else {
            EXPECT_LT(meanError(screen.decoded, screen.reference), 4.0);
            EXPECT_FALSE(screen.decoded == screen.reference) << "JPEG at quality 8 should lose a little";
        }
        // The recording alone decodes to the same screen: the fuzz seeds are whole.
        std::vector<uint32_t> replayed;
        EXPECT_EQ("", replayStream(screen.stream, &replayed));
        EXPECT_TRUE(replayed == screen.decoded);

        // A part of the screen across the photo's edge, the flat block and the text: rectangles
        // away from the origin, and a small stream for the fuzz corpus.
        const Area part{130, 120, 96, 70};
        RecordedScreen piece;
        ASSERT_EQ("", recordScreen(s_xvnc->port(), kPassword, forced(c), piece, part));
        for (uint16_t y = part.y; y < part.y + part.height; ++y)
            for (uint16_t x = part.x; x < part.x + part.width; ++x) {
                const size_t i = size_t{y} * kWidth + x;
                if (c.quality < 0)
                    ASSERT_EQ(piece.reference[i], piece.decoded[i]) << x << "," << y;
                else
                    for (int shift : {0, 8, 16})
                        ASSERT_NEAR(int(piece.reference[i] >> shift) & 255, int(piece.decoded[i] >> shift) & 255, 64);
            }
        if (const char *dir = getenv("PELMORA_RFB_RECORD_DIR"))
            std::ofstream(std::string(dir) + "/xvnc-" + c.name, std::ios::binary) << piece.stream;
    }
}

// Xvnc is asked for several encodings and, in TigerVNC's way, uses the first it knows.
TEST_F(RfbDecodeXvnc, TheClientsOrderChoosesTheEncoding) {
    for (int32_t preferred : {RFB_ENCODING_ZRLE, RFB_ENCODING_HEXTILE}) {
        RecordedScreen screen;
        ASSERT_EQ("", recordScreen(s_xvnc->port(), kPassword, rfb_client_encodings(preferred, -1, 6), screen));
        EXPECT_TRUE(screen.decoded == screen.reference);
        EXPECT_NE(screen.encodings.end(), std::find(screen.encodings.begin(), screen.encodings.end(), preferred));
    }
}

} // namespace
} // namespace vnctest
