#pragma once
// Layout of the service window, in points with the origin at the lower-left corner (geometry.h):
// an optional logo across the top, one 260 x 25 button per visible service, 25 points apart and
// starting 10 points below the logo (or the top edge), and the "disconnect" button below them.
#include "clients/core/layout/geometry.h"

#include <optional>
#include <vector>

struct TunnelLayout {
    Size window;              // content size
    std::optional<Rect> logo; // none when no logo loaded
    std::vector<Rect> serviceButtons;
    Rect disconnectButton;
};

// visibleServices: services whose type is not "hidden"; logo: the loaded logo's size, or none.
TunnelLayout tunnelLayout(int visibleServices, std::optional<Size> logo);
