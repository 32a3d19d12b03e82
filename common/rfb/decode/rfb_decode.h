#pragma once
// Decoding the rectangles of framebuffer updates that a VNC server sends after SetEncodings, into
// the one pixel format the worker asks for: 32 bits per pixel, little endian, red at bit 16, green
// at bit 8, blue at bit 0 (a uint32_t 0x00RRGGBB). No Qt, no SSH: tests and fuzz targets feed it
// bytes from memory.
//
// Reading: the decoders pull their bytes through RfbInput, whose reads wait until all asked-for
// bytes are there (in the worker that is the channel's whole-buffer read, which waits on the
// socket of the non-blocking session, as every read after a message's type byte does). A
// rectangle is therefore decoded in one call and no decoder keeps half-read state between calls;
// what a decoder holds at once is bounded by the rectangle (compressed payloads by the limits in
// rfb_limits below, decompressed data by the rectangle's size).
//
// Output: every pixel rectangle is decoded into a framebuffer that the decoder keeps (CopyRect
// copies inside it), so the consumer always receives plain pixels (copy_out), CopyRect included.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/rfb/decode/rfb_framebuffer.h"

// Encoding numbers (RFC 6143 and the registered extensions).
inline constexpr int32_t RFB_ENCODING_RAW = 0;
inline constexpr int32_t RFB_ENCODING_COPYRECT = 1;
inline constexpr int32_t RFB_ENCODING_RRE = 2;
inline constexpr int32_t RFB_ENCODING_HEXTILE = 5;
inline constexpr int32_t RFB_ENCODING_TIGHT = 7;
inline constexpr int32_t RFB_ENCODING_ZRLE = 16;
inline constexpr int32_t RFB_ENCODING_JPEG_QUALITY_0 = -32; // ... -23 for quality 9
inline constexpr int32_t RFB_ENCODING_DESKTOP_SIZE = -223;
inline constexpr int32_t RFB_ENCODING_LAST_RECT = -224;
inline constexpr int32_t RFB_ENCODING_CURSOR = -239;
inline constexpr int32_t RFB_ENCODING_COMPRESS_LEVEL_0 = -256; // ... -247 for level 9
inline constexpr int32_t RFB_ENCODING_EXTENDED_DESKTOP_SIZE = -308;

namespace rfb_limits {
// Largest framebuffer a server may announce or resize to.
inline constexpr uint32_t MAX_SIDE = 16384; // pixels
// Largest cursor shape accepted.
inline constexpr uint16_t MAX_CURSOR_SIDE = 1024; // pixels
} // namespace rfb_limits

class RfbInput {
public:
    virtual ~RfbInput() = default;
    // Exactly size bytes into dst. False when the stream ended or failed first.
    virtual bool read(void *dst, size_t size) = 0;
};

struct RfbRectHeader {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int32_t encoding = 0;
};

// What a decoded rectangle changed.
enum class RfbDecoded {
    Pixels,   // the rectangle's area of the framebuffer
    Cursor,   // the cursor shape (cursor())
    Resize,   // the framebuffer's size (its content is cleared)
    LastRect, // the update ends here
    Nothing,  // nothing the consumer needs (an unchanged ExtendedDesktopSize)
};

// The cursor shape: premultiplied 0xAARRGGBB, alpha 255 where the server's mask is set, 0 (and
// the colour 0) elsewhere; hot_x and hot_y are the hotspot inside the shape.
struct RfbCursor {
    uint16_t hot_x = 0;
    uint16_t hot_y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint32_t> pixels;
};

struct RfbDecoderState; // zlib streams and the JPEG decompressor of one connection

class RfbDecoder {
public:
    RfbDecoder();
    ~RfbDecoder();
    RfbDecoder(const RfbDecoder &) = delete;
    RfbDecoder &operator=(const RfbDecoder &) = delete;

    // Sets the framebuffer's size from ServerInit. Empty text, or why it cannot be.
    std::string start(uint16_t width, uint16_t height);

    // Reads and decodes one rectangle's payload after its 12-byte header. Empty text on success
    // with what it changed in *what; otherwise the reason (the stream's position is then lost).
    std::string decode(const RfbRectHeader &rect, RfbInput &input, RfbDecoded *what);

    const RfbFramebuffer &framebuffer() const { return m_framebuffer; }
    const RfbCursor &cursor() const { return m_cursor; }

private:
    RfbFramebuffer m_framebuffer;
    RfbCursor m_cursor;
    std::unique_ptr<RfbDecoderState> m_state;
};

// The encodings a client offers in SetEncodings: preferred first (Raw is never listed: servers
// always fall back to it), then the others it decodes, then the pseudo-encodings; raw preferred
// lists no other encoding, so the server sends raw only. quality is the
// JPEG quality level 0 to 9, or -1 for lossless only; compress_level 0 to 9, or -1 for the
// server's default.
std::vector<int32_t> rfb_client_encodings(int32_t preferred, int quality, int compress_level);
// The SetEncodings message for those encodings.
std::vector<uint8_t> rfb_set_encodings_message(const std::vector<int32_t> &encodings);
