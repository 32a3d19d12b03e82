// The flicker view: ticks only mark it for redisplay, each paint shows the next frame, and the
// timer starts, restarts and stops as the window asks.
#include "clients/core/layout/flicker_geometry.h"
#include "clients/qt/FlickerView.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

// The frame values shown so far.
QList<int> shown(const QSignalSpy &spy) {
    QList<int> values;
    for (const QList<QVariant> &args : spy)
        values.append(args.at(0).toInt());
    return values;
}

// A view on screen, as in the window: 460 x 120 with the window's background behind it.
struct ShownView {
    QWidget window;
    FlickerView *view = new FlickerView(&window);
    ShownView() {
        window.resize(460, 120);
        view->setGeometry(0, 0, 460, 120);
        window.show();
    }
};

} // namespace

class FlickerViewTest : public QObject {
    Q_OBJECT
private slots:
    void nothingRunsBeforeTheStart();
    void startRunsOnePreciseTimerOf50ms();
    void ticksShowTheCodesFramesInOrder();
    void blankPairsPaintNothingAndAdvance();
    void everyPaintShowsTheNextFrame();
    void stopIsHarmlessAndKeepsFrameAndScale();
    void timerDrivesTheAnimation();
};

void FlickerViewTest::nothingRunsBeforeTheStart() {
    FlickerView view;
    QVERIFY(!view.renderTimer());
    QVERIFY(!view.GetFlickerImageClass());
    QSignalSpy painted(&view, &FlickerView::framePainted);
    view.resize(460, 120);
    view.grab();
    QCOMPARE(shown(painted), QList<int>{-1});
    view.stopFlickering();
    view.stopFlickering();
    QVERIFY(!view.renderTimer());
}

void FlickerViewTest::startRunsOnePreciseTimerOf50ms() {
    FlickerView view;
    view.startFlickering("0A1B");
    const QTimer *timer = view.renderTimer();
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 50);
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);

    QPointer<const QTimer> first(timer);
    view.enableFlickering(true);
    QVERIFY(first.isNull()); // the earlier timer is gone, not merely stopped
    QVERIFY(view.renderTimer() && view.renderTimer()->isActive());

    view.stopFlickering();
    QVERIFY(!view.renderTimer());
}

void FlickerViewTest::ticksShowTheCodesFramesInOrder() {
    ShownView shownView;
    FlickerView *view = shownView.view;
    QVERIFY(QTest::qWaitForWindowExposed(&shownView.window));
    view->startFlickering("0A1B");
    view->stopFlickering(); // the test advances time itself
    QSignalSpy painted(view, &FlickerView::framePainted);
    for (int tick = 1; tick <= 4; ++tick) {
        view->revalidateThread();
        QTRY_COMPARE(painted.size(), tick);
    }
    QCOMPARE(shown(painted), (QList<int>{0x0A, 0x1B, 0x0A, 0x1B}));
}

void FlickerViewTest::blankPairsPaintNothingAndAdvance() {
    for (const auto &[code, expected] :
         {std::pair<const char *, QList<int>>{"40FF3F", {-1, -1, 0x3F, -1}}, {"", {-1, -1}}, {"2A1", {0x2A, 0x2A}}}) {
        FlickerView view;
        view.resize(460, 120);
        view.startFlickering(code);
        view.stopFlickering();
        QSignalSpy painted(&view, &FlickerView::framePainted);
        for (int i = 0; i < expected.size(); ++i)
            view.grab();
        QCOMPARE(shown(painted), expected);
    }
}

// Whatever causes the paint (here a grab, as when the window is uncovered) shows the next frame,
// drawn from the view's lower-left corner.
void FlickerViewTest::everyPaintShowsTheNextFrame() {
    FlickerView view;
    view.resize(460, 120);
    view.startFlickering("003F");
    view.stopFlickering();
    const QRgb black = qRgb(0, 0, 0), white = qRgb(255, 255, 255);
    const QImage first = view.grab().toImage();
    const QImage second = view.grab().toImage();
    // Inside the third bar, 50 units above the bottom edge.
    QCOMPARE(first.pixel(190, 120 - 1 - 50), black);
    QCOMPARE(second.pixel(190, 120 - 1 - 50), white);
}

void FlickerViewTest::stopIsHarmlessAndKeepsFrameAndScale() {
    FlickerView view;
    view.resize(460, 120);
    view.startFlickering("0A1B2C");
    view.GetFlickerImageClass()->PlusScale();
    QSignalSpy painted(&view, &FlickerView::framePainted);
    view.grab();
    view.stopFlickering();
    view.stopFlickering();
    QVERIFY(!view.renderTimer());
    view.grab(); // the next redisplay after a stop shows the next frame once
    QCOMPARE(shown(painted), (QList<int>{0x0A, 0x1B}));
    QCOMPARE(view.GetFlickerImageClass()->scale(), flicker::scaleUp(1.0f));
}

void FlickerViewTest::timerDrivesTheAnimation() {
    ShownView shownView;
    QVERIFY(QTest::qWaitForWindowExposed(&shownView.window));
    QSignalSpy painted(shownView.view, &FlickerView::framePainted);
    shownView.view->startFlickering("0A1B");
    QTRY_VERIFY_WITH_TIMEOUT(painted.size() >= 4, 20000);
    shownView.view->stopFlickering();
    const QList<int> values = shown(painted);
    for (qsizetype i = 1; i < values.size(); ++i)
        QVERIFY(values[i] != values[i - 1]); // one frame per paint: 0A and 1B alternate
}

QTEST_MAIN(FlickerViewTest)
#include "view_test.moc"
