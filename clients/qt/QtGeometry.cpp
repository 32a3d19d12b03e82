#include "clients/qt/QtGeometry.h"

#include <QGuiApplication>
#include <QScreen>

QRect toQtRect(const Rect &r, double contentHeight) {
    const Rect t = toTopLeft(r, contentHeight);
    return QRect(qRound(t.x), qRound(t.y), qRound(t.width), qRound(t.height));
}

QRect onScreen(const Rect &r) {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double screenHeight = screen ? screen->geometry().height() : r.y + r.height;
    return toQtRect(r, screenHeight);
}
