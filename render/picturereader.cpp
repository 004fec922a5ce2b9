#include "render/picturereader.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>
#include <QTransform>

#include "output/gif/gifcheck.h"
#include "base/errortext.h"
#include "base/filewindow.h"
#include "base/imagethreads.h"
#include "base/runcontrol.h"
#include "render/jpegdecode.h"
#include "render/webpdecode.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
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

// Bytes in memory, as the walks below read them (FileWindow reads a file the same way).
struct MemoryBytes
{
    const uchar* data;
    qint64 size;
    uchar at(qint64 pos) const { return data[pos]; }
    qint64 find(uchar byte, qint64 from) const
    {
        if (from >= size)
            return -1;
        const void* hit = std::memchr(data + from, byte, size_t(size - from));
        return hit ? static_cast<const uchar*>(hit) - data : -1;
    }
};

// A JPEG is complete when its marker stream reaches the end-of-image marker (FF D9). The walk
// skips every marker segment by its length (so the EOI of an embedded EXIF thumbnail does not
// count) and the entropy-coded data after each start-of-scan up to the next real marker (FF
// followed by anything but 00, FF or a restart marker D0..D7). Whatever follows the EOI (padding,
// the video of a "motion photo", a second MPO picture) is not looked at.
template<typename Bytes>
bool walkJpeg(Bytes& data, qint64 size)
{
    if (size < 4 || data.at(0) != 0xFF || data.at(1) != 0xD8)
        return false;
    qint64 pos = 2;
    while (pos < size) {
        // Find the next marker; stray bytes before it are tolerated as libjpeg does.
        pos = data.find(0xFF, pos);
        if (pos < 0)
            return false;
        while (pos < size && data.at(pos) == 0xFF)
            ++pos;
        if (pos >= size)
            return false;
        const uchar marker = data.at(pos++);
        if (marker == 0xD9)
            return true;
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length field
        if (pos + 2 > size)
            return false;
        const int length = (data.at(pos) << 8) | data.at(pos + 1);
        if (length < 2 || pos + length > size)
            return false;
        pos += length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data: skip stuffed bytes (FF 00), restarts and fill bytes.
        for (;;) {
            pos = data.find(0xFF, pos);
            if (pos < 0 || pos + 1 >= size)
                return false;
            const uchar following = data.at(pos + 1);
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

// The size a GIF decodes to in Qt's reader: the logical screen, or the extent of the images
// when the screen claims no size.
QSize gifCanvas(const GifLayout& layout)
{
    return layout.screen.width() > 0 && layout.screen.height() > 0 ? layout.screen : layout.extent;
}

// The bytes of a picture file as the decoders read them: by position (pread) from the open
// descriptor, never through a mapping, which a file cut while it is read turns into SIGBUS. The
// file is taken to be as long as it was when opened; a read that finds less marks the file as
// changed and fails, so a decoder that would fill the rest (Qt draws a cut JPEG's rest in grey,
// a GIF's in black) never makes a whole-looking picture of part of one.
// Once the cancel flag it watches is set, every read fails: Qt's PNG, GIF, BMP and TIFF readers
// then give up within milliseconds, where they cannot be stopped otherwise.
class PictureDevice : public QIODevice
{
public:
    PictureDevice(int fd, qint64 size) : m_fd(fd), m_size(size) {}

    void watchCancel(const std::atomic<bool>* cancelled) { m_cancelled = cancelled; }
    bool cancelSeen() const { return m_cancelSeen; }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool seek(qint64 pos) override
    {
        if (pos < 0 || pos > m_size || !QIODevice::seek(pos))
            return false;
        m_offset = pos;
        return true;
    }
    bool shortened() const { return m_shortened; }
    int error() const { return m_error; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (isCancelled(m_cancelled)) {
            m_cancelSeen = true;
            return -1;
        }
        const qint64 wanted = qMin(maxSize, m_size - m_offset);
        qint64 done = 0;
        while (done < wanted) {
            const ssize_t n = ::pread(m_fd, data + done, size_t(wanted - done), off_t(m_offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    m_error = errno;
                else
                    m_shortened = true;
                return -1;
            }
            done += n;
        }
        m_offset += done;
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    int m_fd;
    qint64 m_size;
    qint64 m_offset = 0;
    bool m_shortened = false;
    int m_error = 0;
    const std::atomic<bool>* m_cancelled = nullptr;
    bool m_cancelSeen = false;
};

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
        m_fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0) {
            refuse(PictureRefusal::NotOpened, openFailureReason(errno));
            return;
        }
        if (::fstat(m_fd, &m_opened) != 0 || !S_ISREG(m_opened.st_mode)) {
            refuse(PictureRefusal::NotRegular, notRegularReason(m_opened.st_mode));
            return;
        }
        // Reads of a regular file never wait on O_NONBLOCK, but clear it all the same.
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_device.reset(new PictureDevice(m_fd, m_opened.st_size));
        m_device->open(QIODevice::ReadOnly);
        if (m_opened.st_size == 0)
            refuse(PictureRefusal::Empty, QStringLiteral("The file is empty."));
    }
    ~PictureFile()
    {
        m_device.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    bool isOpen() const { return m_refusal == PictureRefusal::None; }
    // What the reader reads; a closed device when the file was not opened.
    QIODevice* device() { return m_device ? static_cast<QIODevice*>(m_device.get()) : &m_closed; }
    int descriptor() const { return m_fd; }
    qint64 size() const { return m_opened.st_size; }
    // From now on every read fails once `cancelled` is set.
    void watchCancel(const std::atomic<bool>* cancelled)
    {
        if (m_device)
            m_device->watchCancel(cancelled);
    }
    bool cancelSeen() const { return m_device && m_device->cancelSeen(); }
    PictureRefusal refusal() const { return m_refusal; }
    const QString& reason() const { return m_reason; }

    // Whether the file is no longer what was opened: a read found it shorter, or its size or
    // modification time differ now. A file replaced by a rename is not changed: the descriptor
    // still reads the file that was opened.
    bool changed() const
    {
        if (m_fd < 0)
            return false;
        if (m_device && m_device->shortened())
            return true;
        struct stat now;
        if (::fstat(m_fd, &now) != 0)
            return true;
        return now.st_size != m_opened.st_size || now.st_mtim.tv_sec != m_opened.st_mtim.tv_sec
               || now.st_mtim.tv_nsec != m_opened.st_mtim.tv_nsec;
    }

    // Reads `length` bytes at `pos` without moving the reader; false when the file does not
    // hold them (any more).
    bool readAt(qint64 pos, qint64 length, uchar* out) const
    {
        FileWindow window(m_fd, size());
        return window.read(pos, length, out);
    }

private:
    void refuse(PictureRefusal refusal, const QString& reason)
    {
        m_refusal = refusal;
        m_reason = reason;
    }

    int m_fd = -1;
    struct stat m_opened = {};
    std::unique_ptr<PictureDevice> m_device;
    QBuffer m_closed;
    PictureRefusal m_refusal = PictureRefusal::None;
    QString m_reason;
};

const QString& noMemoryReason()
{
    static const QString reason = QStringLiteral("Not enough memory to read it.");
    return reason;
}

const QString& changedReason()
{
    static const QString reason = QStringLiteral("The file changed while it was read.");
    return reason;
}

// A PNG ends with its IEND chunk (length 0, type, CRC); anything shorter was cut.
bool pngReachesEnd(const PictureFile& file)
{
    static const uchar iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    uchar tail[12];
    return file.size() >= 8 + 12 && file.readAt(file.size() - 12, 12, tail)
           && std::memcmp(tail, iend, 12) == 0;
}

// A WebP is a RIFF file whose header gives its length: the file must hold all of it.
bool webpReachesEnd(const PictureFile& file)
{
    uchar head[8];
    if (file.size() < 12 || !file.readAt(0, 8, head) || std::memcmp(head, "RIFF", 4) != 0)
        return false;
    const qint64 length = qint64(head[4]) | (qint64(head[5]) << 8) | (qint64(head[6]) << 16)
                          | (qint64(head[7]) << 24);
    return file.size() >= 8 + length;
}

quint32 little32(const uchar* p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

quint16 little16(const uchar* p)
{
    return quint16(p[0] | (p[1] << 8));
}

// What a BMP's headers say: its size, and the bytes its pixels need after the file header's
// offset when that is known (0 when it is not: compressed data without a stated length).
struct BmpLayout
{
    QSize size;
    qint64 pixelOffset = 0;
    qint64 pixelBytes = 0;
};

bool readBmpLayout(const PictureFile& file, BmpLayout* layout)
{
    uchar head[34];
    if (file.size() < 26 || !file.readAt(0, qMin<qint64>(file.size(), 34), head)
        || head[0] != 'B' || head[1] != 'M')
        return false;
    const quint32 infoSize = little32(head + 14);
    qint64 width = 0;
    qint64 height = 0;
    int bits = 0;
    quint32 compression = 0;
    quint32 storedBytes = 0;
    if (infoSize == 12) { // the OS/2 core header: 16-bit sizes, never compressed
        width = little16(head + 18);
        height = little16(head + 20);
        bits = little16(head + 24);
    } else if (infoSize >= 40 && file.size() >= 34) {
        width = qint32(little32(head + 18));
        height = qAbs(qint64(qint32(little32(head + 22)))); // negative: stored top row first
        bits = little16(head + 28);
        compression = little32(head + 30);
        uchar sizeField[4];
        if (file.readAt(34, 4, sizeField))
            storedBytes = little32(sizeField);
    } else {
        return false;
    }
    if (width <= 0 || height <= 0)
        return false;
    layout->size = width <= INT_MAX && height <= INT_MAX ? QSize(int(width), int(height)) : QSize();
    layout->pixelOffset = little32(head + 10);
    // Uncompressed rows (with or without bit fields) are padded to four bytes each.
    if (compression == 0 || compression == 3 || compression == 6)
        layout->pixelBytes = (width * bits + 31) / 32 * 4 * height;
    else if (compression == 1 || compression == 2) // run-length coded: its stated length
        layout->pixelBytes = storedBytes;
    return true;
}

// The canvas an extended WebP (an animation, or a picture with alpha or metadata) declares in
// its VP8X chunk: 24-bit width and height, each less one.
QSize webpCanvas(const PictureFile& file)
{
    uchar head[30];
    if (file.size() < 30 || !file.readAt(0, 30, head) || std::memcmp(head, "RIFF", 4) != 0
        || std::memcmp(head + 8, "WEBPVP8X", 8) != 0)
        return QSize();
    const auto three = [](const uchar* p) { return int(p[0] | (p[1] << 8) | (p[2] << 16)) + 1; };
    return QSize(three(head + 24), three(head + 27));
}

// The size a picture declares where Qt's reader refuses to name one: Qt's BMP reader turns down
// a header it finds too large as unreadable, its WebP reader one past the allocation limit.
QSize declaredSize(const PictureFile& file, const QByteArray& format)
{
    if (format == "bmp") {
        BmpLayout layout;
        return readBmpLayout(file, &layout) ? layout.size : QSize();
    }
    if (format == "webp")
        return webpCanvas(file);
    return QSize();
}

// A BMP holds all its rows: Qt's reader leaves the rows of a cut file blank and reports success.
bool bmpReachesEnd(const PictureFile& file)
{
    BmpLayout layout;
    if (!readBmpLayout(file, &layout))
        return true; // a header Qt read and this does not: leave it to the decoder
    return file.size() >= layout.pixelOffset + layout.pixelBytes;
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
// Deciding from the content, Qt first loads every image-format plugin it has (TIFF, MNG, WebP,
// ICNS, ... with their libraries, some 1.2 MB and 20 ms) to ask each whether it reads the file;
// a PNG or a JPEG, which most pictures are, is known by its first bytes and goes straight to the
// reader that would have claimed it (Qt's own for PNG, which no plugin reads; the JPEG plugin).
void setUpReader(QImageReader& reader)
{
    reader.setAutoTransform(true);
    const QByteArray start = reader.device() ? reader.device()->peek(8) : QByteArray();
    const char* known = start == QByteArray("\x89PNG\r\n\x1a\n", 8) ? "png"
                        : start.startsWith("\xff\xd8\xff")           ? "jpeg"
                                                                       : nullptr;
    if (known) {
        reader.setFormat(known);
        reader.setAutoDetectImageFormat(false);
        return;
    }
    reader.setDecideFormatFromContent(true);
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
    // Asked first: a size Qt's reader refuses to name would come out as damaged.
    QSize stored = declaredSize(file, format);
    if (!stored.isValid())
        stored = reader.size();
    const auto incomplete = [&] {
        info.refusal = PictureRefusal::Incomplete;
        info.reason = cutShortReason(format);
        return info;
    };
    if (format == "gif") {
        // Qt's GIF reader names no size; the walk over its blocks gives the canvas it decodes to.
        GifLayout layout;
        if (!walkGifFile(file.descriptor(), file.size(), &layout))
            return incomplete();
        stored = gifCanvas(layout);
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
    if (format == "jpeg") {
        FileWindow bytes(file.descriptor(), file.size());
        if (!walkJpeg(bytes, file.size()))
            return incomplete();
    }
    if (format == "bmp" && !bmpReachesEnd(file))
        return incomplete();
    return info;
}

// Why a picture that passed the header checks did not decode; `kind`, when not null, receives
// the kind of refusal. `detail` is the decoder's own word when it was not Qt's reader.
QString decodeFailureReason(const QImageReader& reader, PictureFile& file, const PictureInfo& info,
                            PictureRefusal* kind = nullptr, const QString& detail = QString())
{
    const auto as = [kind](PictureRefusal refusal, const QString& text) {
        if (kind)
            *kind = refusal;
        return text;
    };
    // The decoder's own message does not say that a file was cut; its end does.
    const QByteArray& format = info.format;
    if ((format == "png" && !pngReachesEnd(file)) || (format == "webp" && !webpReachesEnd(file)))
        return as(PictureRefusal::Incomplete, cutShortReason(format));
    // A decoder that runs out of memory reports it as bad data; a picture of this size that
    // cannot even be allocated tells the two apart.
    if (info.storedSize.isValid()) {
        const QImage probe(info.storedSize, QImage::Format_ARGB32);
        if (probe.isNull())
            return as(PictureRefusal::NoMemory, noMemoryReason());
    }
    const QString said = detail.isEmpty() ? reader.errorString() : detail;
    return as(PictureRefusal::Unreadable,
              QStringLiteral("The %1 is damaged (%2).")
                  .arg(formatLabel(format),
                       said.isEmpty() ? QStringLiteral("it does not decode") : said));
}

// The orientation tag applied as Qt's reader applies it: mirrored first, then turned a quarter.
QImage oriented(const QImage& image, QImageIOHandler::Transformations turn)
{
    if (turn == QImageIOHandler::TransformationNone || image.isNull())
        return image;
    QImage out = image.mirrored(turn.testFlag(QImageIOHandler::TransformationMirror),
                                turn.testFlag(QImageIOHandler::TransformationFlip));
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        out = out.transformed(QTransform().rotate(90));
    return out;
}

// The pixels of a picture that passed the header checks.
struct DecodedPicture
{
    QImage image;
    bool cancelled = false;
    bool noMemory = false;
    QString detail; // the decoder's word for a failure, when it is not Qt's reader
};

// Decodes the picture `reader` has inspected, at `scaledSize` when valid (in the stored
// orientation, as QImageReader::setScaledSize takes it), the orientation tag applied. A JPEG is
// decoded by decodeJpeg, which stops at a cancel between rows (Qt's reader decodes a 48-megapixel
// photo to its end whatever its device says), a still WebP by decodeWebp (Qt's reader decodes it
// in one call); any other format but TIFF by Qt's reader over the file's device, whose reads fail
// once the cancel is set.
DecodedPicture decodePixels(QImageReader& reader, PictureFile& file, const PictureInfo& info,
                            const QSize& scaledSize, const std::atomic<bool>* cancelled)
{
    DecodedPicture out;
    // Not a TIFF's reads: libtiff, refused the first strip it asks for, writes in front of its
    // buffer (libtiff 4.5), so a TIFF is read to its end and the cancel seen after it.
    file.watchCancel(info.format == "tiff" ? nullptr : cancelled);
    try {
        // JPEG and still WebP through decoders of our own that stop at a cancel.
        const bool jpeg = info.format == "jpeg";
        QImage image;
        PictureDecode decoded = PictureDecode::NotHandled;
        if (jpeg)
            decoded = decodeJpeg(file.device(), scaledSize, cancelled, &image, &out.detail);
        else if (info.format == "webp")
            decoded = decodeWebp(file.device(), scaledSize, cancelled, &image, &out.detail);
        switch (decoded) {
        case PictureDecode::Done:
            out.image = jpeg ? oriented(image, reader.transformation()) : std::move(image);
            out.noMemory = out.image.isNull();
            return out;
        case PictureDecode::Cancelled:
            out.cancelled = true;
            return out;
        case PictureDecode::NoMemory:
            out.noMemory = true;
            return out;
        case PictureDecode::Failed:
            return out;
        case PictureDecode::NotHandled:
            out.detail.clear();
            break;
        }
        if (scaledSize.isValid())
            reader.setScaledSize(scaledSize);
        out.image = reader.read();
    } catch (const std::bad_alloc&) {
        out.image = QImage();
        out.noMemory = true;
        return out;
    }
    // A decoder whose reads failed for the cancel made nothing to keep, or part of a picture.
    if (file.cancelSeen()) {
        out.image = QImage();
        out.cancelled = true;
    }
    return out;
}

// Whether the picture at `path` fails to decode even at a small size, tried only where that
// takes little memory (a format that scales while it decodes); `refusal` and `reason` then say
// why, as a preview read says it.
bool unusableAtSmallSize(const QString& path, PictureRefusal* refusal, QString* reason,
                         const std::atomic<bool>* cancelled)
{
    PictureFile file(path);
    QImageReader reader(file.device());
    setUpReader(reader);
    const PictureInfo info = inspect(reader, file);
    if (info.refusal != PictureRefusal::None || !info.storedSize.isValid()
        || !reader.supportsOption(QImageIOHandler::ScaledSize))
        return false;
    const DecodedPicture small = decodePixels(
        reader, file, info,
        info.storedSize.scaled(QSize(64, 64), Qt::KeepAspectRatio).expandedTo(QSize(1, 1)), cancelled);
    if (small.cancelled || small.noMemory)
        return false;
    if (file.changed()) {
        *refusal = PictureRefusal::Changed;
        *reason = changedReason();
        return true;
    }
    if (!small.image.isNull())
        return false;
    *reason = decodeFailureReason(reader, file, info, refusal, small.detail);
    return *refusal != PictureRefusal::NoMemory;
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
    PictureInfo info = inspect(reader, file);
    if (file.changed()) {
        info.refusal = PictureRefusal::Changed;
        info.reason = changedReason();
    }
    return info;
}

QImage loadPicture(const QString& path, PictureBudget* budget, PictureRefusal* refusal,
                   QString* reason, const std::atomic<bool>* cancelled)
{
    allowLargePictures();
    PictureFile file(path);
    QImageReader reader(file.device());
    setUpReader(reader);
    const PictureInfo info = inspect(reader, file);
    // A file cut while it was looked at fails the checks above; its reason is the change.
    if (file.changed()) {
        refuse(refusal, reason, PictureRefusal::Changed, changedReason());
        return QImage();
    }
    if (info.refusal != PictureRefusal::None) {
        refuse(refusal, reason, info.refusal, info.reason);
        return QImage();
    }
    const QString overBudget = QStringLiteral("Together with the other picture it is more than the "
                                              "%1 MB a run may decode.")
                                   .arg(kMaxPictureMegabytes);
    if (budget && info.decodedBytes >= 0 && !budget->fits(info.decodedBytes)) {
        // A picture that could not be used anyway is refused for what is wrong with it, as the
        // preview read refuses it, not for its size.
        PictureRefusal why = PictureRefusal::OverBudget;
        QString text = overBudget;
        unusableAtSmallSize(path, &why, &text, cancelled);
        refuse(refusal, reason, why, text);
        return QImage();
    }
    const DecodedPicture decoded = decodePixels(reader, file, info, QSize(), cancelled);
    if (decoded.cancelled) {
        refuse(refusal, reason, PictureRefusal::Cancelled, QString::fromLatin1(cancelledRunText()));
        return QImage();
    }
    if (decoded.noMemory) {
        refuse(refusal, reason, PictureRefusal::NoMemory, noMemoryReason());
        return QImage();
    }
    if (file.changed()) {
        refuse(refusal, reason, PictureRefusal::Changed, changedReason());
        return QImage();
    }
    const QImage& image = decoded.image;
    if (image.isNull()) {
        PictureRefusal kind = PictureRefusal::Unreadable;
        const QString why = decodeFailureReason(reader, file, info, &kind, decoded.detail);
        refuse(refusal, reason, kind, why);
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

QImage loadPicturePreview(const QString& path, const QSize& bound, QSize* fullSize, QString* reason,
                          const std::atomic<bool>* cancelled)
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
    if (file.changed()) {
        setError(reason, changedReason());
        return QImage();
    }
    if (info.refusal != PictureRefusal::None) {
        setError(reason, info.reason);
        return QImage();
    }

    QSize scaled;
    if (info.size.isValid() && bound.width() > 0 && bound.height() > 0
        && (info.size.width() > bound.width() || info.size.height() > bound.height())) {
        // The reader scales before it turns, so the target is given in the stored orientation.
        const QSize shown = info.size.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        scaled = info.turned ? shown.transposed() : shown;
    }
    const DecodedPicture decoded = decodePixels(reader, file, info, scaled, cancelled);
    if (decoded.cancelled) {
        setError(reason, QString::fromLatin1(cancelledRunText()));
        return QImage();
    }
    if (decoded.noMemory) {
        setError(reason, noMemoryReason());
        return QImage();
    }
    if (file.changed()) {
        setError(reason, changedReason());
        return QImage();
    }
    const QImage& image = decoded.image;
    if (image.isNull())
        setError(reason, decodeFailureReason(reader, file, info, nullptr, decoded.detail));
    if (!image.isNull() && fullSize)
        *fullSize = info.size.isValid() ? info.size : image.size();
    return image;
}

bool jpegReachesEnd(const uchar* data, qint64 size)
{
    MemoryBytes bytes{data, size};
    return walkJpeg(bytes, size);
}

// A GIF is complete when its blocks reach the trailer (walkGif). Qt's reader draws a cut-off
// image in black and reports success.
bool gifReachesTrailer(const uchar* data, qint64 size, QSize* canvas)
{
    GifLayout layout;
    if (!walkGif(data, size, &layout))
        return false;
    if (canvas)
        *canvas = gifCanvas(layout);
    return true;
}
