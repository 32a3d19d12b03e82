/*
 * Checks that a rectangle holds pixels and fits, then copies it row by row into the framebuffer.
 */
#include "clients/core/session/vnc_framebuffer.h"

bool vnc_copy_rect(const sshhandler_vnc_rect &rect, uint32_t *pixels, int width, int height, size_t stride) {
    if (rect.encoding != SSHHANDLER_VNC_RECT_PIXELS || !pixels || !rect.data || rect.x + rect.width > width ||
        rect.y + rect.height > height)
        return false;
    const uint8_t *source = rect.data;
    for (int row = 0; row < rect.height; ++row) {
        uint32_t *line = pixels + (rect.y + row) * stride + rect.x;
        // The source bytes are blue, green, red and one ignored: 10 20 30 00 in hex becomes
        // 0xff302010.
        for (int column = 0; column < rect.width; ++column, source += 4)
            line[column] = 0xff000000u | uint32_t{source[2]} << 16 | uint32_t{source[1]} << 8 | source[0];
    }
    return true;
}
