/*
 * Keeps a timer object only while the animation runs. paintEvent() alone moves the renderer on, so
 * a repaint for another reason also advances the pattern, even after stopFlickering().
 */
#include "clients/qt/FlickerView.h"

#include <QPainter>

FlickerView::FlickerView(QWidget *parent) : QWidget(parent) {
    stopFlickering();
}

FlickerView::~FlickerView() {
    stopFlickering();
}

void FlickerView::startFlickering(const QString &flickerCode) {
    flicker = std::make_unique<KormilaFlickerImages>(flickerCode);
    enableFlickering(true);
}

void FlickerView::stopFlickering() {
    enableFlickering(false);
}

void FlickerView::enableFlickering(bool on) {
    // Destroying the old timer also ends its connection, so a restart never leaves two timers
    // ticking.
    m_renderTimer.reset();
    if (!on)
        return;
    m_renderTimer = std::make_unique<QTimer>();
    m_renderTimer->setTimerType(Qt::PreciseTimer);
    m_renderTimer->setInterval(FRAME_INTERVAL_MS);
    connect(m_renderTimer.get(), &QTimer::timeout, this, &FlickerView::revalidateThread);
    m_renderTimer->start();
}

void FlickerView::revalidateThread() {
    update();
}

void FlickerView::paintEvent(QPaintEvent *) {
    int shown = -1;
    if (flicker) {
        QPainter painter(this);
        shown = flicker->draw(painter, height());
    }
    // The painter's scope has ended, so slots run after painting.
    emit framePainted(shown);
}
