/*
 * Paints the 64 pictures of a flicker code once, in the constructor, and afterwards only copies
 * them to the screen. The geometry comes from the flicker layout functions in lower-left
 * coordinates and is flipped here for Qt. Each draw() takes the picture for the current position
 * in the code and moves that position on, so the pattern's speed is set by how often the caller
 * paints. Changing the scale affects later draws and leaves the stored pictures as they are.
 */
#include "clients/qt/KormilaFlickerImages.h"

#include "clients/core/layout/flicker_geometry.h"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// Counts the calling thread too, so at most seven threads are started.
constexpr unsigned MAX_RENDER_THREADS = 8;

QRectF toPictureRect(const Rect &r) {
    const Rect q = toTopLeft(r, flicker::FRAME_HEIGHT);
    return QRectF(q.x, q.y, q.width, q.height);
}

QPainterPath closedPath(flicker::Polygon polygon) {
    QPainterPath path;
    // Qt's default odd-even rule would leave holes where a polygon overlaps itself.
    path.setFillRule(Qt::WindingFill);
    bool first = true;
    for (const flicker::Point &p : polygon) {
        // A rectangle of zero size makes the flip act on the point alone.
        const QPointF q = toPictureRect(Rect{p.x, p.y, 0, 0}).topLeft();
        if (first)
            path.moveTo(q);
        else
            path.lineTo(q);
        first = false;
    }
    // Fills close by themselves, but the stroked border needs this for its last edge and corner
    // join.
    path.closeSubpath();
    return path;
}

} // namespace

KormilaFlickerImages::KormilaFlickerImages(const QString &flickerCode)
    : color_white(Qt::white), color_black(Qt::black), color_gray(QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3)),
      color_red(Qt::red), flickercode(flickerCode.toLatin1().toStdString()) {
    FlickerImages.reserve(flicker::FRAME_COUNT);
    CreateFlickerImages();
}

QPainterPath KormilaFlickerImages::BitPath(int bar) {
    return closedPath(flicker::barPolygon(bar));
}
QPainterPath KormilaFlickerImages::BorderPath() {
    return closedPath(flicker::borderPolygon());
}
QPainterPath KormilaFlickerImages::BracketLPath() {
    return closedPath(flicker::bracketLeftPolygon());
}
QPainterPath KormilaFlickerImages::BracketRPath() {
    return closedPath(flicker::bracketRightPolygon());
}

void KormilaFlickerImages::CreateFlickerImages() {
    FlickerImage_size = Size{flicker::FRAME_WIDTH, flicker::FRAME_HEIGHT};
    FlickerImage_bounds = Rect{0, 0, flicker::FRAME_WIDTH, flicker::FRAME_HEIGHT};
    FlickerImage_Scale = flicker::INITIAL_SCALE;

    // Anti-aliased polygon fills dominate the window's opening; the pictures are independent, so
    // workers paint them side by side, each on its own images (QPainter on a QImage is safe in any
    // thread; ThreadSanitizer flags Qt's own, uninstrumented thread pool here, not this code). The
    // window waits for all of them.
    FlickerImages.assign(flicker::FRAME_COUNT, QImage());
    // Shares interleave: with 4 workers, share 1 paints 1, 5, 9 up to 61. No two shares touch the
    // same element, so no lock is needed as long as the vector is not resized meanwhile.
    auto paintEvery = [this](unsigned first, unsigned stride) {
        for (unsigned value = first; value < flicker::FRAME_COUNT; value += stride)
            FlickerImages[value] = paintFrame(value);
    };
    // hardware_concurrency() may return 0 when unknown; the clamp then leaves one worker, this
    // thread.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_RENDER_THREADS);
    std::vector<std::thread> threads;
    // Reserved up front so that adding a thread cannot fail on reallocation while others are
    // running.
    threads.reserve(workers);
    for (unsigned first = 1; first < workers; ++first) {
        try {
            threads.emplace_back(paintEvery, first, workers);
        } catch (const std::system_error &) {
            break; // no thread to spare: this thread paints its share below
        }
    }
    // Takes over the shares that got no thread: with 8 workers and 3 threads started, shares 4 to
    // 7 are painted here.
    for (unsigned first = static_cast<unsigned>(threads.size()) + 1; first < workers; ++first)
        paintEvery(first, workers);
    paintEvery(0, workers);
    for (std::thread &thread : threads)
        thread.join();
}

// Runs on several threads at once, so it may only read members. Later steps paint over earlier
// ones.
QImage KormilaFlickerImages::paintFrame(unsigned value) const {
    QImage image(static_cast<int>(FlickerImage_size.width), static_cast<int>(FlickerImage_size.height),
                 QImage::Format_RGBA64);
    QPainter painter(&image);
    // The token was tuned on anti-aliased edges: the platform this pattern comes from blends them.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(toPictureRect(FlickerImage_bounds), color_white);

    painter.setPen(Qt::NoPen);
    painter.setBrush(color_black);
    // A clear bit paints its bar black, a set bit leaves it white: value 0x21 keeps bars 0 and 5
    // white and blackens 1 to 4.
    for (int bar = 0; bar < flicker::BAR_COUNT; ++bar)
        if ((value & flicker::barMask(bar)) == 0)
            painter.drawPath(BitPath(bar));

    QPen outline(color_gray, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    outline.setMiterLimit(10.0);
    painter.setPen(outline);
    // With the black brush still set, the border would be filled over the bars.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(BorderPath());

    painter.setPen(Qt::NoPen);
    painter.setBrush(color_red);
    painter.drawPath(BracketLPath());
    painter.drawPath(BracketRPath());
    for (const Rect &disc : flicker::discRects())
        painter.drawEllipse(toPictureRect(disc));
    return image;
}

void KormilaFlickerImages::SetScale(float scale) {
    FlickerImage_Scale = scale;
}

Rect KormilaFlickerImages::GetSize() const {
    return flicker::scaledFrameRect(FlickerImage_Scale);
}

void KormilaFlickerImages::PlusScale() {
    FlickerImage_Scale = flicker::scaleUp(FlickerImage_Scale);
}

void KormilaFlickerImages::MinusScale() {
    FlickerImage_Scale = flicker::scaleDown(FlickerImage_Scale);
}

int KormilaFlickerImages::draw(QPainter &painter, double areaHeight) {
    const flicker::FrameStep step = flicker::frameStep(flickercode, currentDisplay);
    // Moves on before the picture check, so a position without a picture uses up one paint and
    // cannot stall the sequence.
    currentDisplay = step.nextPosition;
    if (!flicker::hasPicture(step.value))
        return flicker::FrameStep::NO_FRAME;

    // At scale 1.5 the 460 x 120 picture is drawn as 690 x 180.
    const double height = FlickerImage_Scale * static_cast<float>(FlickerImage_size.height);
    const double width = FlickerImage_Scale * static_cast<float>(FlickerImage_size.width);
    const Rect target = toTopLeft(Rect{0, 0, width, height}, areaHeight);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1.0);
    painter.setRenderHint(QPainter::SmoothPixmapTransform); // scaled like the platform's default
    painter.drawImage(QRectF(target.x, target.y, target.width, target.height),
                      FlickerImages[static_cast<size_t>(step.value)],
                      QRectF(0, 0, FlickerImage_size.width, FlickerImage_size.height));
    painter.restore();
    return step.value;
}
