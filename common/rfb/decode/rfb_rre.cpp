// RRE: a background and a list of single-coloured subrectangles.
#include "common/rfb/decode/rfb_decoders.h"

namespace {
// Subrectangles read at once.
constexpr uint32_t BATCH = 1024;
constexpr size_t SUBRECT_SIZE = RFB_PIXEL_SIZE + 8;
} // namespace

std::string rfb_decode_rre(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb) {
    uint8_t head[4 + RFB_PIXEL_SIZE];
    if (!input.read(head, sizeof head))
        return "cant read rre header";
    const uint32_t count = rfb_be32(head);
    const uint64_t area = uint64_t{rect.width} * rect.height;
    // Each subrectangle costs the server 12 bytes but us up to the whole rectangle: the filled
    // area is bounded so that a few bytes cannot buy unbounded work. Real encoders never overlap
    // their subrectangles, so the rectangle's area, twice over, is plenty.
    if (count > area)
        return "rre rectangle of " + std::to_string(area) + " pixels with " + std::to_string(count) + " subrectangles";
    fb.fill(rect.x, rect.y, rect.width, rect.height, rfb_pixel(head + 4));
    uint64_t filled = 0;
    uint8_t batch[BATCH * SUBRECT_SIZE];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < BATCH ? count - done : BATCH;
        if (!input.read(batch, n * SUBRECT_SIZE))
            return "cant read rre subrectangles";
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *p = batch + i * SUBRECT_SIZE;
            const uint16_t x = rfb_be16(p + 4), y = rfb_be16(p + 6), w = rfb_be16(p + 8), h = rfb_be16(p + 10);
            if (uint32_t{x} + w > rect.width || uint32_t{y} + h > rect.height)
                return "rre subrectangle " + std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) +
                       "," + std::to_string(y) + " outside its rectangle";
            filled += uint64_t{w} * h;
            if (filled > 2 * area)
                return "rre subrectangles cover more than twice their rectangle";
            fb.fill(static_cast<uint16_t>(rect.x + x), static_cast<uint16_t>(rect.y + y), w, h, rfb_pixel(p));
        }
        done += n;
    }
    return {};
}
