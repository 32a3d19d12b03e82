#pragma once
// A content area whose children are placed by rectangles in lower-left coordinates (y upwards)
// and keep their distance from the bottom edge when the area's height changes.
#include "clients/core/layout/geometry.h"

#include <QPointer>
#include <QWidget>
#include <vector>

class LowerLeftPane : public QWidget {
public:
    using QWidget::QWidget;

    // Makes the widget a child of this pane (if it is not yet) and gives it the frame.
    void place(QWidget *child, const Rect &frame);
    // The frame of a child in lower-left coordinates, as it is on screen now.
    Rect frameOf(const QWidget *child) const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void apply(QWidget *child, const Rect &frame);

    struct Placement {
        QPointer<QWidget> child;
        Rect frame;
    };
    std::vector<Placement> m_placements;
};
