/*
 * Sums the window's height first and then measures each rectangle down from that total, since y
 * grows upwards.
 */
#include "clients/core/layout/tunnel_layout.h"

namespace {
constexpr double MIN_WIDTH = 240;
constexpr double BUTTON_WIDTH = 260;
constexpr double BUTTON_HEIGHT = 25;
constexpr double MARGIN = 10;
} // namespace

TunnelLayout tunnelLayout(int visibleServices, std::optional<Size> logo) {
    TunnelLayout layout;
    // The extra row is the disconnect button, so the window has one row even with no visible
    // service.
    const double rows = visibleServices + 1;
    double width = MIN_WIDTH;
    double height = rows * BUTTON_HEIGHT + MARGIN;
    double logoHeight = 0;
    if (logo) {
        if (logo->width > width)
            width = logo->width;
        logoHeight = logo->height;
        height += logoHeight + MARGIN;
        layout.logo = Rect{(width - logo->width) / 2, height - logoHeight, logo->width, logoHeight};
    }
    layout.window = Size{width, height};

    const double x = (width - BUTTON_WIDTH) / 2;
    // k counts rows from 1 at the top. With two services and no logo the height is 3 * 25 + 10 =
    // 85, so the buttons get y 50 and 25 and the disconnect button y 0.
    auto buttonAt = [&](int k) {
        return Rect{x, height - logoHeight - MARGIN - BUTTON_HEIGHT * k, BUTTON_WIDTH, BUTTON_HEIGHT};
    };
    for (int k = 1; k <= visibleServices; ++k)
        layout.serviceButtons.push_back(buttonAt(k));
    layout.disconnectButton = buttonAt(visibleServices + 1);
    return layout;
}
