/*
 * Pure arithmetic between framebuffer pixels and logical units: one function sizes the window, one
 * places the picture in it, and one maps a pointer position back through that placement, so it
 * needs the same target rectangle the picture was drawn with.
 */
#include "clients/core/layout/vnc_view_geometry.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

bool vncPreauthenticated(const sshhandler_service *service) {
    return service && service->type && strcasecmp(service->type, "vnc") == 0 &&
           sshhandler_service_bool(service, "seperate") != 0;
}

namespace {

// The framebuffer's size in logical units at one framebuffer pixel per device pixel.
Size naturalSize(int fbWidth, int fbHeight, double dpr) {
    if (dpr <= 0)
        dpr = 1;
    return {fbWidth / dpr, fbHeight / dpr};
}

} // namespace

// A 3840 x 2160 framebuffer at dpr 2 is naturally 1920 x 1080; with 960 x 1000 available the scale
// is min(1, 0.5, 0.93) = 0.5, giving 960 x 540. The 1.0 in the minimum prevents enlarging.
Size vncWindowSize(int fbWidth, int fbHeight, double dpr, const Size &available) {
    if (fbWidth <= 0 || fbHeight <= 0)
        return {};
    const auto [width, height] = naturalSize(fbWidth, fbHeight, dpr);
    double scale = 1;
    if (available.width > 0 && available.height > 0)
        scale = std::min({1.0, available.width / width, available.height / height});
    // Rounding down keeps the size within the available area; the floor of 1 keeps a very flat or
    // narrow framebuffer from losing a side.
    return {std::max(1.0, std::floor(width * scale)), std::max(1.0, std::floor(height * scale))};
}

FramebufferPoint vncFramebufferPoint(const Rect &target, int fbWidth, int fbHeight, double x, double y) {
    if (fbWidth <= 0 || fbHeight <= 0 || target.width <= 0 || target.height <= 0)
        return {};
    // With target.x 100, target.width 400 and 800 framebuffer pixels, x 300 gives column 400. The
    // right edge, x 500, gives 800, one past the last column, which the clamp turns into 799.
    const double fx = std::floor((x - target.x) * fbWidth / target.width);
    const double fy = std::floor((y - target.y) * fbHeight / target.height);
    return {static_cast<int>(std::clamp(fx, 0.0, fbWidth - 1.0)),
            static_cast<int>(std::clamp(fy, 0.0, fbHeight - 1.0))};
}

Rect vncImageTarget(int fbWidth, int fbHeight, double dpr, const Size &content, bool scale) {
    if (fbWidth <= 0 || fbHeight <= 0)
        return {};
    const auto [width, height] = naturalSize(fbWidth, fbHeight, dpr);
    if (!scale)
        return {0, 0, width, height};
    // Unlike the window size, this factor may exceed 1, so a large content area enlarges the
    // picture. The smaller ratio wins, and the other direction gets equal bars on both sides.
    const double factor = std::min(content.width / width, content.height / height);
    const double w = width * factor;
    const double h = height * factor;
    return {(content.width - w) / 2, (content.height - h) / 2, w, h};
}
