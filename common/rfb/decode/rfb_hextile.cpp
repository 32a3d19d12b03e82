// Hextile: 16x16 tiles, each raw or a background with small subrectangles.
#include "common/rfb/decode/rfb_decoders.h"

namespace {
// Bits of the byte that opens each tile. The parts they announce follow in the order of
// background, foreground, count, subrectangles.
constexpr uint8_t HEXTILE_RAW = 1;
constexpr uint8_t HEXTILE_BACKGROUND = 2;
constexpr uint8_t HEXTILE_FOREGROUND = 4;
constexpr uint8_t HEXTILE_ANY_SUBRECTS = 8;
constexpr uint8_t HEXTILE_SUBRECTS_COLOURED = 16;
constexpr uint16_t TILE = 16;
// Holds a raw tile or the most subrectangles a tile can list (255, coloured).
constexpr size_t DATA_SIZE = 255 * (RFB_PIXEL_SIZE + 2);
// 255 * 6 = 1530 bytes for the subrectangles against 16 * 16 * 4 = 1024 for a raw tile, so one
// buffer serves both.
static_assert(DATA_SIZE >= TILE * TILE * RFB_PIXEL_SIZE);
} // namespace

std::string rfb_decode_hextile(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb) {
    // Declared outside the loops because a tile that sends no colour of its own uses the one last
    // sent in this rectangle.
    uint32_t background = 0, foreground = 0;
    uint8_t data[DATA_SIZE];
    for (uint16_t ty = 0; ty < rect.height; ty = static_cast<uint16_t>(ty + TILE)) {
        // Tiles at the right and bottom edges are cut to what is left: a rectangle 40 wide has
        // tiles of 16, 16 and 8.
        const uint16_t th = rect.height - ty < TILE ? static_cast<uint16_t>(rect.height - ty) : TILE;
        for (uint16_t tx = 0; tx < rect.width; tx = static_cast<uint16_t>(tx + TILE)) {
            const uint16_t tw = rect.width - tx < TILE ? static_cast<uint16_t>(rect.width - tx) : TILE;
            const uint16_t x0 = static_cast<uint16_t>(rect.x + tx), y0 = static_cast<uint16_t>(rect.y + ty);
            uint8_t mask = 0;
            if (!input.read(&mask, 1))
                return "cant read hextile tile";
            // Raw overrules the other bits, and the tile leaves both remembered colours as they
            // were.
            if (mask & HEXTILE_RAW) {
                if (!input.read(data, size_t{tw} * th * RFB_PIXEL_SIZE))
                    return "cant read hextile raw tile";
                for (uint16_t y = 0; y < th; ++y) {
                    uint32_t *out = fb.at(x0, static_cast<uint16_t>(y0 + y));
                    for (uint16_t x = 0; x < tw; ++x)
                        out[x] = rfb_pixel(data + (size_t{y} * tw + x) * RFB_PIXEL_SIZE);
                }
                continue;
            }
            if (mask & HEXTILE_BACKGROUND) {
                if (!input.read(data, RFB_PIXEL_SIZE))
                    return "cant read hextile background";
                background = rfb_pixel(data);
            }
            // Filled even when no background was sent, and before the subrectangles, which are
            // drawn over it.
            fb.fill(x0, y0, tw, th, background);
            if (mask & HEXTILE_FOREGROUND) {
                if (!input.read(data, RFB_PIXEL_SIZE))
                    return "cant read hextile foreground";
                foreground = rfb_pixel(data);
            }
            if (!(mask & HEXTILE_ANY_SUBRECTS))
                continue;
            uint8_t count = 0;
            if (!input.read(&count, 1))
                return "cant read hextile subrectangle count";
            const bool coloured = mask & HEXTILE_SUBRECTS_COLOURED;
            // A subrectangle takes 6 bytes with its own colour and 2 without; the last two are
            // position and size in either case.
            const size_t size = (coloured ? RFB_PIXEL_SIZE : 0) + 2;
            if (!input.read(data, count * size))
                return "cant read hextile subrectangles";
            for (uint8_t i = 0; i < count; ++i) {
                const uint8_t *p = data + i * size;
                // A subrectangle's own colour does not replace the foreground that later tiles
                // inherit.
                const uint32_t colour = coloured ? rfb_pixel(p) : foreground;
                const uint8_t xy = p[size - 2], wh = p[size - 1];
                // Four bits each, with the sides stored less one: xy 0x21 and wh 0x30 mean 4x1 at
                // 2,1.
                const uint16_t x = xy >> 4, y = xy & 15, w = (wh >> 4) + 1, h = (wh & 15) + 1;
                // Compared with the cut tile and not with 16, otherwise a subrectangle in an edge
                // tile could draw outside the rectangle that decode checked.
                if (x + w > tw || y + h > th)
                    return "hextile subrectangle outside its tile";
                fb.fill(static_cast<uint16_t>(x0 + x), static_cast<uint16_t>(y0 + y), w, h, colour);
            }
        }
    }
    return {};
}
