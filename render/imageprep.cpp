#include "render/imageprep.h"

#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cstring>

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

bool exceedsPictureBound(const QSize& size)
{
    const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
    return bytes > qint64(kMaxPictureMegabytes) * 1024 * 1024;
}

// A JPEG is complete when its marker stream reaches the end-of-image marker (FF D9). The walk
// skips every marker segment by its length (so the EOI of an embedded EXIF thumbnail does not
// count) and the entropy-coded data after each start-of-scan up to the next real marker (FF
// followed by anything but 00, FF or a restart marker D0..D7). Whatever follows the EOI (padding,
// the video of a "motion photo", a second MPO picture) is not looked at.
bool jpegReachesEnd(const uchar* data, qint64 size)
{
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    qint64 pos = 2;
    while (pos < size) {
        // Find the next marker; stray bytes before it are tolerated as libjpeg does.
        const void* ff = std::memchr(data + pos, 0xFF, size_t(size - pos));
        if (!ff)
            return false;
        pos = static_cast<const uchar*>(ff) - data;
        while (pos < size && data[pos] == 0xFF)
            ++pos;
        if (pos >= size)
            return false;
        const uchar marker = data[pos++];
        if (marker == 0xD9)
            return true;
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length field
        if (pos + 2 > size)
            return false;
        const int length = (data[pos] << 8) | data[pos + 1];
        if (length < 2 || pos + length > size)
            return false;
        pos += length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data: skip stuffed bytes (FF 00), restarts and fill bytes.
        for (;;) {
            const void* next = std::memchr(data + pos, 0xFF, size_t(size - pos));
            if (!next)
                return false;
            pos = static_cast<const uchar*>(next) - data;
            if (pos + 1 >= size)
                return false;
            const uchar following = data[pos + 1];
            if (following == 0x00 || (following >= 0xD0 && following <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (following == 0xFF) {
                ++pos;
                continue;
            }
            break; // a marker: handled by the outer loop
        }
    }
    return false;
}

bool jpegFileReachesEnd(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size <= 0)
        return false;
    if (const uchar* mapped = file.map(0, size))
        return jpegReachesEnd(mapped, size);
    const QByteArray bytes = file.readAll();
    return jpegReachesEnd(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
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

void allowLargePictures()
{
    // Qt's default bound (128 MB decoded) refuses ordinary 48-megapixel photographs. The bound is
    // process-wide; raising it once, on first use, keeps later calls free of shared writes.
    static const bool limitRaised = [] {
        QImageReader::setAllocationLimit(kMaxPictureMegabytes);
        return true;
    }();
    Q_UNUSED(limitRaised);
}

QImage loadPicture(const QString& path)
{
    allowLargePictures();

    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return QImage();
    // Refuse from the header alone, before any pixel memory is taken.
    const QSize size = reader.size();
    if (size.isValid() && exceedsPictureBound(size))
        return QImage();
    // Qt's JPEG reader fills a cut-off stream with grey and reports success; a PNG cut anywhere
    // before its IEND chunk already comes back null.
    if (reader.format() == "jpeg" && !jpegFileReachesEnd(path))
        return QImage();
    return reader.read();
}
