#include "render/picturereader.h"

#include <QByteArray>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>

#include "output/gif/gifcheck.h"
#include "base/imagethreads.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 decodedBytes(const QSize& size)
{
    return qint64(size.width()) * qint64(size.height()) * 4;
}

QString systemMessage(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString notRegularReason(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("It is a folder.");
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : nullptr;
    return kind ? QStringLiteral("It is %1, which is not a regular file.").arg(QLatin1String(kind))
                : QStringLiteral("It is not a regular file.");
}

QString openFailureReason(int code)
{
    if (code == EACCES || code == EPERM)
        return QStringLiteral("You may not read it (%1).").arg(systemMessage(code));
    if (code == ENOMEM)
        return QStringLiteral("Not enough memory to read it.");
    return QStringLiteral("It cannot be opened (%1).").arg(systemMessage(code));
}

// A picture file, opened for reading only when it is a regular file. The type is looked at
// before the open (so a device is never opened at all) and again on the descriptor (the path may
// have changed in between); the open itself is non-blocking, so a FIFO put there in between
// cannot hold the thread either.
class PictureFile
{
public:
    explicit PictureFile(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        struct stat info;
        if (::stat(name.constData(), &info) != 0) {
            refuse(PictureRefusal::NotOpened, errno == ENOENT ? QStringLiteral("The file does not exist.")
                                                              : openFailureReason(errno));
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            refuse(PictureRefusal::NotRegular, notRegularReason(info.st_mode));
            return;
        }
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            refuse(PictureRefusal::NotOpened, openFailureReason(errno));
            return;
        }
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const mode_t mode = info.st_mode;
            ::close(fd);
            refuse(PictureRefusal::NotRegular, notRegularReason(mode));
            return;
        }
        // Reads of a regular file never wait on O_NONBLOCK, but clear it all the same.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!m_file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            refuse(PictureRefusal::NotOpened, QStringLiteral("It cannot be opened."));
            return;
        }
        if (info.st_size == 0)
            refuse(PictureRefusal::Empty, QStringLiteral("The file is empty."));
    }

    bool isOpen() const { return m_refusal == PictureRefusal::None; }
    QFile* device() { return &m_file; }
    PictureRefusal refusal() const { return m_refusal; }
    const QString& reason() const { return m_reason; }

    // Runs `check` over the whole file, mapped when it can be; the reader's position is kept.
    bool checkBytes(const std::function<bool(const uchar*, qint64)>& check)
    {
        const qint64 size = m_file.size();
        if (size <= 0)
            return false;
        const qint64 position = m_file.pos();
        bool ok = false;
        if (uchar* mapped = m_file.map(0, size)) {
            ok = check(mapped, size);
            m_file.unmap(mapped);
        } else {
            m_file.seek(0);
            const QByteArray bytes = m_file.readAll();
            ok = check(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
        }
        m_file.seek(position);
        return ok;
    }

private:
    void refuse(PictureRefusal refusal, const QString& reason)
    {
        m_refusal = refusal;
        m_reason = reason;
    }

    QFile m_file;
    PictureRefusal m_refusal = PictureRefusal::None;
    QString m_reason;
};

// A PNG ends with its IEND chunk (length 0, type, CRC); anything shorter was cut.
bool pngReachesEnd(const uchar* data, qint64 size)
{
    static const uchar iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return size >= 8 + 12 && std::memcmp(data + size - 12, iend, 12) == 0;
}

// A WebP is a RIFF file whose header gives its length: the file must hold all of it.
bool webpReachesEnd(const uchar* data, qint64 size)
{
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0)
        return false;
    const qint64 length = qint64(data[4]) | (qint64(data[5]) << 8) | (qint64(data[6]) << 16)
                          | (qint64(data[7]) << 24);
    return size >= 8 + length;
}

// What the first bytes of a file Qt cannot read look like, for the reason given.
QString unknownContentReason(PictureFile& file)
{
    const qint64 position = file.device()->pos();
    file.device()->seek(0);
    const QByteArray head = file.device()->read(4096);
    file.device()->seek(position);
    if (head.contains("<svg") || head.contains("<SVG"))
        return QStringLiteral("It is not a picture (an SVG drawing).");
    bool text = !head.isEmpty();
    for (const char c : head) {
        const uchar u = uchar(c);
        if (u == 0 || (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')) {
            text = false;
            break;
        }
    }
    if (text && QString::fromUtf8(head).contains(QChar::ReplacementCharacter))
        text = head.size() == 4096; // a character cut at the end of the sample is still text
    return text ? QStringLiteral("It is not a picture (text).")
                : QStringLiteral("It is not a picture in a format this program reads.");
}

QString formatLabel(const QByteArray& format)
{
    if (format == "jpeg" || format == "jpg")
        return QStringLiteral("JPEG");
    if (format == "webp")
        return QStringLiteral("WebP");
    return QString::fromLatin1(format).toUpper();
}

QString cutShortReason(const QByteArray& format)
{
    return QStringLiteral("The %1 is cut short.").arg(formatLabel(format));
}

// A reader set up as every source picture is read: format from the content, orientation applied.
void setUpReader(QImageReader& reader)
{
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
}

// The checks shared by every read, before any pixel is decoded; `reader` reads `file`.
PictureInfo inspect(QImageReader& reader, PictureFile& file)
{
    PictureInfo info;
    if (!file.isOpen()) {
        info.refusal = file.refusal();
        info.reason = file.reason();
        return info;
    }
    if (!reader.canRead()) {
        info.refusal = PictureRefusal::Unreadable;
        info.reason = unknownContentReason(file);
        return info;
    }
    const QByteArray format = reader.format();
    info.format = format;
    QSize stored = reader.size();
    const auto incomplete = [&] {
        info.refusal = PictureRefusal::Incomplete;
        info.reason = cutShortReason(format);
        return info;
    };
    if (format == "gif") {
        // Qt's GIF reader names no size; the walk over its blocks gives the canvas it decodes to.
        QSize canvas;
        if (!file.checkBytes([&canvas](const uchar* data, qint64 size) {
                return gifReachesTrailer(data, size, &canvas);
            }))
            return incomplete();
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
            info.reason = QStringLiteral("%1 x %2 is larger than the %3 MB a picture may take.")
                              .arg(stored.width())
                              .arg(stored.height())
                              .arg(kMaxPictureMegabytes);
            return info;
        }
    }
    // Qt's JPEG reader fills a cut-off stream with grey and reports success; a PNG cut anywhere
    // before its IEND chunk already comes back null.
    if (format == "jpeg" && !file.checkBytes(jpegReachesEnd))
        return incomplete();
    return info;
}

// Why a picture that passed the header checks did not decode.
QString decodeFailureReason(const QImageReader& reader, PictureFile& file, const PictureInfo& info)
{
    // The decoder's own message does not say that a file was cut; its end does.
    const QByteArray& format = info.format;
    if ((format == "png" && !file.checkBytes(pngReachesEnd))
        || (format == "webp" && !file.checkBytes(webpReachesEnd)))
        return cutShortReason(format);
    // A decoder that runs out of memory reports it as bad data; a picture of this size that
    // cannot even be allocated tells the two apart.
    if (info.storedSize.isValid()) {
        const QImage probe(info.storedSize, QImage::Format_ARGB32);
        if (probe.isNull())
            return QStringLiteral("Not enough memory to read it.");
    }
    const QString detail = reader.errorString();
    return QStringLiteral("The %1 is damaged (%2).")
        .arg(formatLabel(format), detail.isEmpty() ? QStringLiteral("it does not decode") : detail);
}

void setRefusal(PictureRefusal* out, PictureRefusal refusal)
{
    if (out)
        *out = refusal;
}

void refuse(PictureRefusal* out, QString* reason, PictureRefusal refusal, const QString& text)
{
    setRefusal(out, refusal);
    if (reason)
        *reason = text;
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

bool picturePathExists(const QString& path)
{
    if (path.isEmpty())
        return false;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

PictureInfo inspectPicture(const QString& path)
{
    allowLargePictures();
    PictureFile file(path);
    QImageReader reader(file.device());
    setUpReader(reader);
    return inspect(reader, file);
}

QImage loadPicture(const QString& path, PictureBudget* budget, PictureRefusal* refusal,
                   QString* reason)
{
    allowLargePictures();
    PictureFile file(path);
    QImageReader reader(file.device());
    setUpReader(reader);
    const PictureInfo info = inspect(reader, file);
    if (info.refusal != PictureRefusal::None) {
        refuse(refusal, reason, info.refusal, info.reason);
        return QImage();
    }
    const QString overBudget = QStringLiteral("Together with the other picture it is more than the "
                                              "%1 MB a run may decode.")
                                   .arg(kMaxPictureMegabytes);
    if (budget && info.decodedBytes >= 0 && !budget->fits(info.decodedBytes)) {
        refuse(refusal, reason, PictureRefusal::OverBudget, overBudget);
        return QImage();
    }
    QImage image;
    try {
        image = reader.read();
    } catch (const std::bad_alloc&) {
        refuse(refusal, reason, PictureRefusal::NoMemory, QStringLiteral("Not enough memory to read it."));
        return QImage();
    }
    if (image.isNull()) {
        const QString why = decodeFailureReason(reader, file, info);
        refuse(refusal, reason,
               why.startsWith(QStringLiteral("Not enough memory")) ? PictureRefusal::NoMemory
                                                                   : PictureRefusal::Unreadable,
               why);
        return image;
    }
    if (budget) {
        // A format that names no size is charged what it turned out to be.
        const qint64 bytes = info.decodedBytes >= 0 ? info.decodedBytes : decodedBytes(image.size());
        if (!budget->fits(bytes)) {
            refuse(refusal, reason, PictureRefusal::OverBudget, overBudget);
            return QImage();
        }
        budget->take(bytes);
    }
    refuse(refusal, reason, PictureRefusal::None, QString());
    return image;
}

QImage loadPicturePreview(const QString& path, const QSize& bound, QSize* fullSize, QString* reason)
{
    allowLargePictures();
    if (fullSize)
        *fullSize = QSize();
    // Scaling while decoding goes through Qt's image threads.
    if (!secureImageThreads(reason))
        return QImage();
    PictureFile file(path);
    QImageReader reader(file.device());
    setUpReader(reader);
    const PictureInfo info = inspect(reader, file);
    if (fullSize)
        *fullSize = QSize();
    if (info.refusal != PictureRefusal::None) {
        if (reason)
            *reason = info.reason;
        return QImage();
    }

    if (info.size.isValid() && bound.width() > 0 && bound.height() > 0
        && (info.size.width() > bound.width() || info.size.height() > bound.height())) {
        // The reader scales before it turns, so the target is given in the stored orientation.
        const QSize shown = info.size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        reader.setScaledSize(info.turned ? shown.transposed() : shown);
    }
    const QImage image = reader.read();
    if (image.isNull() && reason)
        *reason = decodeFailureReason(reader, file, info);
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
