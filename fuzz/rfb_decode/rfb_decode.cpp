// The rectangle decoders against arbitrary server bytes. Input: framebuffer width and height
// (16-bit, big endian; at most 512 each here, so that fills stay fast), then rectangles as a
// FramebufferUpdate carries them (12-byte header, payload), decoded one after another on one
// decoder until the input ends or a decoder refuses it. The seeds are recorded from Xvnc.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/rfb/decode/rfb_decode.h"

namespace {

class MemoryInput final : public RfbInput {
public:
    MemoryInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool read(void *dst, size_t size) override {
        if (size > m_size - m_at)
            return false;
        if (size > 0)
            memcpy(dst, m_data + m_at, size);
        m_at += size;
        return true;
    }
    bool done() const { return m_at == m_size; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryInput input(data, size);
    uint8_t head[4];
    if (!input.read(head, sizeof head))
        return 0;
    RfbDecoder decoder;
    if (!decoder.start(std::min<uint16_t>(be16(head), 512), std::min<uint16_t>(be16(head + 2), 512)).empty())
        return 0;
    while (!input.done()) {
        uint8_t header[12];
        if (!input.read(header, sizeof header))
            return 0;
        const RfbRectHeader rect{be16(header), be16(header + 2), be16(header + 4), be16(header + 6),
                                 static_cast<int32_t>(uint32_t{header[8]} << 24 | uint32_t{header[9]} << 16 |
                                                      uint32_t{header[10]} << 8 | header[11])};
        RfbDecoded what = RfbDecoded::Nothing;
        if (!decoder.decode(rect, input, &what).empty())
            return 0;
        if (what == RfbDecoded::Pixels) { // what the worker hands over
            static uint8_t out[512 * 512 * 4];
            decoder.framebuffer().copy_out(rect.x, rect.y, rect.width, rect.height, out);
        }
    }
    return 0;
}
