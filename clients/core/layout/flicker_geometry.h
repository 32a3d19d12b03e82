#pragma once
// The flicker pattern without a drawing library: the frame picture's polygons and discs, the display
// scale arithmetic, and which frame a code shows at a position. Picture coordinates are units of
// the 460 x 120 frame, origin at the lower-left corner, y upwards.
#include "clients/core/layout/geometry.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace flicker {

inline constexpr double FRAME_WIDTH = 460;  // units
inline constexpr double FRAME_HEIGHT = 120; // units
inline constexpr int FRAME_COUNT = 64;      // one picture per six-bit frame value
inline constexpr int BAR_COUNT = 6;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point &) const = default;
};

// Closed polygons, first vertex first; the last vertex connects back to the first.
using Polygon = std::span<const Point>;

// Bar 0 (the leftmost) carries bit 0x20, bar 5 bit 0x01; a bar is black where its bit is 0.
Polygon barPolygon(int bar);
inline constexpr unsigned barMask(int bar) {
    return 0x20u >> bar;
}
Polygon borderPolygon();
Polygon bracketLeftPolygon();
Polygon bracketRightPolygon();
// The four red discs, each the ellipse inscribed in its rectangle, in painting order.
const std::array<Rect, 4> &discRects();

// The display scale is a 32-bit float, stepped in 64-bit arithmetic so that rounding errors
// accumulate exactly as the token's users have always seen them (21 steps up reach 3.0999992).
inline constexpr float INITIAL_SCALE = 1.0f;
float scaleUp(float scale);   // one step of 0.1 up unless the scale is already above 3.0
float scaleDown(float scale); // one step of 0.1 down unless that would reach 0.1 or less
// The scaled picture rectangle centred on the unscaled one; every term in 32-bit floats.
Rect scaledFrameRect(float scale);

// What one paint shows for a code whose next pair starts at `position`.
struct FrameStep {
    int value = NO_FRAME;    // 0..255 for a hexadecimal pair, NO_FRAME for none
    size_t nextPosition = 0; // where the following paint starts
    static constexpr int NO_FRAME = -1;
    bool operator==(const FrameStep &) const = default;
};
// Pairs are read from the first character; after the last complete pair the code starts again.
// A final unpaired digit counts as the end of the code, and a code without a complete pair shows
// nothing. Values 64 and above, and pairs that are not two hexadecimal digits, show no picture
// but still use up their paint.
FrameStep frameStep(std::string_view code, size_t position);
inline bool hasPicture(int value) {
    return value >= 0 && value < FRAME_COUNT;
}

} // namespace flicker
