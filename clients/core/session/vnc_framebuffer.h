#pragma once
// A VNC desktop's picture as the user interface keeps it: 0xffRRGGBB values in host order (what
// QImage::Format_RGB32 and libpng's BGRA format on a little-endian host read).
#include "common/sshhandler.h"

#include <cstddef>
#include <cstdint>

// Copies a handed-over pixel rectangle (encoding 0: 32-bit little-endian pixels, red at bit 16, as
// the worker asked the server for) into a framebuffer of width x height pixels whose rows are
// stride pixels apart. False, copying nothing, for another kind of rectangle (a cursor shape, a
// resize) or one that does not lie inside.
bool vnc_copy_rect(const sshhandler_vnc_rect &rect, uint32_t *pixels, int width, int height, size_t stride);
