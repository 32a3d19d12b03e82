#pragma once
// The VNC worker's side of the compact encodings. After the first full update the worker sends
// SetEncodings; from the start, every rectangle is read through the connection's RfbDecoder,
// which keeps a copy of the framebuffer, and is handed over as the worker's 32-bit pixels:
//   - a pixel rectangle (any encoding, CopyRect included): encoding 0 (raw), width * height * 4
//     bytes of pixels;
//   - a cursor shape: encoding -239 (RFB_ENCODING_CURSOR), x and y the hotspot, width * height * 4
//     bytes of premultiplied 0xAARRGGBB (alpha 255 or 0); an empty shape (0 x 0, no data) hides
//     the cursor;
//   - a resize: encoding -223 (RFB_ENCODING_DESKTOP_SIZE, also for ExtendedDesktopSize), x and y 0,
//     width and height the new size, width * height * 4 bytes of black; vnc_server_init has the
//     new size by then.
// Nothing else is handed over (LastRect ends the update; an unchanged size is dropped).
#include <cstdint>
#include <vector>

#include "common/rfb/decode/rfb_decode.h"
#include "common/rfb/vnc_stream.h"
#include "common/sshhandler.h"

// The quality setting of sshhandler_vnc_set_encoding_preference (rfb_quality::AUTOMATIC,
// LOSSLESS or 0 to 9), which a new worker starts with.
int sshhandler_vnc_quality_setting();
// The SetEncodings message from the preference set with sshhandler_vnc_set_encoding_preference,
// with JPEG of that quality (0 to 9) or lossless (-1); without a quality, the preference's own
// (automatic: lossless, as before any measurement).
std::vector<uint8_t> sshhandler_vnc_set_encodings_bytes(int quality);
std::vector<uint8_t> sshhandler_vnc_set_encodings_bytes();

inline constexpr int SSHHANDLER_VNC_RECT_HAND_OVER = 1; // vnc_rect holds a rectangle to hand over
inline constexpr int SSHHANDLER_VNC_RECT_NOTHING = 2;   // nothing to hand over
inline constexpr int SSHHANDLER_VNC_RECT_LAST = 3;      // LastRect: the update ends here

// Reads the payload of the rectangle whose header was read, through the worker's decoder, and
// fills vnc_rect. One of the values above, or 0 after recording the failure (code 801).
int sshhandler_vnc_decode_rect(sshhandler_tunnel *tunnel, VncStream &stream, RfbDecoder &decoder,
                               const RfbRectHeader &rect);
