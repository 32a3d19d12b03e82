#pragma once
// Builds and reads configuration images by hand, independently of the code under test.
#include <cstdint>
#include <string>
#include <vector>

namespace resconf_test {

// One plain entry: name length, value length, type, name, value.
inline std::string entry(const std::string &name, char type, const std::string &value) {
    std::string out;
    out += static_cast<char>(name.size());
    out += static_cast<char>(value.size());
    out += type;
    return out + name + value;
}
// A flag entry with an explicit value length byte (the reader must consume one value byte).
inline std::string flagEntry(const std::string &name, unsigned char valueByte, unsigned char lengthByte = 1) {
    std::string out;
    out += static_cast<char>(name.size());
    out += static_cast<char>(lengthByte);
    out += 'b';
    return out + name + static_cast<char>(valueByte);
}

inline std::vector<unsigned char> scrambled(const std::string &plain) {
    static const std::string key = TEST_SCRAMBLE_KEY;
    std::vector<unsigned char> out(plain.begin(), plain.end());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] ^= static_cast<unsigned char>(key[i % key.size()]);
    return out;
}

inline std::string unscrambled(const std::vector<unsigned char> &image) {
    auto bytes = scrambled(std::string(image.begin(), image.end()));
    return std::string(bytes.begin(), bytes.end());
}

} // namespace resconf_test
