#include "render/imageprep.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QString>

namespace {

// Alpha from which a pixel counts as visible content; 1..8 are shadows and fringes.
constexpr int kContentAlpha = 9;
// How far each of red, green and blue may stray from the border colour.
constexpr int kBorderTolerance = 2;

struct Box
{
    int left = -1, top = -1, right = -1, bottom = -1;
    bool isEmpty() const { return left < 0; }
    QRect rect() const { return QRect(QPoint(left, top), QPoint(right, bottom)); }
    void addRow(int y, int first, int last)
    {
        if (isEmpty()) {
            left = first;
            right = last;
            top = y;
        } else {
            left = qMin(left, first);
            right = qMax(right, last);
        }
        bottom = y;
    }
};

// One pass over the rows of an ARGB32 picture: per row the first and the last pixel for which
// `isContent` holds, merged into the bounding box. Pixels between those two are never read.
template <typename Predicate>
Box contentBox(const QImage& argb, Predicate isContent)
{
    Box box;
    const int w = argb.width();
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        int first = 0;
        while (first < w && !isContent(row[first]))
            ++first;
        if (first == w)
            continue;
        int last = w - 1;
        while (last > first && !isContent(row[last]))
            --last;
        box.addRow(y, first, last);
    }
    return box;
}

QImage cropArgbToContent(const QImage& argb)
{
    const Box box = contentBox(argb, [](QRgb px) { return qAlpha(px) >= kContentAlpha; });
    return box.isEmpty() ? argb : argb.copy(box.rect());
}

// The border test compares red, green and blue with those of the top-left pixel. Since every
// row holding a non-border pixel lies, by construction, between the first and the last column
// holding one, the first and last such rows bound the same box as a column-then-row search.
QImage cropArgbBorderColour(const QImage& argb)
{
    if (argb.isNull())
        return argb;
    const QRgb border = reinterpret_cast<const QRgb*>(argb.constScanLine(0))[0];
    const int br = qRed(border), bg = qGreen(border), bb = qBlue(border);
    const Box box = contentBox(argb, [=](QRgb px) {
        return qAbs(qRed(px) - br) > kBorderTolerance || qAbs(qGreen(px) - bg) > kBorderTolerance
            || qAbs(qBlue(px) - bb) > kBorderTolerance;
    });
    return box.isEmpty() ? argb : argb.copy(box.rect());
}

bool argbFullyOpaque(const QImage& argb)
{
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(row[x]) != 255)
                return false;
    }
    return true;
}

} // namespace

QImage fitToSquareCanvas(const QImage& source, int size, const QColor& background)
{
    // A picture lost on the way (a conversion without memory) must not turn into a blank face.
    if (source.isNull())
        return QImage();
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return canvas;
    canvas.fill(background);

    // Aspect-preserving fit with truncating integer sizes; the odd pixel of a centring remainder
    // goes to the right or the bottom.
    const QSize drawn = source.size().scaled(size, size, Qt::KeepAspectRatio);
    const int x = (size - drawn.width()) / 2;
    const int y = (size - drawn.height()) / 2;

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(x, y, drawn.width(), drawn.height()), source,
                      QRectF(0, 0, source.width(), source.height()));
    painter.end();
    return canvas;
}

QImage cropToContent(const QImage& source)
{
    if (source.isNull())
        return source;
    return cropArgbToContent(source.convertToFormat(QImage::Format_ARGB32));
}

QImage cropBorderColour(const QImage& source)
{
    if (source.isNull())
        return source;
    return cropArgbBorderColour(source.convertToFormat(QImage::Format_ARGB32));
}

bool isFullyOpaque(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return true;
    if (image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_ARGB32_Premultiplied)
        return argbFullyOpaque(image);
    return argbFullyOpaque(image.convertToFormat(QImage::Format_ARGB32));
}

QImage cropFacePicture(const QImage& source)
{
    if (source.isNull())
        return source;
    const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
    const bool opaque = !source.hasAlphaChannel() || argbFullyOpaque(argb);
    return opaque ? cropArgbBorderColour(argb) : cropArgbToContent(argb);
}
