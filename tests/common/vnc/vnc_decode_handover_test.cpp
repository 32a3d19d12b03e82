// The worker hands over what the decoders made of a server's rectangles: plain pixels whatever the
// encoding (CopyRect included), the cursor shape and resizes marked by their pseudo-encoding, and
// nothing after LastRect.
#include <gtest/gtest.h>

#include "common/rfb/decode/rfb_decode.h"
#include "common/sshhandler.h"
#include "tests/common/vnc/rfb_fixture.h"

namespace vnctest {
namespace {

void put16(Bytes &s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
Bytes header(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    Bytes s;
    put16(s, x);
    put16(s, y);
    put16(s, w);
    put16(s, h);
    put16(s, static_cast<uint16_t>(static_cast<uint32_t>(encoding) >> 16));
    put16(s, static_cast<uint16_t>(encoding));
    return s;
}
Bytes pixels(size_t count, uint32_t v) {
    Bytes one{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), 0};
    Bytes out;
    for (size_t i = 0; i < count; ++i)
        out += one;
    return out;
}

TEST(VncDecodeHandOver, RectanglesArriveAsPlainPixels) {
    ServerScript script;
    // An update of "unknown length" (65535) ended by LastRect: a raw 4x2 at the origin, a Hextile
    // tile of one colour, a CopyRect of the raw one, the cursor, a resize, then LastRect; the raw
    // rectangle behind it must not be read as part of this update.
    Bytes update{'\0', '\0', '\xff', '\xff'};
    update += header(0, 0, 4, 2, RFB_ENCODING_RAW) + pixels(4, 0x0a0b0c) + pixels(4, 0x010203);
    update += header(8, 8, 3, 3, RFB_ENCODING_HEXTILE) + Bytes("\x02", 1) + pixels(1, 0x777777);
    update += header(20, 10, 4, 2, RFB_ENCODING_COPYRECT) + Bytes(4, '\0');
    update += header(1, 0, 2, 1, RFB_ENCODING_CURSOR) + pixels(2, 0x112233) + Bytes("\x40", 1);
    update += header(0, 0, 32, 16, RFB_ENCODING_DESKTOP_SIZE);
    update += header(0, 0, 0, 0, RFB_ENCODING_LAST_RECT);
    script.afterHandshake = update + Bytes(1, '\0') + Bytes("\0\0\x01", 3) + header(31, 15, 1, 1, 0) + pixels(1, 5);
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), "password"}, messages);

    const Bytes rawRect = pixels(4, 0x0a0b0c) + pixels(4, 0x010203);
    const std::vector<HandedRect> expected{
        {0, 0, 4, 2, RFB_ENCODING_RAW, rawRect},
        {8, 8, 3, 3, RFB_ENCODING_RAW, pixels(9, 0x777777)},
        {20, 10, 4, 2, RFB_ENCODING_RAW, rawRect},
        // Premultiplied ARGB: the masked-out first pixel is transparent black.
        {1, 0, 2, 1, RFB_ENCODING_CURSOR, Bytes(4, '\0') + Bytes("\x33\x22\x11\xff", 4)},
        {0, 0, 32, 16, RFB_ENCODING_DESKTOP_SIZE, Bytes(32 * 16 * 4, '\0')},
        {31, 15, 1, 1, RFB_ENCODING_RAW, pixels(1, 5)},
    };
    EXPECT_EQ(expected, outcome.rects);
    EXPECT_EQ("remote server disconnected (eof)", outcome.text);
    EXPECT_EQ(32, outcome.width) << "ServerInit's record follows the resize";
}

TEST(VncDecodeHandOver, MalformedDataEndsTheWorkerWith801) {
    ServerScript script;
    script.afterHandshake = Bytes("\0\0\0\x01", 4) + header(0, 0, 8, 8, RFB_ENCODING_ZRLE) + Bytes("\0\0\0\x04", 4) +
                            Bytes("\x01\x02\x03\x04", 4);
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), "password"}, messages);
    EXPECT_EQ(SSHHANDLER_ERR_VNC, outcome.code);
    EXPECT_EQ(0u, outcome.text.rfind("zlib data of the rectangle is corrupt", 0)) << outcome.text;
    EXPECT_TRUE(outcome.rects.empty());
}

} // namespace
} // namespace vnctest
