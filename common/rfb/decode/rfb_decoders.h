#pragma once
// The decoder of each encoding, called by RfbDecoder::decode after it checked that a pixel
// rectangle lies inside the framebuffer. Each reads exactly its rectangle's payload and returns
// an empty text, or why the data is malformed.
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rfb/decode/rfb_decode.h"
#include "common/rfb/decode/rfb_inflate.h"

struct RfbDecoderState {
    RfbInflater zrle;
    std::array<RfbInflater, 4> tight;
    tjhandle jpeg = nullptr;     // made on the first JPEG rectangle
    std::vector<uint8_t> packed; // compressed payload of the current rectangle
    std::vector<uint8_t> plain;  // its inflated data
    ~RfbDecoderState() {
        if (jpeg)
            tjDestroy(jpeg);
    }
};

std::string rfb_decode_raw(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb);
std::string rfb_decode_copyrect(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb);
std::string rfb_decode_rre(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb);
std::string rfb_decode_hextile(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb);
std::string rfb_decode_zrle(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, RfbDecoderState &state);
std::string rfb_decode_tight(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, RfbDecoderState &state);
std::string rfb_decode_cursor(const RfbRectHeader &rect, RfbInput &input, RfbCursor &cursor);
// DesktopSize and ExtendedDesktopSize; *resized tells whether the size changed.
std::string rfb_decode_desktop_size(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, bool *resized);

// Helpers shared by the decoders.
inline uint16_t rfb_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t rfb_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// A PIXEL of the worker's format: 4 bytes, little endian, its padding byte kept as sent.
inline uint32_t rfb_pixel(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline constexpr size_t RFB_PIXEL_SIZE = 4;
