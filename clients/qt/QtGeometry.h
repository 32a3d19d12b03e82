#pragma once
// Layouts are computed in lower-left coordinates (clients/core/layout/geometry.h); these are the two
// places where they become Qt's top-left rectangles: inside a window's content area, and on the
// primary screen.
#include "clients/core/layout/geometry.h"

#include <QRect>

class QWidget;

// A rectangle of a content area of the given height, in the widget's own coordinates.
QRect toQtRect(const Rect &r, double contentHeight);

// A rectangle in lower-left screen coordinates, as Qt's top-left screen rectangle.
QRect onScreen(const Rect &r);

// The frame moved (not resized) so that it lies inside the area, as far as it fits: a frame
// larger than the area keeps its top-left corner on the area's.
QRect keptInside(const QRect &frame, const QRect &area);

// The available area (without panels) of the screen the widget is on, or of the primary screen.
QRect availableScreenArea(const QWidget *widget);
