/*
 * Remembers a lower-left frame for each placed child and converts it with the pane's current
 * height on placing and on every resize. Resizing starts from the stored frame, not from the
 * child's whole-pixel geometry, so rounding cannot build up.
 */
#include "clients/qt/LowerLeftPane.h"

#include "clients/qt/QtGeometry.h"

#include <QResizeEvent>

void LowerLeftPane::place(QWidget *child, const Rect &frame) {
    if (child->parentWidget() != this)
        child->setParent(this);
    bool known = false;
    for (Placement &p : m_placements)
        if (p.child == child) {
            p.frame = frame;
            known = true;
        }
    if (!known)
        m_placements.push_back(Placement{child, frame});
    apply(child, frame);
}

Rect LowerLeftPane::frameOf(const QWidget *child) const {
    const QRect g = child->geometry();
    return toTopLeft(Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())}, height());
}

void LowerLeftPane::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A deleted child leaves its entry behind with a null QPointer, which is skipped.
    for (const Placement &p : m_placements)
        if (p.child)
            apply(p.child, p.frame);
}

void LowerLeftPane::apply(QWidget *child, const Rect &frame) {
    child->setGeometry(toQtRect(frame, height()));
}
