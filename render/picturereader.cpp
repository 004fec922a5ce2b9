#include "render/picturereader.h"

#include <QByteArray>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>

#include "output/gifcheck.h"

#include <cstring>
#include <functional>

namespace {

qint64 decodedBytes(const QSize& size)
{
    return qint64(size.width()) * qint64(size.height()) * 4;
}

// Runs `check` over the whole file, mapped when it can be.
bool checkFileBytes(const QString& path, const std::function<bool(const uchar*, qint64)>& check)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size <= 0)
        return false;
    if (const uchar* mapped = file.map(0, size))
        return check(mapped, size);
    const QByteArray bytes = file.readAll();
    return check(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
}

// A reader set up as every source picture is read: format from the content, orientation applied.
void setUpReader(QImageReader& reader)
{
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
}

// The header checks shared by every read; `reader` is positioned on `path`.
PictureInfo inspect(QImageReader& reader, const QString& path)
{
    PictureInfo info;
    if (!reader.canRead()) {
        info.refusal = PictureRefusal::Unreadable;
        return info;
    }
    const QByteArray format = reader.format();
    QSize stored = reader.size();
    if (format == "gif") {
        // Qt's GIF reader names no size; the walk over its blocks gives the canvas it decodes to.
        QSize canvas;
        if (!checkFileBytes(path, [&canvas](const uchar* data, qint64 size) {
                return gifReachesTrailer(data, size, &canvas);
            })) {
            info.refusal = PictureRefusal::Incomplete;
            return info;
        }
        stored = canvas;
    }
    info.storedSize = stored;
    info.turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    info.size = info.turned ? stored.transposed() : stored;
    if (stored.isValid()) {
        info.decodedBytes = decodedBytes(stored);
        // Refuse from the header alone, before any pixel memory is taken.
        if (info.decodedBytes > kMaxPictureBytes) {
            info.refusal = PictureRefusal::TooLarge;
            return info;
        }
    }
    // Qt's JPEG reader fills a cut-off stream with grey and reports success; a PNG cut anywhere
    // before its IEND chunk already comes back null.
    if (format == "jpeg" && !checkFileBytes(path, jpegReachesEnd))
        info.refusal = PictureRefusal::Incomplete;
    return info;
}

void setRefusal(PictureRefusal* out, PictureRefusal refusal)
{
    if (out)
        *out = refusal;
}

} // namespace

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

PictureInfo inspectPicture(const QString& path)
{
    allowLargePictures();
    QImageReader reader(path);
    setUpReader(reader);
    return inspect(reader, path);
}

QImage loadPicture(const QString& path, PictureBudget* budget, PictureRefusal* refusal)
{
    allowLargePictures();
    QImageReader reader(path);
    setUpReader(reader);
    const PictureInfo info = inspect(reader, path);
    if (info.refusal != PictureRefusal::None) {
        setRefusal(refusal, info.refusal);
        return QImage();
    }
    if (budget && info.decodedBytes >= 0 && !budget->fits(info.decodedBytes)) {
        setRefusal(refusal, PictureRefusal::OverBudget);
        return QImage();
    }
    QImage image = reader.read();
    if (image.isNull()) {
        setRefusal(refusal, PictureRefusal::Unreadable);
        return image;
    }
    if (budget) {
        // A format that names no size is charged what it turned out to be.
        const qint64 bytes = info.decodedBytes >= 0 ? info.decodedBytes : decodedBytes(image.size());
        if (!budget->fits(bytes)) {
            setRefusal(refusal, PictureRefusal::OverBudget);
            return QImage();
        }
        budget->take(bytes);
    }
    setRefusal(refusal, PictureRefusal::None);
    return image;
}

QImage loadPicturePreview(const QString& path, const QSize& bound, QSize* fullSize)
{
    allowLargePictures();
    QImageReader reader(path);
    setUpReader(reader);
    const PictureInfo info = inspect(reader, path);
    if (fullSize)
        *fullSize = QSize();
    if (info.refusal != PictureRefusal::None)
        return QImage();

    if (info.size.isValid() && bound.width() > 0 && bound.height() > 0
        && (info.size.width() > bound.width() || info.size.height() > bound.height())) {
        // The reader scales before it turns, so the target is given in the stored orientation.
        const QSize shown = info.size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        reader.setScaledSize(info.turned ? shown.transposed() : shown);
    }
    const QImage image = reader.read();
    if (!image.isNull() && fullSize)
        *fullSize = info.size.isValid() ? info.size : image.size();
    return image;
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

// A GIF is complete when its blocks reach the trailer (walkGif). Qt's reader draws a cut-off
// image in black and reports success. `canvas` receives the size the picture decodes to: the
// logical screen, or the extent of the images when the screen claims no size.
bool gifReachesTrailer(const uchar* data, qint64 size, QSize* canvas)
{
    GifLayout layout;
    if (!walkGif(data, size, &layout))
        return false;
    if (canvas)
        *canvas = layout.screen.width() > 0 && layout.screen.height() > 0 ? layout.screen
                                                                          : layout.extent;
    return true;
}
