// DesktopSize and ExtendedDesktopSize: the framebuffer's new size (and, extended, the screens
// inside it, which the worker does not use: the whole framebuffer is shown).
#include "common/rfb/decode/rfb_decoders.h"

namespace {
constexpr size_t SCREEN_SIZE = 16;
}

std::string rfb_decode_desktop_size(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, bool *resized) {
    *resized = false;
    if (rect.encoding == RFB_ENCODING_EXTENDED_DESKTOP_SIZE) {
        uint8_t head[4];
        if (!input.read(head, sizeof head))
            return "cant read extendeddesktopsize screens";
        uint8_t screens[255 * SCREEN_SIZE];
        if (!input.read(screens, head[0] * SCREEN_SIZE))
            return "cant read extendeddesktopsize screens";
        // Reason 1 with a status is the answer to a client's request, which this client never
        // sends; its size fields are undefined on failure.
        if (rect.x == 1 && rect.y != 0)
            return {};
    }
    if (rect.width == fb.width() && rect.height == fb.height())
        return {};
    if (rect.width > rfb_limits::MAX_SIDE || rect.height > rfb_limits::MAX_SIDE)
        return "desktop resized to " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + ", more than " +
               std::to_string(rfb_limits::MAX_SIDE) + " on a side";
    if (!fb.resize(rect.width, rect.height))
        return "cannot allocate the resized framebuffer (out of memory)";
    *resized = true;
    return {};
}
