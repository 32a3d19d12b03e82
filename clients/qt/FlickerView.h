#pragma once
// The view that animates a flicker code: a repeating 50 ms timer only marks the view for
// redisplay, and every paint shows the renderer's next frame, so the pattern advances one frame
// per display pass (a tick merged with another redisplay shows a single frame). The view is not
// opaque: where it paints nothing the window's background shows. Main thread only.
#include "clients/qt/KormilaFlickerImages.h"

#include <QTimer>
#include <QWidget>
#include <memory>

class FlickerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int FRAME_INTERVAL_MS = 50;

    // No renderer and no timer until startFlickering().
    explicit FlickerView(QWidget *parent = nullptr);
    ~FlickerView() override;

    // A new renderer for the code (scale 1.0, first pair), and a fresh timer.
    void startFlickering(const QString &flickerCode);
    // Stops the timer; the renderer keeps its frame and scale. Harmless when nothing runs.
    void stopFlickering();
    // true: replaces a running timer by a new one; false: stops the timer.
    void enableFlickering(bool on);

    // The renderer, for rescaling; none before the first start.
    KormilaFlickerImages *GetFlickerImageClass() const { return flicker.get(); }
    // The running animation timer, none while stopped.
    const QTimer *renderTimer() const { return m_renderTimer.get(); }

public slots:
    // The timer's handler; tests call it to advance time without waiting.
    void revalidateThread();

signals:
    // After every paint: the frame value shown, or -1 when the paint showed no picture.
    void framePainted(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<QTimer> m_renderTimer;
    std::unique_ptr<KormilaFlickerImages> flicker;
};
