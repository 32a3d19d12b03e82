// Cursor: the shape's pixels, then a bitmask of the pixels that belong to it.
#include "common/rfb/decode/rfb_decoders.h"

std::string rfb_decode_cursor(const RfbRectHeader &rect, RfbInput &input, RfbCursor &cursor) {
    const uint16_t w = rect.width, h = rect.height;
    if (w > rfb_limits::MAX_CURSOR_SIDE || h > rfb_limits::MAX_CURSOR_SIDE)
        return "cursor of " + std::to_string(w) + "x" + std::to_string(h) + " pixels, more than " +
               std::to_string(rfb_limits::MAX_CURSOR_SIDE) + " on a side";
    const size_t pixels = size_t{w} * h, row_bytes = (size_t{w} + 7) / 8;
    std::vector<uint8_t> data(pixels * RFB_PIXEL_SIZE + row_bytes * h);
    if (!data.empty() && !input.read(data.data(), data.size()))
        return "cant read cursor shape";
    // An empty shape hides the cursor; its hotspot means nothing then.
    if (pixels > 0 && (rect.x >= w || rect.y >= h))
        return "cursor hotspot outside its shape";
    cursor.hot_x = rect.x;
    cursor.hot_y = rect.y;
    cursor.width = w;
    cursor.height = h;
    cursor.pixels.assign(pixels, 0);
    const uint8_t *mask = data.data() + pixels * RFB_PIXEL_SIZE;
    for (uint16_t y = 0; y < h; ++y)
        for (uint16_t x = 0; x < w; ++x)
            if ((mask[y * row_bytes + x / 8] >> (7 - x % 8)) & 1)
                cursor.pixels[size_t{y} * w + x] =
                    0xff000000u | (0xffffffu & rfb_pixel(data.data() + (size_t{y} * w + x) * RFB_PIXEL_SIZE));
    return {};
}
