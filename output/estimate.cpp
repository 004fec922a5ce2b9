#include "output/estimate.h"

#include <QList>
#include <QLocale>

#include "output/encoder.h"
#include "base/errortext.h"
#include "output/framestream.h"

#include <algorithm>
#include <memory>

namespace {

// `count` indices spread evenly over [0, frameCount), the first and a middle one included.
QList<int> spreadIndices(int frameCount, int count)
{
    QList<int> indices;
    if (frameCount <= count) {
        for (int i = 0; i < frameCount; ++i)
            indices.append(i);
        return indices;
    }
    for (int k = 0; k < count; ++k)
        indices.append(int(qint64(k) * frameCount / count));
    return indices;
}

} // namespace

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
    const QList<int> indices = spreadIndices(animation.frameCount, kEstimateSampleFrames);

    // The sample frames are drawn once and serve both the encoder's own choices and the sizes.
    // A few workers: the estimate runs beside the window and its live preview.
    const int threads = options.threads > 0 ? options.threads : 4;
    QList<QImage> frames(indices.size());
    parallelFor(int(indices.size()), threads,
                [&](int k) { frames[k] = animation.frame(indices.at(k)); }, stopped);
    if (stopped())
        return false;
    for (qsizetype k = 0; k < frames.size(); ++k)
        if (frames.at(k).isNull())
            return failWith(error, QStringLiteral("Could not draw frame %1.").arg(indices.at(k)));

    const FrameSampler sample = [&](const QList<int>& wanted, QList<QImage>* out, QString*) {
        // The encoder asks for frames of the whole loop; the nearest sampled ones stand in.
        out->clear();
        for (const int index : wanted) {
            const auto nearest = std::lower_bound(indices.begin(), indices.end(), index);
            const qsizetype k = nearest == indices.end() ? indices.size() - 1 : nearest - indices.begin();
            out->append(frames.at(k));
        }
        return true;
    };
    // ImageMagick chooses its colours and dithering itself, whatever the quality: its size
    // follows the built-in encoder's at one fixed quality, not along the built-in's scale.
    const EncoderSetup setup = encoderSetup(
        animation, options.usesImageMagick() ? kImageMagickEstimateQuality : options.quality,
        options.loopCount);
    QByteArray head;
    if (!encoder->begin(setup, sample, &head, error))
        return false;

    QList<qint64> sizes(indices.size(), 0);
    QList<QString> reasons(indices.size());
    parallelFor(int(indices.size()), threads, [&](int k) {
        QByteArray chunk;
        sizes[k] = encoder->encodeFrame(indices.at(k), frames.at(k), &chunk, &reasons[k]) ? chunk.size() : -1;
    }, stopped);
    if (stopped())
        return false;
    qint64 sampled = 0;
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        if (sizes.at(k) < 0)
            return failWith(error, reasons.at(k));
        sampled += sizes.at(k);
    }
    QByteArray tail;
    QList<FilePatch> patches;
    if (!encoder->finish(head.size() + sampled, &tail, &patches, error))
        return false;
    const double perFrame = double(sampled) / double(indices.size());
    const double total = head.size() + perFrame * animation.frameCount + tail.size();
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
