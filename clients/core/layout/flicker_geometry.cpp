#include "clients/core/layout/flicker_geometry.h"

#include "common/util/hex.h"

namespace flicker {
namespace {

// Neighbouring bars are one unit apart; together they fill the trapezoid of the border.
constexpr Point BIT1[] = {{105, 112}, {146, 112}, {73, 3}, {1, 3}, {1, 8}};
constexpr Point BIT2[] = {{147, 112}, {188, 112}, {152, 3}, {74, 3}};
constexpr Point BIT3[] = {{189, 112}, {229, 112}, {229, 3}, {153, 3}};
constexpr Point BIT4[] = {{230, 112}, {271, 112}, {307, 3}, {230, 3}};
constexpr Point BIT5[] = {{272, 112}, {312, 112}, {384, 3}, {308, 3}};
constexpr Point BIT6[] = {{313, 112}, {355, 112}, {459, 8}, {459, 3}, {385, 3}};
constexpr Point BORDER[] = {{105, 112}, {1, 8}, {1, 3}, {459, 3}, {459, 8}, {355, 112}};
constexpr Point BRACKET_L[] = {{16, 25}, {5, 36}, {89, 120}, {114, 120}, {114, 113}, {104, 113}};
constexpr Point BRACKET_R[] = {{444, 25}, {455, 36}, {371, 120}, {346, 120}, {346, 113}, {356, 113}};

constexpr std::array<Polygon, BAR_COUNT> BARS = {BIT1, BIT2, BIT3, BIT4, BIT5, BIT6};

constexpr std::array<Rect, 4> DISCS = {
    Rect{3, 23, 15, 15},
    Rect{442, 23, 15, 15},
    Rect{112, 113, 7, 7},
    Rect{341, 113, 7, 7},
};

constexpr float MAX_SCALE_TO_STEP_FROM = 3.0f;
constexpr double SCALE_STEP = 0.1;

} // namespace

Polygon barPolygon(int bar) {
    return bar >= 0 && bar < BAR_COUNT ? BARS[static_cast<size_t>(bar)] : Polygon{};
}
Polygon borderPolygon() {
    return BORDER;
}
Polygon bracketLeftPolygon() {
    return BRACKET_L;
}
Polygon bracketRightPolygon() {
    return BRACKET_R;
}
const std::array<Rect, 4> &discRects() {
    return DISCS;
}

float scaleUp(float scale) {
    if (scale > MAX_SCALE_TO_STEP_FROM)
        return scale;
    return static_cast<float>(static_cast<double>(scale) + SCALE_STEP);
}

float scaleDown(float scale) {
    const double wide = scale;
    if (SCALE_STEP >= wide)
        return scale;
    return static_cast<float>(wide - SCALE_STEP);
}

Rect scaledFrameRect(float s) {
    const float w = static_cast<float>(FRAME_WIDTH);
    const float h = static_cast<float>(FRAME_HEIGHT);
    const float x = (s * -w + w) / 2.0f;
    const float y = (s * -h + h) / 2.0f;
    return Rect{x, y, s * w, s * h};
}

FrameStep frameStep(std::string_view code, size_t position) {
    const size_t pairedLength = code.size() - code.size() % 2;
    if (pairedLength == 0)
        return FrameStep{FrameStep::NO_FRAME, 0};
    if (position >= pairedLength)
        position = 0;
    const std::optional<uint8_t> value = hex_value(code.substr(position, 2));
    return FrameStep{value ? int(*value) : FrameStep::NO_FRAME, position + 2};
}

} // namespace flicker
