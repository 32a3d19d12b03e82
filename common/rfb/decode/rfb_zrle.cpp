// ZRLE: 64x64 tiles of raw, solid, packed-palette or run-length pixels, all through one zlib
// stream per connection. The worker's format makes a CPIXEL 3 bytes: the pixel's low three bytes
// in little-endian order (blue, green, red).
#include "common/rfb/decode/rfb_decoders.h"

namespace {

constexpr uint16_t TILE = 64;
constexpr size_t CPIXEL_SIZE = 3;

// The inflated data, read front to back; every read checks what is left.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : m_at(data), m_end(data + size) {}
    bool take(size_t n, const uint8_t **out) {
        if (static_cast<size_t>(m_end - m_at) < n)
            return false;
        *out = m_at;
        m_at += n;
        return true;
    }
    bool cpixel(uint32_t *out) {
        const uint8_t *p = nullptr;
        if (!take(CPIXEL_SIZE, &p))
            return false;
        *out = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        return true;
    }
    // A run length: one more than the sum of its bytes, which continue while they are 255.
    bool run_length(size_t limit, size_t *out) {
        size_t length = 1;
        for (;;) {
            const uint8_t *p = nullptr;
            if (!take(1, &p))
                return false;
            length += *p;
            if (length > limit)
                return false;
            if (*p != 255)
                break;
        }
        *out = length;
        return true;
    }
    bool done() const { return m_at == m_end; }

private:
    const uint8_t *m_at;
    const uint8_t *m_end;
};

// Most inflated bytes a rectangle can need: per tile the subencoding and a palette of 127, then
// at most 4 bytes per pixel (plain RLE with runs of one).
size_t inflated_limit(const RfbRectHeader &rect) {
    const size_t tiles = (size_t{rect.width} + TILE - 1) / TILE * ((size_t{rect.height} + TILE - 1) / TILE);
    return tiles * (1 + 127 * CPIXEL_SIZE) + size_t{rect.width} * rect.height * 4;
}

std::string tile(Bytes &in, RfbFramebuffer &fb, uint16_t x0, uint16_t y0, uint16_t tw, uint16_t th) {
    const std::string corrupt = "zrle tile data is corrupt";
    const uint8_t *p = nullptr;
    if (!in.take(1, &p))
        return corrupt;
    const uint8_t subencoding = *p;
    const bool rle = subencoding & 128;
    const unsigned palette_size = subencoding & 127;
    if ((palette_size > 16 && !rle) || (rle && palette_size == 1))
        return "zrle tile with unknown subencoding " + std::to_string(subencoding);
    uint32_t palette[128];
    for (unsigned i = 0; i < palette_size; ++i)
        if (!in.cpixel(&palette[i]))
            return corrupt;
    const size_t pixels = size_t{tw} * th;
    if (!rle && palette_size == 0) { // raw
        for (uint16_t y = 0; y < th; ++y) {
            uint32_t *out = fb.at(x0, static_cast<uint16_t>(y0 + y));
            for (uint16_t x = 0; x < tw; ++x)
                if (!in.cpixel(&out[x]))
                    return corrupt;
        }
        return {};
    }
    if (!rle && palette_size == 1) {
        fb.fill(x0, y0, tw, th, palette[0]);
        return {};
    }
    if (!rle) { // packed palette: 1, 2 or 4 bits per pixel, rows padded to a byte
        const unsigned bits = palette_size == 2 ? 1 : palette_size <= 4 ? 2 : 4;
        const size_t row_bytes = (size_t{tw} * bits + 7) / 8;
        for (uint16_t y = 0; y < th; ++y) {
            if (!in.take(row_bytes, &p))
                return corrupt;
            uint32_t *out = fb.at(x0, static_cast<uint16_t>(y0 + y));
            for (uint16_t x = 0; x < tw; ++x) {
                const size_t bit = size_t{x} * bits;
                const unsigned index = (p[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index >= palette_size)
                    return "zrle palette index out of range";
                out[x] = palette[index];
            }
        }
        return {};
    }
    // Runs continue from one row into the next.
    size_t at = 0;
    while (at < pixels) {
        uint32_t colour = 0;
        size_t length = 1;
        if (palette_size == 0) {
            if (!in.cpixel(&colour) || !in.run_length(pixels - at, &length))
                return corrupt;
        } else {
            if (!in.take(1, &p))
                return corrupt;
            const unsigned index = *p & 127;
            if (index >= palette_size)
                return "zrle palette index out of range";
            colour = palette[index];
            if ((*p & 128) && !in.run_length(pixels - at, &length))
                return corrupt;
        }
        for (size_t end = at + length; at < end; ++at)
            *fb.at(static_cast<uint16_t>(x0 + at % tw), static_cast<uint16_t>(y0 + at / tw)) = colour;
    }
    return {};
}

} // namespace

std::string rfb_decode_zrle(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, RfbDecoderState &state) {
    uint8_t head[4];
    if (!input.read(head, sizeof head))
        return "cant read zrle length";
    const size_t length = rfb_be32(head);
    const size_t limit = inflated_limit(rect);
    // zlib's worst case adds a few bytes per 16 KiB; more than that cannot be honest data.
    if (length > limit + limit / 64 + 1024)
        return "zrle rectangle of " + std::to_string(length) + " compressed bytes, more than its pixels can need";
    state.packed.resize(length);
    if (length > 0 && !input.read(state.packed.data(), length))
        return "cant read zrle data";
    state.plain.resize(limit);
    size_t produced = 0;
    std::string error = state.zrle.inflate(state.packed.data(), length, state.plain.data(), limit, &produced);
    if (!error.empty())
        return error;
    Bytes in(state.plain.data(), produced);
    for (uint16_t ty = 0; ty < rect.height; ty = static_cast<uint16_t>(ty + TILE)) {
        const uint16_t th = rect.height - ty < TILE ? static_cast<uint16_t>(rect.height - ty) : TILE;
        for (uint16_t tx = 0; tx < rect.width; tx = static_cast<uint16_t>(tx + TILE)) {
            const uint16_t tw = rect.width - tx < TILE ? static_cast<uint16_t>(rect.width - tx) : TILE;
            error = tile(in, fb, static_cast<uint16_t>(rect.x + tx), static_cast<uint16_t>(rect.y + ty), tw, th);
            if (!error.empty())
                return error;
        }
    }
    if (!in.done())
        return "zrle data longer than its tiles";
    return {};
}
