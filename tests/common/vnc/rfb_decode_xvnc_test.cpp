// Each decoder against what a real Xvnc sends for one screen (a page, a photo, a terminal): the
// screen decoded from the encoding under test equals the same screen in raw pixels. With
// PELMORA_RFB_RECORD_DIR set, the recorded streams are written there (how the fuzz corpus was
// seeded: PELMORA_RFB_RECORD_DIR=fuzz/rfb_decode/corpus ctest -R RfbDecodeXvnc).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "tests/common/vnc/desktop_scene.h"
#include "tests/common/vnc/rfb_recorder.h"
#include "tests/common/vnc/xvnc.h"
#include "tests/support/paths.h"

namespace vnctest {
namespace {

// Not a multiple of Hextile's 16 or ZRLE's 64 in height, so the last tiles are cut.
constexpr uint16_t kWidth = 400;
constexpr uint16_t kHeight = 300;
constexpr char kPassword[] = "pelmora1";

class RfbDecodeXvnc : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Xvnc::available() || !desktopSceneAvailable())
            return;
        s_xvnc = new Xvnc();
        std::string why;
        if (!s_xvnc->start(kPassword, kWidth, kHeight, why)) {
            s_why = why;
            return;
        }
        s_why = paintDesktopScene(s_xvnc->display(), kWidth, kHeight);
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
};
Xvnc *RfbDecodeXvnc::s_xvnc = nullptr;
std::string RfbDecodeXvnc::s_why;

struct EncodingCase {
    const char *name;
    int32_t encoding;
    int quality; // JPEG quality level, -1 lossless
};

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
        ASSERT_EQ("", recordScreen(s_xvnc->port(), kPassword, forcedEncodings(c.encoding, c.quality), screen));
        ASSERT_EQ(size_t{kWidth} * kHeight, screen.reference.size());
        EXPECT_NE(screen.encodings.end(), std::find(screen.encodings.begin(), screen.encodings.end(), c.encoding))
            << "Xvnc did not use the encoding asked for";
        // Xvnc sends a cursor (empty: no program set one) and ends its updates with LastRect.
        for (int32_t pseudo : {RFB_ENCODING_CURSOR, RFB_ENCODING_LAST_RECT})
            EXPECT_NE(screen.encodings.end(), std::find(screen.encodings.begin(), screen.encodings.end(), pseudo))
                << pseudo << " missing from " << testing::PrintToString(screen.encodings);
        // The scene is there: the photo alone has thousands of colours.
        EXPECT_GT(std::set<uint32_t>(screen.reference.begin(), screen.reference.end()).size(), 1000u);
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

        // A part of the screen across the page, the photo, the terminal and the background:
        // rectangles away from the origin, and a small stream for the fuzz corpus.
        const Area part{200, 90, 96, 70};
        RecordedScreen piece;
        ASSERT_EQ("", recordScreen(s_xvnc->port(), kPassword, forcedEncodings(c.encoding, c.quality), piece, part));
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
