/*
 * Checks the login window's geometry in two stages: authWindowLayout places everything for a login
 * type and an optional logo, and authWindowRescale refits the window when the flicker pattern
 * changes size. Coordinates start at the lower left, so a larger y is higher up and the logo's y
 * is the height of what lies below it. The rescale cases start from the content heights the first
 * stage yields, 168 without a logo and 228 with one 60 high.
 */
#include "clients/core/layout/auth_layout.h"
#include "clients/core/layout/flicker_geometry.h"
#include "tests/core/layout/rect_printing.h"

#include <gtest/gtest.h>

namespace {

using namespace authlayout;

TEST(AuthLayout, FlickerTypeWithoutLogo) {
    const AuthWindowLayout l = authWindowLayout(AUTH_TYPE_FLICKER, std::nullopt);
    EXPECT_EQ(l.content, (Rect{200, 200, 460, 168}));
    EXPECT_FALSE(l.logo);
    // The control row ends at 8 + 25 = 33, the pattern spans 38 to 158, and 10 more make the
    // content height of 168.
    EXPECT_EQ(l.pattern, (Rect{0, 38, 460, 120}));
    EXPECT_EQ(l.plus, (Rect{5, 8, 25, 25}));
    EXPECT_EQ(l.minus, (Rect{35, 8, 25, 25}));
    EXPECT_EQ(l.label, (Rect{65, 9, 200, 22}));
    EXPECT_EQ(l.response, (Rect{220, 11, 160, 22}));
    EXPECT_EQ(l.ok, (Rect{400, 8, 60, 25}));
}

TEST(AuthLayout, LogoSitsOnTopCentredAndTheRestKeepsItsPlace) {
    const AuthWindowLayout l = authWindowLayout(AUTH_TYPE_FLICKER, Size{460, 60});
    EXPECT_EQ(l.content, (Rect{200, 200, 460, 228}));
    EXPECT_EQ(l.logo, (Rect{0, 168, 460, 60}));
    EXPECT_EQ(l.pattern, (Rect{0, 38, 460, 120}));
    EXPECT_EQ(l.ok, (Rect{400, 8, 60, 25}));

    const AuthWindowLayout wide = authWindowLayout(AUTH_TYPE_FLICKER, Size{600, 50});
    // The wider of logo and pattern sets the width, and the height is 168 + 50 = 218.
    EXPECT_EQ(wide.content, (Rect{200, 200, 600, 218}));
    EXPECT_EQ(wide.logo, (Rect{0, 168, 600, 50}));
    EXPECT_EQ(wide.pattern, (Rect{0, 38, 460, 120})); // the pattern stays at the left edge

    const AuthWindowLayout narrow = authWindowLayout(AUTH_TYPE_FLICKER, Size{300, 40});
    // Centred in the 460 wide window: (460 - 300) / 2 = 80.
    EXPECT_EQ(narrow.logo, (Rect{80, 168, 300, 40}));
}

// Without a pattern the row would fall below the window's bottom edge; it stays inside instead.
TEST(AuthLayout, OtherTypesKeepTheControlRowInsideWithoutScaleButtons) {
    for (int type : {AUTH_TYPE_PASSWORD, AUTH_TYPE_KEY}) {
        for (std::optional<Size> logo : {std::optional<Size>{}, std::optional<Size>{Size{460, 60}}}) {
            const AuthWindowLayout l = authWindowLayout(type, logo);
            const double logoHeight = logo ? logo->height : 0;
            // Without a pattern, 43 is the row's top at 33 plus the same margin of 10; a logo adds
            // its height above that.
            EXPECT_EQ(l.content, (Rect{200, 200, 460, 43 + logoHeight})) << "type " << type;
            EXPECT_FALSE(l.pattern);
            EXPECT_FALSE(l.plus);
            EXPECT_FALSE(l.minus);
            for (const Rect &r : {l.label, l.response, l.ok}) {
                EXPECT_GE(r.y, 0) << r;
                // Subtracting the logo's height leaves the 43 below it, so this also catches a
                // control reaching into the logo.
                EXPECT_LE(r.y + r.height, l.content.height - logoHeight) << r;
            }
            EXPECT_EQ(l.ok, (Rect{400, 8, 60, 25}));
            if (logo) {
                EXPECT_EQ(l.logo, (Rect{0, 43, 460, 60}));
            }
        }
    }
}

Size scaledSize(float scale) {
    const Rect r = flicker::scaledFrameRect(scale);
    return Size{r.width, r.height};
}

TEST(AuthLayout, RescaleFitsTheWindowToThePattern) {
    // One step up makes the 460 x 120 pattern 506 x 132. The window height is the old one plus the
    // pattern's growth plus 10: 168 + 12 + 10 = 190. Scale factors are floats, hence the
    // comparisons with a tolerance.
    const AuthRescaleLayout plus = authWindowRescale(168, scaledSize(flicker::scaleUp(1.0f)), std::nullopt);
    EXPECT_TRUE(rectNear(plus.windowFrame, Rect{200, 200, 506, 190}));
    EXPECT_TRUE(rectNear(plus.pattern, Rect{0, 35, 506, 132}));
    EXPECT_FALSE(plus.logo);

    const AuthRescaleLayout minus = authWindowRescale(168, scaledSize(flicker::scaleDown(1.0f)), std::nullopt);
    // The window does not get narrower than 460, so the 414 wide pattern is centred at (460 - 414)
    // / 2 = 23. The height is 168 - 12 + 10 = 166.
    EXPECT_TRUE(rectNear(minus.windowFrame, Rect{200, 200, 460, 166}));
    EXPECT_TRUE(rectNear(minus.pattern, Rect{23, 35, 414, 108}));

    const AuthRescaleLayout logo = authWindowRescale(228, scaledSize(flicker::scaleUp(1.0f)), Size{460, 60});
    EXPECT_TRUE(rectNear(logo.windowFrame, Rect{200, 200, 506, 250}));
    // The logo keeps its size and is centred in the new width, (506 - 460) / 2 = 23. It starts 3
    // above the pattern's top at 167 and so ends at 230.
    EXPECT_TRUE(rectNear(*logo.logo, Rect{23, 170, 460, 60}));

    // What the views reach up to: the pattern's top, or the logo's when it is higher.
    EXPECT_NEAR(plus.contentHeightNeeded, 35 + 132, 1e-3);
    EXPECT_NEAR(minus.contentHeightNeeded, 35 + 108, 1e-3);
    EXPECT_NEAR(logo.contentHeightNeeded, 230, 1e-3);
    EXPECT_LE(plus.contentHeightNeeded, plus.windowFrame.height); // no decorations: the frame suffices
}

} // namespace
