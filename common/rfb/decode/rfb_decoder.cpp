/*
 * Turns the rectangles of a framebuffer update into changes of the framebuffer, the cursor or the
 * desktop size, one rectangle per call. Control goes first to the pseudo-encodings, whose header
 * fields do not name an area to draw, then through a bounds check to the decoder of the pixel
 * encoding. The caller runs start first, since a framebuffer still 0x0 refuses a rectangle with
 * any area. Zlib streams and the JPEG handle live in m_state between calls, so rectangles must be
 * decoded in the order they arrive. The free functions build the list of encodings a client offers
 * and the message that carries it.
 */
#include "common/rfb/decode/rfb_decode.h"

#include "common/rfb/decode/rfb_decoders.h"

RfbDecoder::RfbDecoder() : m_state(std::make_unique<RfbDecoderState>()) {}
// Defaulted here and not in the class because destroying m_state needs the complete
// RfbDecoderState, which rfb_decoders.h defines.
RfbDecoder::~RfbDecoder() = default;

std::string RfbDecoder::start(uint16_t width, uint16_t height) {
    // Checked before resize, which discards the old content even when it then fails.
    if (width > rfb_limits::MAX_SIDE || height > rfb_limits::MAX_SIDE)
        return "framebuffer of " + std::to_string(width) + "x" + std::to_string(height) + ", more than " +
               std::to_string(rfb_limits::MAX_SIDE) + " on a side";
    if (!m_framebuffer.resize(width, height))
        return "cannot allocate the framebuffer (out of memory)";
    return {};
}

std::string RfbDecoder::decode(const RfbRectHeader &rect, RfbInput &input, RfbDecoded *what) {
    *what = RfbDecoded::Nothing;
    // These cases come before the bounds check: a desktop growing from 800x600 to 1024x768 arrives
    // as a 1024x768 rectangle, which contains() would refuse.
    switch (rect.encoding) {
    case RFB_ENCODING_LAST_RECT:
        *what = RfbDecoded::LastRect;
        return {};
    case RFB_ENCODING_CURSOR:
        *what = RfbDecoded::Cursor;
        return rfb_decode_cursor(rect, input, m_cursor);
    case RFB_ENCODING_DESKTOP_SIZE:
    case RFB_ENCODING_EXTENDED_DESKTOP_SIZE: {
        bool resized = false;
        // An error leaves resized false, so a failed resize is reported as Nothing together with
        // its reason.
        std::string error = rfb_decode_desktop_size(rect, input, m_framebuffer, &resized);
        *what = resized ? RfbDecoded::Resize : RfbDecoded::Nothing;
        return error;
    }
    default:
        break;
    }
    // Every other rectangle draws pixels, and only inside the framebuffer: that also bounds what
    // each decoder allocates and computes.
    if (!m_framebuffer.contains(rect.x, rect.y, rect.width, rect.height))
        return "framebufferupdate rectangle " + std::to_string(rect.width) + "x" + std::to_string(rect.height) +
               " at " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " outside the " +
               std::to_string(m_framebuffer.width()) + "x" + std::to_string(m_framebuffer.height()) + " framebuffer";
    *what = RfbDecoded::Pixels;
    // An error from one of these decoders leaves *what at Pixels, and part of the rectangle may
    // already be drawn.
    switch (rect.encoding) {
    case RFB_ENCODING_RAW:
        return rfb_decode_raw(rect, input, m_framebuffer);
    case RFB_ENCODING_COPYRECT:
        return rfb_decode_copyrect(rect, input, m_framebuffer);
    case RFB_ENCODING_RRE:
        return rfb_decode_rre(rect, input, m_framebuffer);
    case RFB_ENCODING_HEXTILE:
        return rfb_decode_hextile(rect, input, m_framebuffer);
    case RFB_ENCODING_TIGHT:
        return rfb_decode_tight(rect, input, m_framebuffer, *m_state);
    case RFB_ENCODING_ZRLE:
        return rfb_decode_zrle(rect, input, m_framebuffer, *m_state);
    // Without a decoder the length of the payload is unknown, so the next rectangle cannot be
    // found and this has to be an error.
    default:
        *what = RfbDecoded::Nothing;
        return "framebufferupdate rectangle in encoding " + std::to_string(rect.encoding) + ", which was not asked for";
    }
}

std::vector<int32_t> rfb_client_encodings(int32_t preferred, int quality, int compress_level) {
    std::vector<int32_t> list;
    // Raw preferred means raw only: any other encoding listed would be the server's choice.
    if (preferred != RFB_ENCODING_RAW) {
        list.push_back(preferred);
        // The preferred encoding is skipped here so that it is listed once: ZRLE preferred gives
        // ZRLE, CopyRect, Tight, Hextile, RRE.
        for (int32_t encoding :
             {RFB_ENCODING_COPYRECT, RFB_ENCODING_TIGHT, RFB_ENCODING_ZRLE, RFB_ENCODING_HEXTILE, RFB_ENCODING_RRE})
            if (encoding != preferred)
                list.push_back(encoding);
    }
    list.insert(list.end(), {RFB_ENCODING_CURSOR, RFB_ENCODING_EXTENDED_DESKTOP_SIZE, RFB_ENCODING_DESKTOP_SIZE,
                             RFB_ENCODING_LAST_RECT});
    // A value outside 0 to 9 adds no entry, so rfb_quality::LOSSLESS (-1) asks for no JPEG
    // quality.
    if (quality >= 0 && quality <= 9)
        list.push_back(RFB_ENCODING_JPEG_QUALITY_0 + quality);
    if (compress_level >= 0 && compress_level <= 9)
        list.push_back(RFB_ENCODING_COMPRESS_LEVEL_0 + compress_level);
    return list;
}

std::vector<uint8_t> rfb_set_encodings_message(const std::vector<int32_t> &encodings) {
    // Message type 2, a padding byte, then the count as 16 bits big endian, which limits the list
    // to 65535 entries.
    std::vector<uint8_t> message = {2, 0, static_cast<uint8_t>(encodings.size() >> 8),
                                    static_cast<uint8_t>(encodings.size())};
    for (int32_t encoding : encodings) {
        // Made unsigned so the shifts split the two's complement bits: -223 goes out as ff ff ff
        // 21.
        const auto v = static_cast<uint32_t>(encoding);
        message.insert(message.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    return message;
}
