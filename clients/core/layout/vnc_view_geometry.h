#pragma once
// What the VNC view computes without widgets: which services it serves, the window's size for a
// framebuffer, and where the framebuffer lies in the window.
#include "clients/core/layout/geometry.h"
#include "common/sshhandler.h"

// True for a service whose VNC worker the backend runs (type "vnc" in any letter case, with
// "seperate"): the view shows it, since no outside viewer could be served on its port.
bool vncPreauthenticated(const sshhandler_service *service);

// The content size of a view for a framebuffer of fbWidth x fbHeight pixels on a screen with the
// device pixel ratio dpr: one framebuffer pixel on one device pixel, scaled down (aspect kept)
// when that does not fit into the available area (logical units).
Size vncWindowSize(int fbWidth, int fbHeight, double dpr, const Size &available);

// Where the framebuffer is drawn in a content area (top-left origin): scaled to fit with its
// aspect kept and centred; at its natural size (1:1) when scale is false, from the top-left corner.
Rect vncImageTarget(int fbWidth, int fbHeight, double dpr, const Size &content, bool scale);

struct FramebufferPoint {
    int x = 0, y = 0;
    bool operator==(const FramebufferPoint &) const = default;
};
// The framebuffer pixel under the point (x, y) of the content area where the framebuffer is drawn
// into target; a point outside it goes to the nearest edge pixel.
FramebufferPoint vncFramebufferPoint(const Rect &target, int fbWidth, int fbHeight, double x, double y);
