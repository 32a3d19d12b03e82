// The service window's layout in lower-left coordinates.
#include "clients/core/layout/tunnel_layout.h"

#include <gtest/gtest.h>
#include <ostream>

std::ostream &operator<<(std::ostream &os, const Rect &r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}
std::ostream &operator<<(std::ostream &os, const Size &s) {
    return os << s.width << " x " << s.height;
}

namespace {

struct LayoutCase {
    const char *what;
    int services;
    std::optional<Size> logo;
    Size window;
    std::optional<Rect> logoRect;
    std::vector<Rect> buttons; // the services', then "disconnect"
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.what;
}

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, PlacesLogoAndButtons) {
    const LayoutCase &c = GetParam();
    TunnelLayout layout = tunnelLayout(c.services, c.logo);
    EXPECT_EQ(layout.window, c.window);
    EXPECT_EQ(layout.logo, c.logoRect);
    std::vector<Rect> buttons = layout.serviceButtons;
    buttons.push_back(layout.disconnectButton);
    EXPECT_EQ(buttons, c.buttons);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Layout,
    testing::Values(
        // the bottom edge of "disconnect" touches the window's bottom without a logo
        LayoutCase{"two services, no logo",
                   2,
                   std::nullopt,
                   {240, 85},
                   std::nullopt,
                   {{-10, 50, 260, 25}, {-10, 25, 260, 25}, {-10, 0, 260, 25}}},
        // a wide logo widens the window; buttons start 10 below it and "disconnect" ends 10 above the bottom
        LayoutCase{"two services, logo 300 x 100",
                   2,
                   Size{300, 100},
                   {300, 195},
                   Rect{0, 95, 300, 100},
                   {{20, 60, 260, 25}, {20, 35, 260, 25}, {20, 10, 260, 25}}},
        LayoutCase{
            "no service, narrow logo", 0, Size{200, 50}, {240, 95}, Rect{20, 45, 200, 50}, {{-10, 10, 260, 25}}}));

} // namespace
