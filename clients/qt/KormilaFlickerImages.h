#pragma once
// Renders a flicker code into the 64 frame pictures a hardware token reads off the screen, and
// paints the next pair's picture on every call to draw(). Main thread only.
#include "clients/core/layout/geometry.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <string>
#include <vector>

class QPainter;

class KormilaFlickerImages {
public:
    // Keeps a copy of the code (hexadecimal digit pairs) and renders all 64 pictures at once.
    explicit KormilaFlickerImages(const QString &flickerCode);
    KormilaFlickerImages(const KormilaFlickerImages &) = delete;
    KormilaFlickerImages &operator=(const KormilaFlickerImages &) = delete;

    // The picture's polygons in Qt's top-left coordinates of the 460 x 120 picture.
    static QPainterPath BitPath(int bar); // bar 0..5 carries bit 0x20 >> bar
    static QPainterPath Bit1Path() { return BitPath(0); }
    static QPainterPath Bit2Path() { return BitPath(1); }
    static QPainterPath Bit3Path() { return BitPath(2); }
    static QPainterPath Bit4Path() { return BitPath(3); }
    static QPainterPath Bit5Path() { return BitPath(4); }
    static QPainterPath Bit6Path() { return BitPath(5); }
    static QPainterPath BorderPath();
    static QPainterPath BracketLPath();
    static QPainterPath BracketRPath();

    void SetScale(float scale); // no limits
    // The scaled picture rectangle centred on the unscaled one (lower-left coordinates).
    Rect GetSize() const;
    void PlusScale();
    void MinusScale();

    // Paints the next pair's picture, scaled, with copy compositing, its lower-left corner on the
    // lower-left corner of the painter's area of the given height; then moves on to the next pair.
    // Returns the frame value shown, or -1 when this paint shows no picture.
    int draw(QPainter &painter, double areaHeight);

    float scale() const { return FlickerImage_Scale; }
    const QImage &frameImage(int value) const { return FlickerImages.at(static_cast<size_t>(value)); }

private:
    void CreateFlickerImages();
    QImage paintFrame(unsigned value) const;

    std::vector<QImage> FlickerImages; // index = frame value 0..63, 460 x 120 Format_RGBA64
    QColor color_white;
    QColor color_black;
    QColor color_gray;
    QColor color_red;
    Size FlickerImage_size;
    Rect FlickerImage_bounds;
    float FlickerImage_Scale = 1.0f;
    std::string flickercode; // ASCII
    size_t currentDisplay = 0;
};
