#pragma once
// The client's copy of the server's framebuffer in 32-bit pixels (0x00RRGGBB), which the decoders
// draw into and CopyRect copies within. Allocated with calloc, so a large framebuffer costs
// memory only where a server draws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

class RfbFramebuffer {
public:
    // Replaces the content by a black framebuffer of the given size. False when out of memory.
    bool resize(uint16_t width, uint16_t height);

    uint16_t width() const { return m_width; }
    uint16_t height() const { return m_height; }
    // True when the rectangle lies wholly inside the framebuffer.
    bool contains(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
        return x + width <= m_width && y + height <= m_height;
    }
    // Row y from column x; callers checked contains() for what they touch.
    uint32_t *at(uint16_t x, uint16_t y) { return m_pixels.get() + size_t{y} * m_width + x; }
    const uint32_t *at(uint16_t x, uint16_t y) const { return m_pixels.get() + size_t{y} * m_width + x; }
    size_t stride() const { return m_width; } // pixels per row

    void fill(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint32_t pixel);
    // Copies the source rectangle onto the destination; the two may overlap.
    void copy(uint16_t src_x, uint16_t src_y, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
    // The rectangle's pixels, row after row, as little-endian 32-bit values into out
    // (width * height * 4 bytes).
    void copy_out(uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint8_t *out) const;

private:
    struct FreeDeleter {
        void operator()(uint32_t *p) const { free(p); }
    };
    std::unique_ptr<uint32_t, FreeDeleter> m_pixels;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
};
