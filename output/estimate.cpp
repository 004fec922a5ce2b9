#include "output/estimate.h"

#include <QList>
#include <QLocale>

#include "output/encoder.h"
#include "base/errortext.h"
#include "output/framesamples.h"
#include "output/framestream.h"

#include <algorithm>
#include <memory>
#include <set>

bool estimateFileSize(const Animation& whole, const OutputOptions& options, qint64* bytes,
                      QString* error, const std::atomic<bool>* cancelled)
{
    // The frames the file will hold: a rest is one frame however long it lasts.
    const Animation animation = mergeRepeatedFrames(whole);
    const auto stopped = [cancelled] { return cancelled && cancelled->load(); };
    if (animation.frameCount <= 0 || !animation.frame)
        return failWith(error, QStringLiteral("Nothing to estimate."));
    const std::unique_ptr<FrameEncoder> encoder =
        makeFrameEncoder(options.format);
    const int count = animation.frameCount;

    // The first two frames' bytes and the closing bytes are counted as they are (a GIF's first
    // frame is whole and written with the second; its last is whole and closes the file); the
    // others' from a sample of them, spread so that it cannot fall on a few phases of the motion.
    QList<int> exact;
    for (int i = 0; i < std::min(count, 2); ++i)
        exact.append(i);
    QList<int> sampled;
    if (count > 2)
        for (const int k : sampleFrameIndices(count - 2, sampleFrameCount(count - 2, kEstimateSampleFrames)))
            sampled.append(k + 2);
    const QList<int> encoded = exact + sampled;

    // Frames are drawn once, in parallel, for the encoder's choices and the sizes: the encoded
    // ones, the few before each that an encoder laying frames over each other looks at, the
    // last ones for the closing bytes. A few workers: the estimate runs beside the window and its
    // live preview.
    std::set<int> wanted;
    for (const int index : encoded)
        for (int back = 0; back <= 3; ++back)
            if (index - back >= 0)
                wanted.insert(index - back);
    for (int back = 1; back <= 3; ++back)
        if (count - back >= 0)
            wanted.insert(count - back);
    const QList<int> drawnIndices(wanted.begin(), wanted.end());
    const int threads = options.threads > 0 ? options.threads : 4;
    QList<QImage> frames(drawnIndices.size());
    parallelFor(int(drawnIndices.size()), threads,
                [&](int k) { frames[k] = animation.frame(drawnIndices.at(k)); }, stopped);
    if (stopped())
        return false;
    for (qsizetype k = 0; k < frames.size(); ++k)
        if (frames.at(k).isNull())
            return failWith(error, QStringLiteral("Could not draw frame %1.").arg(drawnIndices.at(k)));
    const auto drawnFrame = [&](int index) {
        const auto found = std::lower_bound(drawnIndices.begin(), drawnIndices.end(), index);
        return found != drawnIndices.end() && *found == index ? frames.at(found - drawnIndices.begin())
                                                               : animation.frame(index);
    };

    const FrameSampler sample = [&](const QList<int>& indices, QList<QImage>* out, QString* why) {
        out->clear();
        for (const int index : indices) {
            out->append(drawnFrame(index));
            if (out->back().isNull())
                return failWith(why, QStringLiteral("Could not draw frame %1.").arg(index));
        }
        return true;
    };
    // ImageMagick chooses its colours and dithering itself, whatever the quality: its size
    // follows the built-in encoder's at one fixed quality, not along the built-in's scale.
    EncoderSetup setup = encoderSetup(
        animation, options.usesImageMagick() ? kImageMagickEstimateQuality : options.quality,
        options.loopCount);
    setup.everyFrame = false;
    setup.cancelled = stopped;
    QByteArray head;
    if (!encoder->begin(setup, sample, &head, error))
        return false;

    QList<qint64> sizes(encoded.size(), 0);
    QList<QString> reasons(encoded.size());
    parallelFor(int(encoded.size()), threads, [&](int k) {
        QByteArray chunk;
        sizes[k] = encoder->encodeFrame(encoded.at(k), drawnFrame(encoded.at(k)), &chunk, &reasons[k])
                       ? chunk.size()
                       : -1;
    }, stopped);
    if (stopped())
        return false;
    qint64 exactBytes = 0;
    qint64 sampledBytes = 0;
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        if (sizes.at(k) < 0)
            return failWith(error, reasons.at(k));
        (k < exact.size() ? exactBytes : sampledBytes) += sizes.at(k);
    }
    QByteArray tail;
    QList<FilePatch> patches;
    if (!encoder->finish(head.size() + exactBytes + sampledBytes, &tail, &patches, error))
        return false;
    const double perFrame = sampled.isEmpty() ? 0.0 : double(sampledBytes) / double(sampled.size());
    const double total = head.size() + exactBytes + perFrame * (count - exact.size()) + tail.size();
    *bytes = qint64(total * (options.usesImageMagick() ? kImageMagickSizeRatio : 1.0) + 0.5);
    return true;
}

QString formatByteSize(qint64 bytes)
{
    const QLocale c = QLocale::c();
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    // Below a megabyte in whole kilobytes, unless it rounds up to a thousand of them.
    if (qRound64(bytes / 1000.0) < 1000)
        return QStringLiteral("%1 kB").arg(qRound64(bytes / 1000.0));
    const double mb = bytes / 1e6;
    return mb < 10 ? QStringLiteral("%1 MB").arg(c.toString(mb, 'f', 1))
                   : QStringLiteral("%1 MB").arg(qRound64(mb));
}

QString savedFileText(const QString& fileName, int frames, int frameSize, qint64 bytes,
                      int chosenQuality)
{
    QString text = QStringLiteral("Saved %1: %2 frames, %3 \u00d7 %3, %4")
                       .arg(fileName)
                       .arg(frames)
                       .arg(frameSize)
                       .arg(formatByteSize(bytes));
    if (chosenQuality >= 0)
        text += QStringLiteral(" at quality %1").arg(chosenQuality);
    return text;
}
