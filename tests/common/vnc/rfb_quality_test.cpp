// The quality a VNC client asks for: the user's fixed choice, or in automatic mode the link's
// measured speed, with a margin before a better level is taken again.
#include <gtest/gtest.h>

#include <vector>

#include "common/rfb/decode/rfb_quality.h"

namespace vnctest {
namespace {

// An update of 1 MB that arrived at mbits Mbit/s.
struct Sample {
    double mbits;
};

struct QualityCase {
    const char *name;
    int setting;
    std::vector<Sample> samples;
    int quality; // asked for after the samples
};

std::ostream &operator<<(std::ostream &out, const QualityCase &c) {
    return out << c.name;
}

class RfbQuality : public testing::TestWithParam<QualityCase> {};

TEST_P(RfbQuality, FollowsTheSettingAndTheLink) {
    const QualityCase &c = GetParam();
    RfbQualityChoice choice(c.setting);
    for (const Sample &s : c.samples)
        choice.measured(1000000, static_cast<uint64_t>(8e6 / s.mbits)); // 8 Mbit in 8 / mbits s
    EXPECT_EQ(c.quality, choice.jpeg_quality());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RfbQuality,
    testing::Values(
        QualityCase{"automatic_starts_lossless", rfb_quality::AUTOMATIC, {}, rfb_quality::LOSSLESS},
        QualityCase{"automatic_fast_link", rfb_quality::AUTOMATIC, {{100}}, rfb_quality::LOSSLESS},
        QualityCase{"automatic_20_mbit", rfb_quality::AUTOMATIC, {{20}}, rfb_quality::LOSSLESS},
        QualityCase{"automatic_10_mbit", rfb_quality::AUTOMATIC, {{10}}, 8},
        QualityCase{"automatic_2_mbit", rfb_quality::AUTOMATIC, {{2}}, 6},
        QualityCase{"automatic_modem", rfb_quality::AUTOMATIC, {{0.5}}, 3},
        // The estimate follows the link: 10 then 100 averages to 55.
        QualityCase{"automatic_link_got_faster", rfb_quality::AUTOMATIC, {{10}, {100}}, rfb_quality::LOSSLESS},
        QualityCase{"automatic_link_got_slower", rfb_quality::AUTOMATIC, {{100}, {1}, {1}, {1}, {1}, {1}, {1}}, 6},
        // 10, then 20 averages to 15 (JPEG); 21 brings it to 18, above 16 but inside the margin.
        QualityCase{"automatic_margin_before_lossless", rfb_quality::AUTOMATIC, {{10}, {20}, {21}}, 8},
        QualityCase{"automatic_past_the_margin", rfb_quality::AUTOMATIC, {{10}, {30}, {30}}, rfb_quality::LOSSLESS},
        QualityCase{"lossless_on_a_slow_link", rfb_quality::LOSSLESS, {{1}}, rfb_quality::LOSSLESS},
        QualityCase{"jpeg_on_a_fast_link", 4, {{100}}, 4},
        QualityCase{"unknown_setting_is_lossless", 10, {{1}}, rfb_quality::LOSSLESS}),
    [](const testing::TestParamInfo<QualityCase> &info) { return std::string(info.param.name); });

// Small updates say nothing about the link: a stream of them leaves the choice alone.
TEST(RfbQualityChoice, SmallUpdatesAreNotMeasured) {
    RfbQualityChoice choice(rfb_quality::AUTOMATIC);
    for (int i = 0; i < 100; ++i)
        choice.measured(rfb_quality::MIN_SAMPLE_BYTES - 1, 1000000);
    EXPECT_EQ(0, choice.bits_per_second());
    EXPECT_EQ(rfb_quality::LOSSLESS, choice.jpeg_quality());
    choice.measured(1000000, 0); // at once: as fast as can be
    EXPECT_EQ(rfb_quality::LOSSLESS, choice.jpeg_quality());
}

} // namespace
} // namespace vnctest
