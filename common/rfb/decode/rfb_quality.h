#pragma once
// The picture quality a VNC client asks for: fixed by the user (lossless, or JPEG of a quality 0
// to 9), or automatic, where the measured speed of the link decides: lossless on a fast link,
// JPEG of a quality that falls with the speed on a slower one. Pure logic; the worker feeds it
// the size and arrival time of the updates.
#include <cstddef>
#include <cstdint>

namespace rfb_quality {
inline constexpr int AUTOMATIC = -2;
inline constexpr int LOSSLESS = -1;
// An update smaller than this says little about the link: it arrives in a packet or two.
inline constexpr uint64_t MIN_SAMPLE_BYTES = 64 * 1024;
} // namespace rfb_quality

class RfbQualityChoice {
public:
    // setting: rfb_quality::AUTOMATIC, rfb_quality::LOSSLESS or a JPEG quality 0 to 9 (anything
    // else counts as lossless).
    explicit RfbQualityChoice(int setting) { set(setting); }
    void set(int setting);
    int setting() const { return m_setting; }
    // An update of bytes that took microseconds to arrive; smaller ones are passed over.
    void measured(uint64_t bytes, uint64_t microseconds);
    // What to ask the server for now: a JPEG quality 0 to 9, or rfb_quality::LOSSLESS. Automatic
    // starts lossless until a measurement says otherwise.
    int jpeg_quality() const;
    // The link's estimated speed, 0 before any measurement.
    double bits_per_second() const { return m_bits_per_second; }

private:
    int m_setting = rfb_quality::LOSSLESS;
    double m_bits_per_second = 0;
    size_t m_level = 0; // the automatic choice, an index into the levels
};
