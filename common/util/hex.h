#pragma once
// Hexadecimal digits in text from outside (a gateway's challenge, a flicker code, a test script):
// one parser, on std::from_chars, so every reader accepts the same digits and nothing else
// (no sign, no "0x", no spaces).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

// The value of a run of hexadecimal digits (either case) that fits in uint8_t: one or two
// digits. None for anything else, also for an empty run.
inline std::optional<uint8_t> hex_value(std::string_view digits) {
    uint8_t value = 0;
    const char *end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (digits.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// True when every character is a hexadecimal digit (also for empty text).
inline bool is_hex_text(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (!hex_value(text.substr(i, 1)))
            return false;
    return true;
}
