#pragma once
// Layouts are computed in lower-left coordinates (clients/core/geometry.h); these are the two
// places where they become Qt's top-left rectangles: inside a window's content area, and on the
// primary screen.
#include "clients/core/geometry.h"

#include <QRect>

// A rectangle of a content area of the given height, in the widget's own coordinates.
QRect toQtRect(const Rect &r, double contentHeight);

// A rectangle in lower-left screen coordinates, as Qt's top-left screen rectangle.
QRect onScreen(const Rect &r);
