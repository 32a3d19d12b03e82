// The frame pictures a token reads: bars, brackets, discs and outline where they belong, and the
// scaled, cached composition of one picture per paint.
#include "clients/core/layout/flicker_geometry.h"
#include "clients/qt/KormilaFlickerImages.h"

#include <QPainter>
#include <QSet>
#include <QTest>

namespace {

// Checks KormilaFlickerImages pixel by pixel in two ways: single pictures fetched by value through
// frameImage(), and pictures that draw() paints onto a larger canvas as it steps through a code
// two hex digits at a time. Positions are given in the picture's own lower-left coordinates, and
// at() turns them into image rows. Unscaled flat areas must match these four constants exactly,
// while scaled pictures and outline edges go through isNear() and isGreyBlend(). Tests that draw
// build their own renderer, because each draw() moves it on to the next pair.
const QRgba64 WHITE = QRgba64::fromRgba64(65535, 65535, 65535, 65535);
const QRgba64 BLACK = QRgba64::fromRgba64(0, 0, 0, 65535);
const QRgba64 RED = QRgba64::fromRgba64(65535, 0, 0, 65535);
const QRgba64 CLEAR = QRgba64::fromRgba64(0, 0, 0, 0);

// The pixel whose centre is the point (x + 0.5, y + 0.5) of the picture's lower-left coordinates.
QRgba64 at(const QImage &image, int x, int y) {
    // QImage counts rows from the top, so y is flipped: in a picture 120 high, y = 30 is row 89.
    return image.pixelColor(x, image.height() - 1 - y).rgba64();
}

// A point well inside a bar: the average of its corners (every bar is convex).
QPoint insideBar(int bar) {
    // The division is cut to whole pixels, which is harmless as long as the average lies more than
    // a pixel from the bar's edges.
    double x = 0, y = 0;
    const flicker::Polygon polygon = flicker::barPolygon(bar);
    for (const flicker::Point &p : polygon) {
        x += p.x;
        y += p.y;
    }
    return QPoint(int(x / double(polygon.size())), int(y / double(polygon.size())));
}

QString describe(QRgba64 c) {
    return QString("(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Scaled pictures are interpolated in 16 bits: allow the last bits of rounding.
bool isNear(QRgba64 a, QRgba64 b) {
    // Both differences are tested so that the order of the arguments does not matter; 63 steps of
    // 65535 still pass, 64 do not.
    auto close = [](int x, int y) { return x - y < 64 && y - x < 64; };
    return close(a.red(), b.red()) && close(a.green(), b.green()) && close(a.blue(), b.blue()) &&
           close(a.alpha(), b.alpha());
}

// A light grey blended with white by an edge that covers part of the pixel.
bool isGreyBlend(QRgba64 c) {
    // Half coverage of a 43690 grey over white gives about 54612, in the middle of this range. The
    // margins of 1000 rule out both the pure grey and plain white, so a line that falls on whole
    // pixels fails too.
    return c.red() == c.green() && c.green() == c.blue() && c.alpha() == 65535 && c.red() > 43690 + 1000 &&
           c.red() < 65535 - 1000;
}

} // namespace

// Qt Test runs the private slots in the order declared; the one ending in _data only supplies the
// rows for the slot of the same name.
class FlickerImagesTest : public QObject {
    Q_OBJECT
private slots:
    void framesAreMadeOnceAtTheirSize();
    void barsShowTheBitsOfTheValue_data();
    void barsShowTheBitsOfTheValue();
    void fixedFrameIsInEveryPicture();
    void outlineIsGreyAndBlended();
    void drawComposesTheNextPictureFromTheLowerLeftCorner();
    void drawScalesThePicture();
    void pairsWithoutPictureLeaveTheAreaUntouched();
};

void FlickerImagesTest::framesAreMadeOnceAtTheirSize() {
    KormilaFlickerImages renderer("0A1B");
    QSet<qint64> keys;
    for (int v = 0; v < flicker::FRAME_COUNT; ++v) {
        const QImage &frame = renderer.frameImage(v);
        QCOMPARE(frame.size(), QSize(460, 120));
        QCOMPARE(frame.format(), QImage::Format_RGBA64);
        // cacheKey() identifies the image's contents in memory, so a picture rendered again would
        // show up with a new key even if its pixels were the same.
        keys.insert(frame.cacheKey());
    }
    // As many keys as frames means that no two values share one image.
    QCOMPARE(keys.size(), flicker::FRAME_COUNT);

    QImage area(460, 120, QImage::Format_RGBA64);
    QPainter painter(&area);
    // The code has two pairs, so ten paints go round it five times and would expose a picture made
    // anew on a later round.
    for (int i = 0; i < 10; ++i)
        renderer.draw(painter, area.height());
    for (int v = 0; v < flicker::FRAME_COUNT; ++v)
        QVERIFY2(keys.contains(renderer.frameImage(v).cacheKey()), "a paint must not render pictures again");
}

// The highest of the six bits belongs to the leftmost bar: 0x20 is 100000, so only the first bar
// is white, and 0x0C is 001100, which whitens the third and fourth. The single-bit rows catch a
// mirrored order.
void FlickerImagesTest::barsShowTheBitsOfTheValue_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("bars"); // W: white, B: black, from the leftmost bar
    QTest::newRow("00") << 0x00 << "BBBBBB";
    QTest::newRow("3F") << 0x3F << "WWWWWW";
    QTest::newRow("2A") << 0x2A << "WBWBWB";
    QTest::newRow("15") << 0x15 << "BWBWBW";
    QTest::newRow("20") << 0x20 << "WBBBBB";
    QTest::newRow("01") << 0x01 << "BBBBBW";
    QTest::newRow("0C") << 0x0C << "BBWWBB";
    QTest::newRow("33") << 0x33 << "WWBBWW";
}

void FlickerImagesTest::barsShowTheBitsOfTheValue() {
    QFETCH(int, value);
    QFETCH(QString, bars);
    // Static, so all data rows share one renderer and its pictures; frameImage() goes by the value
    // asked for and needs no draw() before it.
    static const KormilaFlickerImages renderer("");
    const QImage &frame = renderer.frameImage(value);
    for (int bar = 0; bar < flicker::BAR_COUNT; ++bar) {
        const QPoint p = insideBar(bar);
        const QRgba64 expected = bars[bar] == 'W' ? WHITE : BLACK;
        QVERIFY2(at(frame, p.x(), p.y()) == expected, qPrintable(QString("bar %1 at (%2, %3) is %4")
                                                                     .arg(bar + 1)
                                                                     .arg(p.x())
                                                                     .arg(p.y())
                                                                     .arg(describe(at(frame, p.x(), p.y())))));
    }
}

void FlickerImagesTest::fixedFrameIsInEveryPicture() {
    struct Sample {
        int x, y;
        QRgba64 colour;
        const char *what;
    };
    // A disc is given by its lower-left corner and size. The one at (3, 23) has its centre at 3 +
    // 7.5 = 10.5 and 23 + 7.5 = 30.5, which is the centre of pixel (10, 30). The comparison is
    // exact, so a sample must stay clear of smoothed edges.
    const Sample samples[] = {
        {10, 30, RED, "centre of disc (3, 23, 15, 15)"},
        {449, 30, RED, "centre of disc (442, 23, 15, 15)"},
        {115, 116, RED, "centre of disc (112, 113, 7, 7)"},
        {344, 116, RED, "centre of disc (341, 113, 7, 7)"},
        {50, 70, RED, "middle of the left bracket's band"},
        {409, 70, RED, "middle of the right bracket's band"},
        {106, 117, RED, "left bracket's arm"},
        {353, 117, RED, "right bracket's arm"},
        {230, 117, WHITE, "above the trapezoid, between the arms"},
        {20, 100, WHITE, "left of the left bracket"},
        {440, 100, WHITE, "right of the right bracket"},
        {230, 0, WHITE, "below the trapezoid"},
    };
    const KormilaFlickerImages renderer("");
    // All bars black, all white and alternating: the fixed parts must not depend on the bars.
    for (int value : {0x00, 0x3F, 0x2A})
        for (const Sample &s : samples)
            QVERIFY2(at(renderer.frameImage(value), s.x, s.y) == s.colour,
                     qPrintable(QString("frame %1, %2: %3")
                                    .arg(value, 2, 16, QChar('0'))
                                    .arg(s.what)
                                    .arg(describe(at(renderer.frameImage(value), s.x, s.y)))));
}

void FlickerImagesTest::outlineIsGreyAndBlended() {
    const KormilaFlickerImages renderer("");
    const QImage &white = renderer.frameImage(0x3F);
    // The one-unit line along y = 3 and y = 112 straddles two pixel rows, half in each.
    for (int y : {2, 3, 111, 112})
        QVERIFY2(isGreyBlend(at(white, 230, y)),
                 qPrintable(QString("row %1: %2").arg(y).arg(describe(at(white, 230, y)))));
    // The outline also reaches the outermost columns, 0 and 459, and covers them only in part.
    QVERIFY2(isGreyBlend(at(white, 0, 5)), qPrintable(describe(at(white, 0, 5))));
    QVERIFY2(isGreyBlend(at(white, 459, 5)), qPrintable(describe(at(white, 459, 5))));
    // Below the bottom edge it blends with the white ground also when the bars are black; above
    // it, the outline is stroked over the black bar, not covered by it.
    const QImage &black = renderer.frameImage(0x00);
    QVERIFY(isGreyBlend(at(black, 230, 2)));
    // Half coverage of the 43690 grey over black leaves about 21845; a bar painted after the
    // outline would leave 0 here.
    const QRgba64 overBar = at(black, 230, 3);
    QVERIFY2(overBar.red() == overBar.blue() && overBar.red() > 21845 - 1000 && overBar.red() < 21845 + 1000,
             qPrintable(describe(overBar)));
}

void FlickerImagesTest::drawComposesTheNextPictureFromTheLowerLeftCorner() {
    KormilaFlickerImages renderer("003F");
    // Larger than the 460 x 120 picture on both axes, so that paint outside it or a picture placed
    // at the top would be noticed.
    QImage area(600, 200, QImage::Format_RGBA64);
    area.fill(Qt::transparent);
    QPainter painter(&area);

    QCOMPARE(renderer.draw(painter, area.height()), 0x00);
    const QPoint bar = insideBar(2);
    QVERIFY(at(area, bar.x(), bar.y()) == BLACK);
    QVERIFY(at(area, 10, 30) == RED);
    QVERIFY(at(area, 459, 119) == WHITE); // the picture's top-right pixel
    QVERIFY(at(area, 460, 50) == CLEAR);  // nothing right of the picture
    QVERIFY(at(area, 100, 120) == CLEAR); // nothing above it

    QCOMPARE(renderer.draw(painter, area.height()), 0x3F);
    QVERIFY(at(area, bar.x(), bar.y()) == WHITE);
    // After the last pair the code starts again from the first.
    QCOMPARE(renderer.draw(painter, area.height()), 0x00);
}

void FlickerImagesTest::drawScalesThePicture() {
    struct Case {
        int steps; // positive: PlusScale, negative: MinusScale
        int width, height;
    };
    // A step adds or takes a tenth of the original size and does not compound: 460 x 1.1 = 506,
    // 460 x 0.9 = 414, and 21 steps up give 460 x 3.1 = 1426.
    for (const Case c : {Case{1, 506, 132}, Case{-1, 414, 108}, Case{21, 1426, 372}}) {
        KormilaFlickerImages renderer("3F");
        for (int i = 0; i < (c.steps > 0 ? c.steps : -c.steps); ++i)
            c.steps > 0 ? renderer.PlusScale() : renderer.MinusScale();
        const Rect size = renderer.GetSize();
        QCOMPARE(qRound(size.width), c.width);
        QCOMPARE(qRound(size.height), c.height);

        QImage area(1500, 400, QImage::Format_RGBA64);
        area.fill(Qt::transparent);
        QPainter painter(&area);
        renderer.draw(painter, area.height());
        // Samples keep a pixel or more away from the scaled edge, where interpolation may mix the
        // picture with the clear ground.
        QVERIFY(isNear(at(area, c.width - 2, c.height - 2), WHITE));
        QVERIFY(at(area, c.width + 1, 1) == CLEAR);
        QVERIFY(at(area, 1, c.height + 1) == CLEAR);
        // The small disc of the left arm moves with the scale.
        const double s = renderer.scale();
        // The disc's unscaled centre is (115.5, 116.5); at scale 1.1 that is 127.05 and 128.15, so
        // pixel (127, 128) is read.
        QVERIFY(isNear(at(area, int(115.5 * s), int(116.5 * s)), RED));
    }
}

void FlickerImagesTest::pairsWithoutPictureLeaveTheAreaUntouched() {
    // 0x40 is one above 0x3F, the value with all six bars white; "zz" is not hex and "7" is only
    // half a pair.
    for (const char *code : {"40", "FF", "zz", "", "7"}) {
        KormilaFlickerImages renderer(code);
        QImage area(460, 120, QImage::Format_RGBA64);
        area.fill(Qt::blue);
        const QImage before = area.copy();
        QPainter painter(&area);
        QCOMPARE(renderer.draw(painter, area.height()), -1);
        // Painting is ended before the comparison, so that nothing is still pending on the image.
        painter.end();
        QVERIFY2(area == before, code);
    }
    // A pair without a picture still uses up its turn: 40 and FF each return -1 and the third call
    // reaches 2A. If draw() stayed on a bad pair, the pattern would stop there for good.
    KormilaFlickerImages renderer("40FF2A");
    QImage area(460, 120, QImage::Format_RGBA64);
    QPainter painter(&area);
    QCOMPARE(renderer.draw(painter, area.height()), -1);
    QCOMPARE(renderer.draw(painter, area.height()), -1);
    QCOMPARE(renderer.draw(painter, area.height()), 0x2A);
}

QTEST_MAIN(FlickerImagesTest)
#include "images_test.moc"
