#include "clients/core/files/file_text.h"

#include <cstdint>

namespace {

// The length of the UTF-8 sequence that starts with the byte, 0 for a byte that starts none.
int sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0; // a continuation byte, an overlong lead (c0, c1) or beyond U+10FFFF
}

bool isLineEndOrControl(uint32_t codePoint) {
    return codePoint < 0x20 || codePoint == 0x7f || codePoint == 0x85 || codePoint == 0x2028 || codePoint == 0x2029;
}

} // namespace

bool isSingleLineText(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const int length = sequenceLength(lead);
        if (length == 0 || at + static_cast<size_t>(length) > text.size())
            return false;
        uint32_t codePoint = length == 1 ? lead : lead & (0x7f >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + static_cast<size_t>(k)]);
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = codePoint << 6 | (next & 0x3f);
        }
        const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
        const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
        if (overlong || surrogate || codePoint > 0x10ffff || isLineEndOrControl(codePoint))
            return false;
        at += static_cast<size_t>(length);
    }
    return true;
}
