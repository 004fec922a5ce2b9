#include "output/estimate.h"

#include <QList>
#include <QLocale>

#include "output/encoder.h"
#include "base/errortext.h"
#include "output/framesamples.h"
#include "output/framestream.h"
#include "output/imagemagick/imagemagick.h"
#include "output/imagemagick/magickgif.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace {

// A sampler that draws each frame it is asked for with `draw`; false, naming the frame, when one
// could not be drawn.
FrameSampler drawingSampler(const std::function<QImage(int)>& draw)
{
    return [draw](const QList<int>& indices, QList<QImage>* out, QString* why) {
        out->clear();
        for (const int index : indices) {
            out->append(draw(index));
            if (out->back().isNull())
                return failWith(why, QStringLiteral("Could not draw frame %1.").arg(index));
        }
        return true;
    };
}

// The bytes of a whole file made of `frames` (consecutive frames of the loop) by a fresh
// encoder of `options`, coded in order as a run codes them; with `emitted`, the bytes the file
// holds once each frame has been handed over.
bool encodedSize(const Animation& animation, const OutputOptions& options, const QList<QImage>& frames,
                 int threads, qint64* bytes, QString* error, const std::function<bool()>& stopped,
                 QList<qint64>* emitted = nullptr)
{
    const std::unique_ptr<FrameEncoder> encoder = makeFrameEncoder(options.format);
    Animation part = animation;
    part.frameCount = int(frames.size());
    part.timeline = LoopTimeline();
    part.samePicture.clear();
    EncoderSetup setup = encoderSetup(part, options.quality, options.loopCount);
    setup.threads = threads;
    if (part.frameCount < animation.frameCount) {
        EncoderSetup whole = encoderSetup(animation, options.quality, options.loopCount);
        whole.threads = threads;
        if (!encoder->followWholeLoop(whole, drawingSampler(animation.frame), error))
            return false;
    }
    const FrameSampler sample = [&](const QList<int>& wanted, QList<QImage>* out, QString*) {
        out->clear();
        for (const int index : wanted)
            out->append(frames.at(std::clamp<qsizetype>(index, 0, frames.size() - 1)));
        return true;
    };
    QByteArray head;
    if (!encoder->begin(setup, sample, &head, error))
        return false;
    qint64 total = head.size();
    for (int i = 0; i < frames.size(); ++i) {
        if (stopped())
            return false;
        QByteArray chunk;
        if (!encoder->encodeFrame(i, frames.at(i), &chunk, error)
            || !encoder->takeInOrder(i, &chunk, error))
            return false;
        total += chunk.size();
        if (emitted)
            emitted->append(total);
    }
    QByteArray tail;
    QList<FilePatch> patches;
    if (!encoder->finish(total, &tail, &patches, error))
        return false;
    total += tail.size();
    if (!encoder->drainInto([&total](const char*, qint64 size, QString*) { total += size; return true; },
                            error))
        return false;
    *bytes = total;
    return true;
}

// Frames 0 .. count-1 of `animation`, drawn on `threads` workers (0: a few); false when cancelled
// (no message) or when one could not be drawn.
bool drawFirstFrames(const Animation& animation, int count, int threads, QList<QImage>* frames,
                     QString* error, const std::function<bool()>& stopped)
{
    frames->resize(count);
    parallelFor(count, threads > 0 ? threads : 4, [&](int k) { (*frames)[k] = animation.frame(k); }, stopped);
    if (stopped())
        return false;
    for (int k = 0; k < count; ++k)
        if (frames->at(k).isNull())
            return failWith(error, QStringLiteral("Could not draw frame %1.").arg(k));
    return true;
}

// A format coded in order (a video codec predicts each frame from the ones before it) cannot be
// measured on frames spread over the loop: it is measured on two runs of consecutive frames from
// the start, a short and a longer one, whose difference is what each further frame costs, and
// whose rest is the cost of the file's start (headers and the first key frame), paid again at
// every key frame interval. In a loop whose pictures repeat every `period` frames (0: they do
// not), the runs differ by one repeat.
bool estimateInOrder(const Animation& animation, const OutputOptions& options, int period,
                     qint64* bytes, QString* error, const std::function<bool()>& stopped)
{
    // A loop not much longer than the runs is coded whole: a video encoder spends its bits by
    // what it sees coming (x264 looks 40 frames ahead), so a short run of a short loop can be
    // 10 to 30 % off.
    int longRun = animation.frameCount <= 5 * kEstimateSampleFrames
                      ? animation.frameCount
                      : std::min(animation.frameCount, 2 * kEstimateSampleFrames);
    int shortRun = std::max(1, longRun / 3);
    if (longRun < animation.frameCount && period > 0 && 2 * period <= std::min(animation.frameCount, 4 * kEstimateSampleFrames)) {
        longRun = std::max(2, 2 * kEstimateSampleFrames / period) * period;
        if (longRun > std::min(animation.frameCount, 4 * kEstimateSampleFrames))
            longRun = 2 * period;
        shortRun = longRun - period;
    }
    QList<QImage> frames;
    if (!drawFirstFrames(animation, longRun, options.threads, &frames, error, stopped))
        return false;
    if (longRun == animation.frameCount)
        return encodedSize(animation, options, frames, 4, bytes, error, stopped);

    qint64 sizes[2] = {0, 0};
    QString reasons[2];
    bool ok[2] = {false, false};
    parallelFor(2, 2, [&](int k) {
        ok[k] = encodedSize(animation, options, k == 0 ? frames.mid(0, shortRun) : frames, 2,
                            &sizes[k], &reasons[k], stopped);
    });
    if (stopped())
        return false;
    for (int k = 0; k < 2; ++k)
        if (!ok[k])
            return failWith(error, reasons[k]);
    const double perFrame = std::max(0.0, double(sizes[1] - sizes[0]) / (longRun - shortRun));
    const double start = std::max(0.0, sizes[0] - perFrame * shortRun);
    // An APNG codes only its first frame whole.
    const int keyFrames = options.format == OutputFormat::Apng
                              ? 1
                              : (animation.frameCount + kVideoKeyFrameInterval - 1) / kVideoKeyFrameInterval;
    *bytes = qint64(start * keyFrames + perFrame * (animation.frameCount - keyFrames) + 0.5);
    return true;
}

// A loop whose pictures repeat every `period` frames: its first repeats coded in order as a run
// codes them (each frame laid over the ones before it, as only a run in order can), the last of
// them standing for each repeat after them. Two repeats, and four frames at least, where the loop
// holds more; else the first repeat alone, less its first two frames (the first is whole, and its
// bytes may come with the second), stands for the second. 0 where neither can be.
int measuredRepeats(int period, int frameCount)
{
    const int repeats = std::max(2, (4 + period - 1) / period);
    if (frameCount / period > repeats)
        return repeats;
    return frameCount / period == 2 && period >= 8 ? 1 : 0;
}

bool estimateRepeating(const Animation& animation, const OutputOptions& options, int period,
                       qint64* bytes, QString* error, const std::function<bool()>& stopped)
{
    const int repeats = measuredRepeats(period, animation.frameCount);
    const int length = repeats * period;
    QList<QImage> frames;
    if (!drawFirstFrames(animation, length, options.threads, &frames, error, stopped))
        return false;
    qint64 total = 0;
    QList<qint64> emitted;
    if (!encodedSize(animation, options, frames, 4, &total, error, stopped, &emitted))
        return false;
    // What a repeat adds, from the frames handed over before the last one: the last frame is laid
    // out against the first (the loop coming round), and its bytes may come with the frame
    // before it, so the measure stops short of both.
    const double repeat = repeats > 1
        ? double(emitted.at(length - 2) - emitted.at(length - period - 2))
        : double(emitted.at(length - 2) - emitted.at(1)) * period / (length - 3);
    *bytes = qint64(total + repeat * (animation.frameCount / period - repeats) + 0.5);
    return true;
}

} // namespace

bool estimateFileSize(const Animation& whole, const OutputOptions& options, qint64* bytes,
                      QString* error, const std::atomic<bool>* cancelled)
{
    // ImageMagick is measured by ImageMagick, over every frame as it is handed them (a rest too).
    if (options.usesImageMagick()) {
        const QString magick = options.magick.isEmpty() ? findImageMagick() : options.magick;
        if (!magick.isEmpty())
            return estimateAnimatedGifSize(whole, magick, options.loopCount, bytes, error, cancelled,
                                           options.threads);
    }
    return estimateFileSizeQuickly(whole, options, bytes, error, cancelled);
}

bool estimateFileSizeQuickly(const Animation& whole, const OutputOptions& options, qint64* bytes,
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
    const int threads = options.threads > 0 ? options.threads : 4;

    // A loop that repeats (so many turns or flips) is measured on its first repeats, coded in
    // order. Not for the formats coded in order anyway: they hand their bytes over late (a video
    // encoder looks ahead), so what a repeat adds cannot be told from what came out during it.
    const int period = count > 2 ? repeatPeriod(count, 4 * kEstimateSampleFrames, animation.frame, threads, stopped)
                                 : 0;
    if (stopped())
        return false;
    if (period > 0 && measuredRepeats(period, count) > 0
        && measuredRepeats(period, count) * period <= 4 * kEstimateSampleFrames && !options.usesImageMagick()
        && !encoder->encodesInOrder())
        return estimateRepeating(animation, options, period, bytes, error, stopped);
    if (encoder->encodesInOrder())
        return estimateInOrder(animation, options, period, bytes, error, stopped);

    // The first two frames' bytes and the closing bytes are counted as they are (a GIF's first
    // frame is whole and written with the second; its last is whole and closes the file); the
    // others' from a sample of them. A loop that repeats (too seldom to be measured as above) is
    // sampled once in each phase of one repeat, each standing for the frames in its phase; any
    // other loop so that the sample cannot fall on a few phases of the motion, each sample
    // standing for an equal share.
    QList<int> exact;
    for (int i = 0; i < std::min(count, 2); ++i)
        exact.append(i);
    QList<int> sampled;
    QList<double> weights;
    if (period > 0) {
        for (int k = 2; k < std::min(count, 2 + period); ++k) {
            sampled.append(k);
            weights.append(framesInPhase(k, period, 2, count));
        }
    } else if (count > 2) {
        const QList<int> spread =
            sampleFrameIndices(count - 2, sampleFrameCount(count - 2, kEstimateSampleFrames));
        for (const int k : spread) {
            sampled.append(k + 2);
            weights.append(double(count - 2) / double(spread.size()));
        }
    }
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

    const FrameSampler sample = drawingSampler(drawnFrame);
    // Without ImageMagick to measure with, its size is told from the built-in encoder's at one
    // fixed quality (ImageMagick has no quality of ours), not along the built-in's scale.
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
    double restBytes = 0;
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        if (sizes.at(k) < 0)
            return failWith(error, reasons.at(k));
        (k < exact.size() ? exactBytes : sampledBytes) += sizes.at(k);
        if (k >= exact.size())
            restBytes += double(sizes.at(k)) * weights.at(k - exact.size());
    }
    QByteArray tail;
    QList<FilePatch> patches;
    if (!encoder->finish(head.size() + exactBytes + sampledBytes, &tail, &patches, error))
        return false;
    const double total = head.size() + exactBytes + restBytes + tail.size();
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
