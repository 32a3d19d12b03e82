#pragma once
// Window layouts are computed in points with the origin at the lower-left corner and y upwards,
// rectangles as (x, y, width, height). The desktop toolkit's origin is the upper-left corner:
// toTopLeft() is the one place that converts.

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size &) const = default;
};

// The same rectangle measured from the top edge of a content area of the given height.
inline Rect toTopLeft(const Rect &r, double contentHeight) {
    return Rect{r.x, contentHeight - r.y - r.height, r.width, r.height};
}
