// CopyRect: the source position of pixels the client already holds.
#include "common/rfb/decode/rfb_decoders.h"

std::string rfb_decode_copyrect(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb) {
    uint8_t source[4];
    if (!input.read(source, sizeof source))
        return "cant read copyrect source";
    const uint16_t src_x = rfb_be16(source), src_y = rfb_be16(source + 2);
    if (!fb.contains(src_x, src_y, rect.width, rect.height))
        return "copyrect source " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at " +
               std::to_string(src_x) + "," + std::to_string(src_y) + " outside the framebuffer";
    fb.copy(src_x, src_y, rect.x, rect.y, rect.width, rect.height);
    return {};
}
