#include "render/backside.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include "base/errortext.h"
#include "base/runcontrol.h"
#include "output/addressspace.h"
#include "output/framestream.h"
#include "render/picturereader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <sys/stat.h>

namespace {

// Washes one premultiplied channel out toward the grey level and darkens it.
inline int backsideChannel(int c, int grey)
{
    const int washed = int(0.85 * (c - grey) + grey);
    const int darkened = int(washed * 0.9);
    return darkened >= 255 ? 255 : darkened;
}

} // namespace

/*
 * Back face colour, per pixel, on the premultiplied channels r, g, b (0..255):
 * the grey level is the Rec. 601 luma 0.299 r + 0.587 g + 0.114 b, computed in double and
 * truncated to an integer G. Each channel keeps 85 % of its distance from G
 * (0.85 (c - G) + G, truncated), is then darkened to 90 % (truncated again) and capped at 255.
 * Alpha is kept. No channel grows beyond 0.9 times the larger of itself and G, and G never
 * exceeds the largest channel, so a valid premultiplied pixel stays valid.
 */
QRgb simulateBacksidePixel(QRgb premultiplied)
{
    const int r = qRed(premultiplied);
    const int g = qGreen(premultiplied);
    const int b = qBlue(premultiplied);
    const double grey = 0.299 * r + 0.587 * g + 0.114 * b;
    const int G = int(grey);
    return qRgba(backsideChannel(r, G), backsideChannel(g, G), backsideChannel(b, G),
                 qAlpha(premultiplied));
}

QImage simulateBackside(const QImage& front, bool* ok, QString* message)
{
    if (ok)
        *ok = false;
    if (front.isNull()) {
        if (message)
            *message = QStringLiteral("Front image is empty.");
        return QImage();
    }

    QImage back = front.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!back.isNull())
        back = back.mirrored(true, false);
    if (back.isNull()) {
        if (message)
            *message = QStringLiteral("Not enough memory to simulate the back face.");
        return QImage();
    }
    for (int y = 0; y < back.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(back.scanLine(y));
        for (int x = 0; x < back.width(); ++x)
            row[x] = simulateBacksidePixel(row[x]);
    }

    if (ok)
        *ok = true;
    return back;
}

QImage simulateBackFace(const QImage& front, const std::atomic<bool>* cancelled, QString* message)
{
    if (front.isNull()) {
        setError(message, QStringLiteral("Front image is empty."));
        return QImage();
    }
    const QString noMemory = QStringLiteral("Not enough memory to simulate the back face.");
    const int width = front.width();
    const int height = front.height();
    QImage back(width, height, QImage::Format_ARGB32);
    if (back.isNull()) {
        setError(message, noMemory);
        return QImage();
    }
    // Each block goes through the same conversions as the whole picture would (to premultiplied,
    // mirrored, recoloured, back to straight alpha), which work pixel by pixel: the face is the
    // same to the bit, held once, and a cancel is seen within a block. The blocks are
    // independent, so they are made on several threads at once: a photo's face is made before
    // any frame is drawn, on one core it would hold up the whole run (about 35 ms for 1600 x 1000).
    // Under a limit on the address space one thread makes them all: each further thread's stack
    // would count against the limit the picture needs.
    constexpr int kBlockRows = 32;
    uchar* const backBits = back.bits(); // taken once: rows are written from several threads
    const qsizetype backStride = back.bytesPerLine();
    const int blocks = (height + kBlockRows - 1) / kBlockRows;
    const int threads = addressSpaceLeft() >= 0 ? 1 : std::max(1, QThread::idealThreadCount());
    std::atomic<bool> failed{false};
    parallelFor(blocks, threads, [&](int k) {
        const int top = k * kBlockRows;
        const int rows = std::min(kBlockRows, height - top);
        const QImage block =
            front.copy(0, top, width, rows).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage simulated(width, rows, QImage::Format_ARGB32_Premultiplied);
        if (block.isNull() || simulated.isNull()) {
            failed = true;
            return;
        }
        for (int y = 0; y < rows; ++y) {
            const auto* in = reinterpret_cast<const QRgb*>(block.constScanLine(y));
            auto* out = reinterpret_cast<QRgb*>(simulated.scanLine(y));
            for (int x = 0; x < width; ++x)
                out[x] = simulateBacksidePixel(in[width - 1 - x]);
        }
        const QImage straight = simulated.convertToFormat(QImage::Format_ARGB32);
        if (straight.isNull()) {
            failed = true;
            return;
        }
        for (int y = 0; y < rows; ++y)
            std::memcpy(backBits + (top + y) * backStride, straight.constScanLine(y), size_t(width) * 4);
    }, [&] { return failed.load() || isCancelled(cancelled); });
    if (isCancelled(cancelled)) {
        setError(message, QString::fromLatin1(cancelledRunText()));
        return QImage();
    }
    if (failed.load()) {
        setError(message, noMemory);
        return QImage();
    }
    return back;
}

QImage simulateBackFaceWithin(const QImage& front, const PictureBudget& budget,
                              const std::atomic<bool>* cancelled, QString* message)
{
    if (!budget.fits(qint64(front.width()) * front.height() * 4)) {
        setError(message, QStringLiteral("The front picture is too large to simulate its back face "
                                         "within the %1 MB a run may decode.")
                              .arg(kMaxPictureMegabytes));
        return QImage();
    }
    return simulateBackFace(front, cancelled, message);
}

QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error)
{
    if (!simulate) {
        if (backPath.trimmed().isEmpty())
            return QString();
        if (QFileInfo::exists(backPath))
            return backPath;
        setError(error, QStringLiteral("Back image does not exist: %1").arg(backPath));
        return QString();
    }

    if (frontPath.trimmed().isEmpty() || !QFileInfo::exists(frontPath)) {
        setError(error, QStringLiteral("Front image not set or missing; cannot simulate backside."));
        return QString();
    }
    // The header tells whether there is a picture to simulate from, without decoding it here: the
    // generator decodes the front once and simulates from that.
    if (inspectPicture(frontPath).refusal != PictureRefusal::None) {
        setError(error, QStringLiteral("Front image is empty."));
        return QString();
    }
    return frontPath;
}

QString resolveBackFace(const QString& frontPath, const QString& backPath, bool simulate,
                        const BacksideFailureHandler& onFailed)
{
    QString error;
    const QString back = resolveBacksideImage(frontPath, backPath, simulate, &error);
    if (simulate && back.isEmpty() && !error.isEmpty() && onFailed)
        onFailed(error);
    return back;
}

namespace {

// At most this many faces, and this many bytes of them together: the faces of one picture for
// the preview, the estimate and a run, in the card's and the globe's forms.
constexpr int kKeptFaces = 6;
constexpr qint64 kKeptFaceBytes = kMaxPictureBytes / 4;

struct KeptFace
{
    QString key;
    QImage face;
};

QMutex g_keptMutex;
QList<KeptFace> g_kept; // the most recently used last

} // namespace

QString backFaceKey(const QString& frontPath, const QString& use)
{
    const QString absolute = QFileInfo(frontPath).absoluteFilePath();
    struct stat st;
    if (absolute.isEmpty() || ::stat(QFile::encodeName(absolute).constData(), &st) != 0
        || !S_ISREG(st.st_mode))
        return QString();
    return QStringLiteral("%1|%2:%3|%4|%5.%6|%7.%8|%9")
        .arg(absolute)
        .arg(quint64(st.st_dev))
        .arg(quint64(st.st_ino))
        .arg(qint64(st.st_size))
        .arg(qint64(st.st_mtim.tv_sec))
        .arg(qint64(st.st_mtim.tv_nsec))
        .arg(qint64(st.st_ctim.tv_sec))
        .arg(qint64(st.st_ctim.tv_nsec))
        .arg(use);
}

QImage keptBackFace(const QString& key)
{
    if (key.isEmpty())
        return QImage();
    const QMutexLocker lock(&g_keptMutex);
    for (int i = 0; i < g_kept.size(); ++i) {
        if (g_kept.at(i).key == key) {
            g_kept.move(i, g_kept.size() - 1);
            return g_kept.last().face;
        }
    }
    return QImage();
}

void keepBackFace(const QString& key, const QImage& face)
{
    if (key.isEmpty() || face.isNull() || face.sizeInBytes() > kKeptFaceBytes)
        return;
    const QMutexLocker lock(&g_keptMutex);
    for (int i = 0; i < g_kept.size(); ++i) {
        if (g_kept.at(i).key == key) {
            g_kept.removeAt(i);
            break;
        }
    }
    g_kept.append({key, face});
    qint64 total = 0;
    for (const KeptFace& kept : g_kept)
        total += kept.face.sizeInBytes();
    while (g_kept.size() > kKeptFaces || total > kKeptFaceBytes) {
        total -= g_kept.first().face.sizeInBytes();
        g_kept.removeFirst();
    }
}

void forgetBackFaces()
{
    const QMutexLocker lock(&g_keptMutex);
    g_kept.clear();
}
