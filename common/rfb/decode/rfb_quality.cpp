#include "common/rfb/decode/rfb_quality.h"

#include <cstddef>
#include <iterator>

namespace {

// Automatic levels, best first: the slowest link each suits. A full screen of a typical desktop
// is about 0.6 MB lossless (Tight) and 0.3 MB as JPEG of quality 5, so lossless stays below a
// quarter second from 20 Mbit/s up.
struct Level {
    double min_bits_per_second;
    int quality;
};
constexpr Level LEVELS[] = {{16e6, rfb_quality::LOSSLESS}, {4e6, 8}, {1e6, 6}, {0, 3}};
constexpr size_t LEVEL_COUNT = std::size(LEVELS);

// A better level is taken only once the link is this much faster than it needs, so a speed near
// a boundary does not make the client switch back and forth.
constexpr double STEP_UP_MARGIN = 1.25;

// Weight of a new measurement in the running estimate.
constexpr double NEW_SAMPLE_WEIGHT = 0.5;

} // namespace

void RfbQualityChoice::set(int setting) {
    const bool known = setting == rfb_quality::AUTOMATIC || (setting >= rfb_quality::LOSSLESS && setting <= 9);
    m_setting = known ? setting : rfb_quality::LOSSLESS;
}

void RfbQualityChoice::measured(uint64_t bytes, uint64_t microseconds) {
    if (bytes < rfb_quality::MIN_SAMPLE_BYTES)
        return;
    const double sample = static_cast<double>(bytes) * 8 * 1e6 / static_cast<double>(microseconds ? microseconds : 1);
    m_bits_per_second =
        m_bits_per_second == 0 ? sample : (1 - NEW_SAMPLE_WEIGHT) * m_bits_per_second + NEW_SAMPLE_WEIGHT * sample;
    size_t level = 0;
    while (level + 1 < LEVEL_COUNT && m_bits_per_second < LEVELS[level].min_bits_per_second)
        ++level;
    if (level < m_level && m_bits_per_second < LEVELS[level].min_bits_per_second * STEP_UP_MARGIN)
        ++level;
    m_level = level;
}

int RfbQualityChoice::jpeg_quality() const {
    return m_setting == rfb_quality::AUTOMATIC ? LEVELS[m_level].quality : m_setting;
}
