// One typical desktop (a page of text, a photo, a terminal) on a real Xvnc, recorded once per
// encoding as a full screen: the bytes the server sends for it, what that costs on a 20 Mbit/s
// line, and the client's time to decode it (median of the replays of the recorded stream).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/vnc/desktop_scene.h"
#include "tests/common/vnc/rfb_recorder.h"
#include "tests/common/vnc/xvnc.h"

using namespace vnctest;

namespace {

struct Case {
    const char *name;
    int32_t encoding;
    int quality; // -1 lossless
};

} // namespace

int main(int argc, char **argv) {
    uint16_t width = 1920, height = 1080;
    int repeats = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--width"))
            width = static_cast<uint16_t>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--height"))
            height = static_cast<uint16_t>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--repeats"))
            repeats = std::max(1, atoi(argv[i + 1]));
    }
    if (!Xvnc::available() || !desktopSceneAvailable()) {
        fprintf(stderr, "bench_rfb_decode: needs Xvnc, vncpasswd and ImageMagick\n");
        return 1;
    }
    Xvnc xvnc;
    std::string why;
    if (!xvnc.start("pelmora1", width, height, why)) {
        fprintf(stderr, "bench_rfb_decode: %s\n", why.c_str());
        return 1;
    }
    if (!(why = paintDesktopScene(xvnc.display(), width, height)).empty()) {
        fprintf(stderr, "bench_rfb_decode: %s\n", why.c_str());
        return 1;
    }
    const Case cases[] = {{"raw", RFB_ENCODING_RAW, -1},          {"rre", RFB_ENCODING_RRE, -1},
                          {"hextile", RFB_ENCODING_HEXTILE, -1},  {"zrle", RFB_ENCODING_ZRLE, -1},
                          {"tight", RFB_ENCODING_TIGHT, -1},      {"tight jpeg 8", RFB_ENCODING_TIGHT, 8},
                          {"tight jpeg 5", RFB_ENCODING_TIGHT, 5}};
    printf("desktop %ux%u, %d decodes each\n\n", width, height, repeats);
    printf("| encoding | bytes per full screen | of raw | at 20 Mbit/s | decode ms (median) |\n");
    printf("|---|---|---|---|---|\n");
    double rawBytes = 0;
    for (const Case &c : cases) {
        RecordedScreen screen;
        if (!(why = recordScreen(xvnc.port(), "pelmora1", forcedEncodings(c.encoding, c.quality), screen)).empty()) {
            fprintf(stderr, "bench_rfb_decode: %s: %s\n", c.name, why.c_str());
            return 1;
        }
        std::vector<double> ms;
        for (int r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            replayStream(screen.stream);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        // The update's own 4-byte header replaces the replay format's size.
        const double bytes = static_cast<double>(screen.stream.size());
        if (c.encoding == RFB_ENCODING_RAW)
            rawBytes = bytes;
        printf("| %s | %.0f | %.3f | %.2f s | %.1f |\n", c.name, bytes, rawBytes > 0 ? bytes / rawBytes : 1.0,
               bytes * 8 / 20e6, ms[ms.size() / 2]);
        fflush(stdout);
    }
    return 0;
}
