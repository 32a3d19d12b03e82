#pragma once
// The authentication window's layout, in points with the origin at the lower-left corner (of the
// screen for the window, of the content area for controls), y upwards.
#include "clients/core/layout/geometry.h"

#include <optional>

namespace authlayout {

inline constexpr int AUTH_TYPE_FLICKER = 0; // "kormila": flicker pattern, upper-cased response
inline constexpr int AUTH_TYPE_PASSWORD = 1;
inline constexpr int AUTH_TYPE_KEY = 2;

inline constexpr double WINDOW_X = 200, WINDOW_Y = 200; // lower-left corner on the screen

struct AuthWindowLayout {
    Rect content;                // the window's content rectangle on the screen
    std::optional<Rect> logo;    // the logo at the top, centred
    std::optional<Rect> pattern; // the flicker view (type 0 only)
    std::optional<Rect> plus;    // "+" (type 0 only)
    std::optional<Rect> minus;   // "-" (type 0 only)
    Rect label;                  // "Kormila response code:"
    Rect response;               // the response field
    Rect ok;                     // "OK"
};

// The window as it is built, for an authentication type and the size of a loaded logo (none
// when no logo is shown). Types other than 0 have no pattern and keep the control row inside the
// window, at the same distance from the bottom edge as type 0.
AuthWindowLayout authWindowLayout(int authType, std::optional<Size> logo);

struct AuthRescaleLayout {
    Rect windowFrame;         // the outer frame on the screen, title bar included
    std::optional<Rect> logo; // the logo's new frame, when there is a logo
    Rect pattern;             // the flicker view's new frame
    // The content height the views reach up to. The frame's height was chosen for a 22-point
    // title bar; where the window manager's decorations are taller, the content must not become
    // lower than this, or the top of the pattern is cut off.
    double contentHeightNeeded = 0;
};

// The window fitted to the pattern's scaled size. Each fit starts again from the content height
// the window was built with; the window's lower-left corner returns to (200, 200), and the
// control row does not move.
AuthRescaleLayout authWindowRescale(double builtContentHeight, Size scaledPattern, std::optional<Size> logo);

} // namespace authlayout
