// A real Xvnc showing the typical desktop of the decoder tests (a page of text, a photo, a
// terminal), for encodings.py, with the VNC password "bench" (none on a command line): prints
// {"display", "port"} once it serves, then takes commands on standard input: "paint N" paints
// variant N (another photo and other text) and answers "painted"; the end of input stops Xvnc.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/common/vnc/desktop_scene.h"
#include "tests/common/vnc/xvnc.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_vnc_desktop WIDTH HEIGHT\n");
        return 2;
    }
    const auto width = static_cast<uint16_t>(atoi(argv[1])), height = static_cast<uint16_t>(atoi(argv[2]));
    if (!vnctest::Xvnc::available() || !vnctest::desktopSceneAvailable()) {
        fprintf(stderr, "bench_vnc_desktop: needs Xvnc, vncpasswd and ImageMagick\n");
        return 1;
    }
    vnctest::Xvnc xvnc;
    std::string why;
    if (!xvnc.start("bench", width, height, why) ||
        !(why = vnctest::paintDesktopScene(xvnc.display(), width, height, 0)).empty()) {
        fprintf(stderr, "bench_vnc_desktop: %s\n", why.c_str());
        return 1;
    }
    printf("{\"display\": \"%s\", \"port\": %u}\n", xvnc.display().c_str(), xvnc.port());
    fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("paint ", 0) != 0)
            continue;
        why = vnctest::paintDesktopScene(xvnc.display(), width, height, atoi(line.c_str() + 6));
        printf("%s\n", why.empty() ? "painted" : why.c_str());
        fflush(stdout);
    }
    return 0;
}
