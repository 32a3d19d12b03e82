// Which services the VNC view serves, the view's size for a framebuffer and where the framebuffer
// lies in the view.
#include "clients/core/layout/vnc_view_geometry.h"
#include "tests/core/launch/test_helpers.h"

#include <gtest/gtest.h>

namespace {

struct ServedCase {
    const char *what;
    const char *type;
    testsupport::ServiceParameters parameters;
    bool served;
};

class VncViewServes : public testing::TestWithParam<ServedCase> {};

TEST_P(VncViewServes, PreauthenticatedServicesOnly) {
    sshhandler_service *service = testService("desk", GetParam().type, GetParam().parameters, 5900);
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(GetParam().served, vncPreauthenticated(service));
}

INSTANTIATE_TEST_SUITE_P(
    Services, VncViewServes,
    testing::Values(ServedCase{"separate_vnc", "vnc", {{"seperate", "1"}, {"vnc_pass", "secret"}}, true},
                    // The backend's worker takes the type in any letter case; so does the view.
                    ServedCase{"separate_mixed_case", "Vnc", {{"seperate", "0"}}, true},
                    ServedCase{"relayed_vnc", "vnc", {{"vnc_pass", "secret"}}, false},
                    ServedCase{"separate_rdp", "rdp", {{"seperate", "1"}}, false}),
    [](const testing::TestParamInfo<ServedCase> &info) { return std::string(info.param.what); });

struct SizeCase {
    const char *what;
    int width, height;
    double dpr;
    Size available;
    Size expected;
};

class VncViewSize : public testing::TestWithParam<SizeCase> {};

TEST_P(VncViewSize, OneToOneOrScaledDownKeepingTheAspect) {
    const SizeCase &c = GetParam();
    EXPECT_EQ(c.expected, vncWindowSize(c.width, c.height, c.dpr, c.available));
}

INSTANTIATE_TEST_SUITE_P(Sizes, VncViewSize,
                         testing::Values(SizeCase{"fits", 1024, 768, 1, {1280, 1000}, {1024, 768}},
                                         SizeCase{"too_wide", 3840, 1080, 1, {1920, 1000}, {1920, 540}},
                                         SizeCase{"too_high", 1000, 2000, 1, {1920, 1000}, {500, 1000}},
                                         // One framebuffer pixel on one device pixel: half the logical size at ratio 2.
                                         SizeCase{"hidpi", 2560, 1440, 2, {1920, 1000}, {1280, 720}},
                                         SizeCase{"empty_framebuffer", 0, 768, 1, {1280, 1000}, {0, 0}},
                                         SizeCase{"no_screen_known", 800, 600, 1, {0, 0}, {800, 600}}),
                         [](const testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.what); });

TEST(VncViewTarget, ScaledIsCentredWithItsAspect) {
    EXPECT_EQ((Rect{0, 100, 800, 600}), vncImageTarget(1024, 768, 1, {800, 800}, true));
    EXPECT_EQ((Rect{100, 0, 400, 300}), vncImageTarget(1024, 768, 1, {600, 300}, true));
    EXPECT_EQ((Rect{0, 0, 1024, 768}), vncImageTarget(1024, 768, 1, {1024, 768}, true));
}

TEST(VncViewTarget, OneToOneStaysAtTheTopLeftInDevicePixels) {
    EXPECT_EQ((Rect{0, 0, 1024, 768}), vncImageTarget(1024, 768, 1, {300, 200}, false));
    EXPECT_EQ((Rect{0, 0, 512, 384}), vncImageTarget(1024, 768, 2, {300, 200}, false));
}

TEST(VncViewPointer, MapsThroughTheTargetAndClampsToTheFramebuffer) {
    const Rect scaled{0, 100, 800, 600}; // 1024 x 768 drawn at 800 x 600, 100 from the top
    EXPECT_EQ((FramebufferPoint{0, 0}), vncFramebufferPoint(scaled, 1024, 768, 0, 100));
    EXPECT_EQ((FramebufferPoint{512, 384}), vncFramebufferPoint(scaled, 1024, 768, 400, 400));
    EXPECT_EQ((FramebufferPoint{1023, 767}), vncFramebufferPoint(scaled, 1024, 768, 799.9, 699.9));
    // The letterbox bands and beyond: the nearest edge pixel.
    EXPECT_EQ((FramebufferPoint{0, 0}), vncFramebufferPoint(scaled, 1024, 768, -5, 20));
    EXPECT_EQ((FramebufferPoint{1023, 767}), vncFramebufferPoint(scaled, 1024, 768, 900, 790));
    // 1:1 at a device pixel ratio of 2: half a logical unit per framebuffer pixel.
    EXPECT_EQ((FramebufferPoint{21, 41}), vncFramebufferPoint({0, 0, 512, 384}, 1024, 768, 10.5, 20.5));
    EXPECT_EQ((FramebufferPoint{}), vncFramebufferPoint({0, 0, 0, 0}, 1024, 768, 10, 10));
}

} // namespace
