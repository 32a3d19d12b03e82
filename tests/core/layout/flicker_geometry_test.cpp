/*
 * Checks how a flicker code is read as pairs of hex digits that repeat without end, and how the
 * frame is scaled. Each step's next position feeds the following call, so one expected list covers
 * both decoding and looping. The scale tests repeat single steps, then check the rectangle a scale
 * yields.
 */
#include "clients/core/layout/flicker_geometry.h"
#include "tests/core/layout/rect_printing.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using flicker::FrameStep;

// The frame values that successive paints show, starting at the first pair.
std::vector<int> paints(std::string_view code, int count) {
    std::vector<int> shown;
    size_t position = 0;
    for (int i = 0; i < count; ++i) {
        const FrameStep step = flicker::frameStep(code, position);
        shown.push_back(step.value);
        // The position is the only state carried between paints; for "0A1B" the third call is back
        // at the first pair.
        position = step.nextPosition;
    }
    return shown;
}

constexpr int NONE = FrameStep::NO_FRAME;

struct SequenceCase {
    const char *name;
    const char *code;
    std::vector<int> expected;
};

void PrintTo(const SequenceCase &c, std::ostream *os) {
    *os << '"' << c.code << '"';
}

class FrameSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(FrameSequence, PaintsShowPairsInOrderAndLoop) {
    const SequenceCase &c = GetParam();
    // The expected list also sets the number of paints, so looping shows only when it is longer
    // than the code's pairs.
    EXPECT_EQ(paints(c.code, static_cast<int>(c.expected.size())), c.expected) << "code \"" << c.code << "\"";
}

// "G11G+1 1" splits into "G1", "1G", "+1" and " 1"; common number parsers would accept the last
// two. A bad pair still takes up one paint.
INSTANTIATE_TEST_SUITE_P(Codes, FrameSequence,
                         ::testing::Values(SequenceCase{"LoopsWithoutBlank", "0A1B", {0x0A, 0x1B, 0x0A, 0x1B, 0x0A}},
                                           SequenceCase{"EitherCase", "3f3F", {0x3F, 0x3F, 0x3F}},
                                           SequenceCase{"HighValuesKeepTheirPaint", "40FF00", {0x40, 0xFF, 0x00, 0x40}},
                                           SequenceCase{"LoneFinalDigitEndsTheCode", "0A1", {0x0A, 0x0A, 0x0A}},
                                           SequenceCase{"Empty", "", {NONE, NONE}},
                                           SequenceCase{"NoCompletePair", "7", {NONE, NONE}},
                                           SequenceCase{"NotTwoHexDigits", "G11G+1 1", {NONE, NONE, NONE, NONE, NONE}},
                                           SequenceCase{"BadPairBetweenGoodOnes", "00zz3F", {0x00, NONE, 0x3F, 0x00}}),
                         [](const ::testing::TestParamInfo<SequenceCase> &info) {
                             // Test names allow only letters, digits and underscores, so the codes
                             // themselves could not serve.
                             return std::string(info.param.name);
                         });

TEST(FrameSequence, PositionBeyondTheEndStartsAgain) {
    EXPECT_EQ(flicker::frameStep("0A1B", 4), (FrameStep{0x0A, 2}));
    EXPECT_EQ(flicker::frameStep("0A1B", 1000), (FrameStep{0x0A, 2}));
    // Position 2 lies inside this code, but only one digit is left there, so reading restarts at
    // the first pair.
    EXPECT_EQ(flicker::frameStep("0A1", 2), (FrameStep{0x0A, 2}));
    EXPECT_EQ(flicker::frameStep("", 6), (FrameStep{NONE, 0}));
}

TEST(FrameSequence, OnlyValuesBelow64HavePictures) {
    EXPECT_TRUE(flicker::hasPicture(0));
    EXPECT_TRUE(flicker::hasPicture(63));
    EXPECT_FALSE(flicker::hasPicture(64));
    EXPECT_FALSE(flicker::hasPicture(NONE));
}

float steppedUp(float scale, int steps) {
    for (int i = 0; i < steps; ++i)
        scale = flicker::scaleUp(scale);
    return scale;
}

float steppedDown(float scale, int steps) {
    for (int i = 0; i < steps; ++i)
        scale = flicker::scaleDown(scale);
    return scale;
}

TEST(ScaleSteps, UpStopsAfterTheStepFromBelowThree) {
    EXPECT_EQ(steppedUp(1.0f, 20), 2.9999993f); // not above 3.0, so one more step is taken
    EXPECT_EQ(steppedUp(1.0f, 21), 3.0999992f);
    EXPECT_EQ(steppedUp(1.0f, 22), 3.0999992f);
    EXPECT_EQ(steppedUp(1.0f, 40), 3.0999992f);
    EXPECT_EQ(flicker::scaleDown(steppedUp(1.0f, 21)), 2.9999993f); // rounding errors accumulate: not 3.0
}

TEST(ScaleSteps, DownStopsAtOneTenth) {
    EXPECT_EQ(steppedDown(1.0f, 9), 0.09999993f);
    // The ninth step already lands just under 0.1 through rounding; a tenth changes nothing.
    EXPECT_EQ(steppedDown(1.0f, 10), 0.09999993f);
}

TEST(ScaleSteps, ScaledRectIsCentredOnTheFrame) {
    EXPECT_EQ(flicker::scaledFrameRect(1.0f), (Rect{0, 0, 460, 120}));
    // Offsets are half the size change: (460 - 506) / 2 = -23 and (120 - 132) / 2 = -6.
    EXPECT_TRUE(rectNear(flicker::scaledFrameRect(flicker::scaleUp(1.0f)), Rect{-23, -6, 506, 132}));
    EXPECT_TRUE(rectNear(flicker::scaledFrameRect(flicker::scaleDown(1.0f)), Rect{23, 6, 414, 108}));
    // 1426 is 460 times 3.1; the scale's rounding shifts it by about 0.0004, inside rectNear's
    // tolerance.
    EXPECT_TRUE(rectNear(flicker::scaledFrameRect(3.0999992f), Rect{-483, -126, 1426, 372}));
}

} // namespace
