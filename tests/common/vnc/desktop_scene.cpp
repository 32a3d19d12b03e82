/*
 * Paints a synthetic desktop picture with ImageMagick's convert and has display make it the
 * background of an X server's root window. The two programs run one after the other as child
 * processes and hand the picture over as a PNG in a temporary directory, which therefore has to
 * exist until display has ended. Errors come back as text, and an empty string means success.
 */
#include "tests/common/vnc/desktop_scene.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/paths.h"

namespace vnctest {

namespace {

// An ImageMagick drawing command that takes two opposite corners, not a corner and a size.
std::string box(int x0, int y0, int x1, int y1) {
    return "rectangle " + std::to_string(x0) + "," + std::to_string(y0) + " " + std::to_string(x1) + "," +
           std::to_string(y1);
}

std::string at(int x, int y) {
    return "+" + std::to_string(x) + "+" + std::to_string(y);
}

} // namespace

bool desktopSceneAvailable() {
    return testsupport::onPath("convert") && testsupport::onPath("display");
}

std::string paintDesktopScene(const std::string &display, uint16_t width, uint16_t height, int variant) {
    const int w = width, h = height;
    const int point = h >= 600 ? 14 : 10;
    std::string page, terminal;
    // Each line is given twice the font size: a height of 768 uses 14 points and gets 768 / 28 =
    // 27 lines.
    for (int line = 0; line < h / (point * 2); ++line) {
        page += "Line " + std::to_string(line + 100 * variant) +
                ": The quick brown fox jumps over the lazy dog, 0123456789.\n";
        terminal += "user@host:~$ ls -l /var/log/" + std::to_string(line) + "  drwxr-xr-x 2 root root 4096\n";
    }
    const std::string dir = testsupport::makeTempDir("pelmora-scene");
    // Removes the directory on every way out, the early error returns included. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove{dir};
    const std::string scene = dir + "/desktop.png";
    // 30% of the width by 35% of the height, rounded down: 307x268 on a 1024x768 screen.
    const std::string photo = std::to_string(w * 3 / 10) + "x" + std::to_string(h * 35 / 100);
    // The order matters: a setting such as -fill or -font holds for the operations after it, and
    // later shapes cover earlier ones. The parentheses build the photo as an image of its own,
    // which -composite then lays on the desktop. The fixed seed gives the same photo for the same
    // variant.
    const std::vector<std::string> convert = {
        "convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:#5a7a9a",
        // The page: white, a toolbar, text.
        "-fill", "white", "-draw", box(w / 20, h / 20, w * 6 / 10, h * 9 / 10), "-fill", "#dde3ea", "-draw",
        box(w / 20, h / 20, w * 6 / 10, h / 20 + point * 3), "-font", "DejaVu-Sans", "-pointsize",
        std::to_string(point), "-fill", "#202020", "-annotate", at(w / 20 + 8, h / 20 + point * 5), page,
        // The terminal: black, green monospace text.
        "-fill", "black", "-draw", box(w * 65 / 100, h * 45 / 100, w * 95 / 100, h * 9 / 10), "-font",
        "DejaVu-Sans-Mono", "-fill", "#30e030", "-annotate", at(w * 65 / 100 + 6, h * 45 / 100 + point * 2), terminal,
        // The photo.
        "(", "-size", photo, "-seed", std::to_string(7 + variant), "plasma:fractal", "-blur", "0x1", ")", "-geometry",
        at(w * 65 / 100, h / 20), "-composite", "-depth", "8", scene};
    // Waiting for the end matters as much as the exit status, since display reads the file convert
    // writes.
    testsupport::ChildProcess painter;
    if (!painter.start(convert) || painter.wait(std::chrono::seconds(120)) != 0)
        return "ImageMagick's convert failed";
    testsupport::ChildProcess root;
    // display -window root sets the background and ends with 1.
    if (!root.start({"display", "-window", "root", scene}, {{"DISPLAY", display}}))
        return "ImageMagick's display did not start";
    const int status = root.wait(std::chrono::seconds(120));
    if (status != 0 && status != 1)
        return "ImageMagick's display failed";
    return {};
}

} // namespace vnctest
