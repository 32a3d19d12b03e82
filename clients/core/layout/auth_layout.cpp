#include "clients/core/layout/auth_layout.h"

#include "clients/core/layout/flicker_geometry.h"

namespace authlayout {
namespace {

constexpr double MIN_WIDTH = flicker::FRAME_WIDTH;
constexpr double PATTERN_AREA_HEIGHT = 125; // the pattern and its margin, type 0 only
constexpr double CONTROL_AREA_HEIGHT = 43;  // the control row and its margins
constexpr double PATTERN_TOP_MARGIN = 130;  // from the pattern's bottom edge to the logo
constexpr double CONTROL_ROW_BASE = 38;     // yb for every type: the row lies at y = 8 to 33
constexpr double RESCALED_PATTERN_Y = 35;
constexpr double FRAME_EXTRA_HEIGHT = 10;
constexpr double LOGO_RESCALED_DROP = 10;

} // namespace

AuthWindowLayout authWindowLayout(int authType, std::optional<Size> logo) {
    const bool flicker = authType == AUTH_TYPE_FLICKER;
    double width = MIN_WIDTH;
    double height = flicker ? PATTERN_AREA_HEIGHT : 0;
    const double logoHeight = logo ? logo->height : 0;

    AuthWindowLayout layout;
    if (logo) {
        if (logo->width > width)
            width = logo->width;
        height += logo->height + CONTROL_AREA_HEIGHT;
        layout.logo = Rect{(width - logo->width) / 2, height - logo->height, logo->width, logo->height};
    } else {
        height += CONTROL_AREA_HEIGHT;
    }
    layout.content = Rect{WINDOW_X, WINDOW_Y, width, height};

    // For type 0 the row hangs below the pattern (yb is always 38); the same base keeps the row
    // inside the shorter window of the other types, whose formula would put it below the edge.
    const double yb = flicker ? height - logoHeight - PATTERN_TOP_MARGIN : CONTROL_ROW_BASE;
    if (flicker) {
        layout.pattern = Rect{0, yb, flicker::FRAME_WIDTH, flicker::FRAME_HEIGHT};
        layout.plus = Rect{5, yb - 30, 25, 25};
        layout.minus = Rect{35, yb - 30, 25, 25};
        layout.label = Rect{65, yb - 29, 200, 22};
    } else {
        layout.label = Rect{5, yb - 29, 200, 22}; // no scale buttons to leave room for
    }
    layout.response = Rect{220, yb - 27, 160, 22};
    layout.ok = Rect{400, yb - 30, 60, 25};
    return layout;
}

AuthRescaleLayout authWindowRescale(double builtContentHeight, Size scaledPattern, std::optional<Size> logo) {
    const double width = scaledPattern.width > MIN_WIDTH ? scaledPattern.width : MIN_WIDTH;
    const double height = builtContentHeight + (scaledPattern.height - flicker::FRAME_HEIGHT);

    AuthRescaleLayout layout;
    layout.windowFrame = Rect{WINDOW_X, WINDOW_Y, width, height + FRAME_EXTRA_HEIGHT};
    if (logo)
        layout.logo =
            Rect{(width - logo->width) / 2, height - logo->height - LOGO_RESCALED_DROP, logo->width, logo->height};
    layout.pattern =
        Rect{(width - scaledPattern.width) / 2, RESCALED_PATTERN_Y, scaledPattern.width, scaledPattern.height};
    layout.contentHeightNeeded = layout.pattern.y + layout.pattern.height;
    if (layout.logo && layout.logo->y + layout.logo->height > layout.contentHeightNeeded)
        layout.contentHeightNeeded = layout.logo->y + layout.logo->height;
    return layout;
}

} // namespace authlayout
