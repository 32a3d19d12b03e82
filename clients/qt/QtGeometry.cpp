/*
 * Flips lower-left layout rectangles into Qt's top-left ones and fits frames to a screen. Both
 * conversions end in toQtRect, which needs the height of the space the rectangle lies in, because
 * the flip is measured from its top edge.
 */
#include "clients/qt/QtGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

QRect toQtRect(const Rect &r, double contentHeight) {
    const Rect t = toTopLeft(r, contentHeight);
    return QRect(qRound(t.x), qRound(t.y), qRound(t.width), qRound(t.height));
}

QRect onScreen(const Rect &r) {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double screenHeight = screen ? screen->geometry().height() : r.y + r.height;
    return toQtRect(r, screenHeight);
}

QRect keptInside(const QRect &frame, const QRect &area) {
    if (area.isEmpty())
        return frame;
    QRect moved = frame;
    if (moved.right() > area.right())
        moved.moveRight(area.right());
    // Right and bottom are corrected before left and top, so for a frame larger than the area the
    // later moves win.
    if (moved.bottom() > area.bottom())
        moved.moveBottom(area.bottom());
    if (moved.left() < area.left())
        moved.moveLeft(area.left());
    if (moved.top() < area.top())
        moved.moveTop(area.top());
    return moved;
}

QRect availableScreenArea(const QWidget *widget) {
    const QScreen *screen = widget ? widget->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}
