/*
 * Stores the picture as one block of rows without gaps, so the pixel at x, y is at index y * width
 * + x. The drawing and copying methods check no bounds; their callers must have done so against
 * the current size. A resize replaces the block, so pointers from at() do not outlive it.
 */
#include "common/rfb/decode/rfb_framebuffer.h"

#include <cstring>

bool RfbFramebuffer::resize(uint16_t width, uint16_t height) {
    m_pixels.reset();
    // The size stays 0x0 until the new block exists, so after a failed allocation contains()
    // refuses any rectangle with an area.
    m_width = 0;
    m_height = 0;
    const size_t count = size_t{width} * height;
    // One zero side makes both zero: 0x600 is stored as 0x0, without a block.
    if (count == 0)
        return true;
    m_pixels.reset(static_cast<uint32_t *>(calloc(count, sizeof(uint32_t))));
    if (!m_pixels)
        return false;
    m_width = width;
    m_height = height;
    return true;
}

void RfbFramebuffer::fill(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint32_t pixel) {
    for (uint16_t row = 0; row < height; ++row) {
        uint32_t *p = at(x, static_cast<uint16_t>(y + row));
        for (uint16_t column = 0; column < width; ++column)
            p[column] = pixel;
    }
}

void RfbFramebuffer::copy(uint16_t src_x, uint16_t src_y, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
    const size_t bytes = size_t{width} * sizeof(uint32_t);
    if (src_y < y) { // downwards: bottom row first, so no source row is overwritten before it is read
        for (uint16_t row = height; row-- > 0;)
            memmove(at(x, static_cast<uint16_t>(y + row)), at(src_x, static_cast<uint16_t>(src_y + row)), bytes);
    } else {
        // Upwards or within the same rows, top row first; memmove covers the overlap inside a
        // single row.
        for (uint16_t row = 0; row < height; ++row)
            memmove(at(x, static_cast<uint16_t>(y + row)), at(src_x, static_cast<uint16_t>(src_y + row)), bytes);
    }
}

void RfbFramebuffer::copy_out(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint8_t *out) const {
    for (uint16_t row = 0; row < height; ++row) {
        const uint32_t *p = at(x, static_cast<uint16_t>(y + row));
        for (uint16_t column = 0; column < width; ++column) {
            const uint32_t v = p[column];
            // Shifts give the little-endian byte order whatever the host's own order is.
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v >> 16);
            out[3] = static_cast<uint8_t>(v >> 24);
            out += 4;
        }
    }
}
