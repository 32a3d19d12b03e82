#pragma once
// A typical desktop painted on an X display with ImageMagick: a browser-like page of text, a
// photo and a terminal on a flat background, scaled to the screen's size, so each encoding meets
// the content it was made for (JPEG the photo, palettes the text, fills the flat parts).
#include <cstdint>
#include <string>

namespace vnctest {

// True when ImageMagick's convert and display are installed.
bool desktopSceneAvailable();
// Paints the scene as the root window's background of display (":N"). Empty text, or what failed.
// Another variant paints another photo and other text, so the whole screen changes.
std::string paintDesktopScene(const std::string &display, uint16_t width, uint16_t height, int variant = 0);

} // namespace vnctest
