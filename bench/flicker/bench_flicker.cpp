// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise:
//   build/release/bin/bench_flicker [google-benchmark options]
// Prints the rendering and painting costs, then the frame interval achieved over 200 timer ticks.
#include "clients/core/layout/flicker_geometry.h"
#include "clients/qt/FlickerView.h"
#include "clients/qt/KormilaFlickerImages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace {

// Measures the flicker picture at three levels: building the renderer, repainting a shown view,
// and drawing straight into an image. Each benchmark sets up its own objects outside the timed
// loop, except createPictures, whose loop is the construction itself. After the benchmarks,
// reportFrameIntervals lets the view's own timer run and derives the spacing from the time of each
// framePainted signal. All of it needs the QApplication that main creates first.
const char *const CODE = "0A1B352A0C17";

void createPictures(benchmark::State &state) {
    for (auto _ : state) {
        KormilaFlickerImages renderer(CODE);
        benchmark::DoNotOptimize(&renderer);
    }
}
BENCHMARK(createPictures)->Unit(benchmark::kMillisecond);

// One paint of the view as the window's display pass does it, at 1.0 and at the largest scale.
void paintView(benchmark::State &state) {
    const int upSteps = static_cast<int>(state.range(0));
    QWidget window;
    auto *view = new FlickerView(&window);
    view->startFlickering(CODE);
    // Stopped before the measurement, so that the loop's own repaints are what gets timed.
    view->stopFlickering();
    for (int i = 0; i < upSteps; ++i)
        view->GetFlickerImageClass()->PlusScale();
    const Rect size = view->GetFlickerImageClass()->GetSize();
    window.resize(qRound(size.width), qRound(size.height));
    view->setGeometry(0, 0, qRound(size.width), qRound(size.height));
    window.show();
    // Delivers the pending show and resize events now, so they do not fall into the first timed
    // repaint.
    QCoreApplication::processEvents();
    for (auto _ : state)
        view->repaint();
    state.SetLabel(QString("scale %1").arg(view->GetFlickerImageClass()->scale()).toStdString());
}
BENCHMARK(paintView)->Arg(0)->Arg(21)->Unit(benchmark::kMicrosecond);

// The bare composition into a picture of the backing store's format.
void drawIntoImage(benchmark::State &state) {
    const int upSteps = static_cast<int>(state.range(0));
    KormilaFlickerImages renderer(CODE);
    for (int i = 0; i < upSteps; ++i)
        renderer.PlusScale();
    QImage area(1430, 380, QImage::Format_ARGB32_Premultiplied);
    // Opened once outside the loop, so starting a painter is not part of the figure.
    QPainter painter(&area);
    for (auto _ : state)
        benchmark::DoNotOptimize(renderer.draw(painter, area.height()));
}
BENCHMARK(drawIntoImage)->Arg(0)->Arg(21)->Unit(benchmark::kMicrosecond);

// The real timer driving a shown view: the interval between successive paints.
void reportFrameIntervals(int ticks) {
    QWidget window;
    window.resize(460, 120);
    auto *view = new FlickerView(&window);
    view->setGeometry(0, 0, 460, 120);
    window.show();
    QCoreApplication::processEvents();

    std::vector<qint64> paintTimes;
    QElapsedTimer clock;
    QObject::connect(view, &FlickerView::framePainted, [&] { paintTimes.push_back(clock.nsecsElapsed()); });
    clock.start();
    view->startFlickering(CODE);
    // One paint more than ticks, since 201 paints enclose 200 intervals. The 60 s limit ends the
    // wait when paints are missing.
    while (paintTimes.size() < static_cast<size_t>(ticks) + 1 && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    view->stopFlickering();

    std::vector<double> intervals;
    for (size_t i = 1; i < paintTimes.size(); ++i)
        intervals.push_back(double(paintTimes[i] - paintTimes[i - 1]) / 1e6);
    // Zero or one paint gives no interval, and front, back and the median index below need at
    // least one.
    if (intervals.empty()) {
        std::printf("frame interval: no paints\n");
        return;
    }
    std::sort(intervals.begin(), intervals.end());
    std::printf("frame interval over %zu ticks (target %d ms): median %.3f ms, best %.3f ms, worst %.3f ms\n",
                intervals.size(), FlickerView::FRAME_INTERVAL_MS, intervals[intervals.size() / 2], intervals.front(),
                intervals.back());
}

} // namespace

int main(int argc, char **argv) {
    // Must be set before QApplication is constructed, which picks the platform plugin; a value
    // from the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes Qt's own options out of argv before the benchmark library parses the rest.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    reportFrameIntervals(200);
    return 0;
}
