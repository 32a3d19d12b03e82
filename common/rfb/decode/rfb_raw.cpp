// Raw: width * height pixels, row after row.
#include <vector>

#include "common/rfb/decode/rfb_decoders.h"

std::string rfb_decode_raw(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb) {
    // One row is buffered and reused, so memory does not grow with the height. If a read fails,
    // the rows before it stay drawn in the framebuffer.
    std::vector<uint8_t> row(size_t{rect.width} * RFB_PIXEL_SIZE);
    for (uint16_t y = 0; y < rect.height; ++y) {
        if (!input.read(row.data(), row.size()))
            return "cant read framebufferupdate rectangle";
        uint32_t *out = fb.at(rect.x, static_cast<uint16_t>(rect.y + y));
        for (uint16_t x = 0; x < rect.width; ++x)
            out[x] = rfb_pixel(row.data() + size_t{x} * RFB_PIXEL_SIZE);
    }
    return {};
}
