#include "output/sizelimit.h"

#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>

#include "base/errortext.h"
#include "base/runcontrol.h"
#include "output/estimate.h"
#include "output/framestream.h"
#include "output/imagemagick/magickgif.h"
#include "output/outputfile.h"
#include "output/writeanimation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

bool parseByteLimit(const QString& text, qint64* bytes)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*(|b|bytes?|k|kb|kib|m|mb|mib|g|gb|gib)\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    const double number = QLocale::c().toDouble(match.captured(1), &ok);
    if (!ok)
        return false;
    const QString unit = match.captured(2).toLower();
    double scale = 1;
    if (!unit.isEmpty() && !unit.startsWith(QLatin1Char('b'))) {
        const bool binary = unit.endsWith(QLatin1String("ib"));
        const double base = binary ? 1024.0 : 1000.0;
        const int power = unit.startsWith(QLatin1Char('k')) ? 1 : unit.startsWith(QLatin1Char('m')) ? 2 : 3;
        scale = std::pow(base, power);
    }
    const double value = std::floor(number * scale);
    // A fraction of a byte is no limit, and past a petabyte the number is a typing slip.
    if (value < 1 || value > 1e15)
        return false;
    *bytes = qint64(value);
    return true;
}

namespace {

// The frames of `animation`, each drawn at most once while this lives: the estimates of one
// search ask for the same sample frames at every quality they try. Frames are kept only up to a
// budget, so a search over the largest frames draws again rather than hold hundreds of MB.
class FrameCache
{
public:
    explicit FrameCache(const Animation& animation) : m_animation(animation) {}

    Animation cached() const
    {
        Animation copy = m_animation;
        copy.frame = [this](int index) { return frame(index); };
        return copy;
    }

private:
    QImage frame(int index) const
    {
        {
            const QMutexLocker lock(&m_mutex);
            const auto found = m_frames.constFind(index);
            if (found != m_frames.constEnd())
                return found.value();
        }
        const QImage drawn = m_animation.frame(index);
        const QMutexLocker lock(&m_mutex);
        if (!drawn.isNull() && m_bytes + drawn.sizeInBytes() <= kBudget) {
            m_frames.insert(index, drawn);
            m_bytes += drawn.sizeInBytes();
        }
        return drawn;
    }

    static constexpr qint64 kBudget = qint64(96) * 1024 * 1024;
    Animation m_animation;
    mutable QMutex m_mutex;
    mutable QHash<int, QImage> m_frames;
    mutable qint64 m_bytes = 0;
};

// Estimates at each quality once, remembered, so a bisection and the corrections after a real
// file ask the encoder only for qualities they have not seen.
class QualityEstimates
{
public:
    QualityEstimates(const Animation& animation, const OutputOptions& options,
                     const std::atomic<bool>* cancelled)
        : m_cache(animation), m_animation(m_cache.cached()), m_options(options),
          m_cancelled(cancelled)
    {
    }

    std::optional<qint64> at(int quality, QString* error)
    {
        {
            const QMutexLocker lock(&m_mutex);
            const auto found = m_bytes.constFind(quality);
            if (found != m_bytes.constEnd())
                return found.value();
        }
        OutputOptions options = m_options;
        options.quality = quality;
        qint64 bytes = 0;
        if (!estimateFileSize(m_animation, options, &bytes, error, m_cancelled))
            return std::nullopt;
        const QMutexLocker lock(&m_mutex);
        m_bytes.insert(quality, bytes);
        return bytes;
    }

    // The highest quality in [low, high] whose estimate times `ratio` fits in `maxBytes`, or
    // low - 1 when none does. The estimate grows with quality, so bisection finds it.
    std::optional<int> highestFitting(int low, int high, qint64 maxBytes, double ratio, QString* error)
    {
        const int none = low - 1;
        // What is known already narrows the search: a quality whose estimate is over bounds it
        // from above, one whose estimate fits from below.
        const auto over = [&](qint64 bytes) { return double(bytes) * ratio > double(maxBytes); };
        const QHash<int, qint64> known = knownEstimates();
        for (auto entry = known.constBegin(); entry != known.constEnd(); ++entry)
            if (over(entry.value()) && entry.key() <= high)
                high = entry.key() - 1;
        int fits = none;
        for (auto entry = known.constBegin(); entry != known.constEnd(); ++entry)
            if (!over(entry.value()) && entry.key() >= low && entry.key() <= high)
                fits = std::max(fits, entry.key());
        low = std::max(low, fits + 1);
        // Each round estimates a few qualities spread over what is left at once (each estimate
        // is mostly one core's work), cutting the range into that many parts and one.
        const int perRound = std::clamp(QThread::idealThreadCount() / 2, 1, 3);
        while (low <= high) {
            const int span = high - low + 1;
            const int count = std::min(perRound, span);
            QList<int> qualities;
            for (int k = 1; k <= count; ++k)
                qualities.append(low + (span * k) / (count + 1));
            std::sort(qualities.begin(), qualities.end());
            qualities.erase(std::unique(qualities.begin(), qualities.end()), qualities.end());
            QList<std::optional<qint64>> sizes(qualities.size());
            QList<QString> reasons(qualities.size());
            parallelFor(int(qualities.size()), int(qualities.size()),
                        [&](int k) { sizes[k] = at(qualities.at(k), &reasons[k]); });
            for (qsizetype k = 0; k < qualities.size(); ++k)
                if (!sizes.at(k))
                    return failWith(error, reasons.at(k)), std::nullopt;
            int nextHigh = high;
            for (qsizetype k = qualities.size() - 1; k >= 0; --k) {
                if (!over(*sizes.at(k))) {
                    fits = std::max(fits, qualities.at(k));
                    break;
                }
                nextHigh = qualities.at(k) - 1;
            }
            low = std::max(low, fits + 1);
            high = nextHigh;
        }
        return fits;
    }

private:
    QHash<int, qint64> knownEstimates() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_bytes;
    }

    FrameCache m_cache;
    Animation m_animation;
    OutputOptions m_options;
    const std::atomic<bool>* m_cancelled;
    mutable QMutex m_mutex;
    QHash<int, qint64> m_bytes;
};

// The quality scale of an encoder that has one; the ImageMagick encoder has its own and none.
bool hasQualityScale(const OutputOptions& options)
{
    return !options.usesImageMagick();
}

// Loop length in frames at `fps`, for an animation made at `animation.fps`.
int frameCountAt(const Animation& animation, int fps)
{
    if (animation.fps <= 0)
        return animation.frameCount;
    return std::max(1, int(std::lround(double(animation.frameCount) * fps / animation.fps)));
}

// The smallest frame edge a suggestion goes down to: the form's smallest Size.
constexpr int kSmallestSuggestedEdge = 64;

struct Suggestion
{
    int value = 0; // fps or frame edge; 0 when none fits
    qint64 bytes = 0;
};

// The largest value in [low, high] whose resampled animation fits at the lowest quality.
std::optional<Suggestion> largestFitting(int low, int high, qint64 maxBytes, double ratio,
                                         const std::function<Animation(int)>& variant,
                                         const OutputOptions& options,
                                         const std::atomic<bool>* cancelled, QString* error)
{
    Suggestion best;
    OutputOptions lowest = options;
    lowest.quality = kMinQuality;
    while (low <= high) {
        const int mid = low + (high - low + 1) / 2;
        qint64 bytes = 0;
        if (!estimateFileSizeQuickly(variant(mid), lowest, &bytes, error, cancelled))
            return std::nullopt;
        const qint64 scaled = qint64(double(bytes) * ratio + 0.5);
        if (scaled <= maxBytes) {
            best = {mid, scaled};
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return best;
}

// What to say when not even the lowest quality fits: the frame rate and the frame edge at which
// the file would, each found on its own with the other value kept.
QString tooLargeText(const Animation& animation, const OutputOptions& options, qint64 maxBytes,
                     qint64 lowestBytes, double ratio, bool measured,
                     const std::atomic<bool>* cancelled)
{
    const QString limit = formatByteSize(maxBytes);
    QString text = hasQualityScale(options)
        ? QStringLiteral("The file would be %1%2 even at the lowest quality, over the %3 limit.")
              .arg(measured ? QString() : QStringLiteral("about "), formatByteSize(lowestBytes), limit)
        : QStringLiteral("ImageMagick's GIF would be %1%2, over the %3 limit (ImageMagick has no "
                         "quality to lower; the built-in encoder has).")
              .arg(measured ? QString() : QStringLiteral("about "), formatByteSize(lowestBytes), limit);

    QString ignored;
    if (!hasQualityScale(options)) {
        // ImageMagick's own estimate of every variant tried would run ImageMagick a dozen times:
        // the quick figure stands in, scaled to ImageMagick's size of this animation.
        qint64 quick = 0;
        if (!estimateFileSizeQuickly(animation, options, &quick, &ignored, cancelled) || quick <= 0)
            return text;
        ratio = double(lowestBytes) / double(quick);
    }
    const auto byFps = animation.fps > 1
        ? largestFitting(1, animation.fps - 1, maxBytes, ratio,
                         [&](int fps) { return resampledAnimation(animation, fps, animation.frameSize); },
                         options, cancelled, &ignored)
        : std::optional<Suggestion>(Suggestion{});
    const auto byEdge = animation.frameSize > kSmallestSuggestedEdge
        ? largestFitting(kSmallestSuggestedEdge, animation.frameSize - 1, maxBytes, ratio,
                         [&](int edge) { return resampledAnimation(animation, animation.fps, edge); },
                         options, cancelled, &ignored)
        : std::optional<Suggestion>(Suggestion{});
    if (!byFps || !byEdge)
        return text; // cancelled, or a frame could not be drawn: the plain reason stands
    QStringList ways;
    if (byFps->value > 0)
        ways << QStringLiteral("at %1 fps (about %2)").arg(byFps->value).arg(formatByteSize(byFps->bytes));
    if (byEdge->value > 0)
        ways << QStringLiteral("at %1 \u00d7 %1 pixels (about %2)")
                    .arg(byEdge->value)
                    .arg(formatByteSize(byEdge->bytes));
    if (ways.isEmpty())
        text += QStringLiteral(" Not even 1 fps or %1 \u00d7 %1 pixels would fit: try a shorter loop "
                               "or a larger limit.")
                    .arg(std::min(kSmallestSuggestedEdge, animation.frameSize));
    else
        text += QStringLiteral(" It would fit %1%2.")
                    .arg(ways.join(QStringLiteral(" or ")),
                         hasQualityScale(options) ? QStringLiteral(", at the lowest quality") : QString());
    return text;
}

} // namespace

Animation resampledAnimation(const Animation& animation, int fps, int frameSize)
{
    Animation resampled;
    resampled.fps = fps;
    resampled.frameSize = frameSize;
    resampled.frameCount = frameCountAt(animation, fps);
    const int sourceCount = animation.frameCount;
    const int count = resampled.frameCount;
    const FrameFunction source = animation.frame;
    const bool scaled = frameSize != animation.frameSize;
    // The frame of the original loop nearest in time to frame `index` of the new one.
    const auto nearestOf = [sourceCount, count](int index) {
        return int(std::lround(double(index) * sourceCount / count)) % std::max(sourceCount, 1);
    };
    // Frames that show one picture still do, so a rest is still written as one frame.
    if (animation.samePicture.size() == sourceCount) {
        QHash<int, int> firstShowing;
        for (int k = 0; k < count; ++k) {
            const int picture = animation.samePicture.at(nearestOf(k));
            resampled.samePicture.append(firstShowing.value(picture, k));
            firstShowing.insert(picture, resampled.samePicture.last());
        }
    }
    resampled.frame = [source, nearestOf, frameSize, scaled](int index) {
        const int nearest = nearestOf(index);
        QImage frame = source(nearest);
        if (!scaled || frame.isNull())
            return frame;
        return frame.scaled(frameSize, frameSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    return resampled;
}

bool fitQualityToLimit(const Animation& animation, const OutputOptions& options, qint64 maxBytes,
                       QualityFit* fit, QString* error, const std::atomic<bool>* cancelled)
{
    QualityEstimates estimates(animation, options, cancelled);
    if (!hasQualityScale(options)) {
        const std::optional<qint64> bytes = estimates.at(options.quality, error);
        if (!bytes)
            return false;
        *fit = {*bytes <= maxBytes ? options.quality : -1, *bytes};
        return true;
    }
    const std::optional<int> quality = estimates.highestFitting(kMinQuality, kMaxQuality, maxBytes, 1.0, error);
    if (!quality)
        return false;
    const std::optional<qint64> bytes = estimates.at(std::max(*quality, kMinQuality), error);
    if (!bytes)
        return false;
    *fit = {*quality, *bytes};
    return true;
}

bool writeAnimationWithin(const Animation& animation, const OutputOptions& options,
                          const QString& outputPath, QString* error, RunControl* control)
{
    const qint64 maxBytes = options.maxBytes;
    std::atomic<bool> neverCancelled{false};
    // The estimates look at the run's cancel through a flag of their own, kept in step here.
    const auto cancelFlag = [control, &neverCancelled]() -> const std::atomic<bool>* {
        return control ? control->cancelledFlag() : &neverCancelled;
    };
    const auto cancelledText = [error] { return failWith(error, QString::fromLatin1(cancelledRunText())); };

    QualityEstimates estimates(animation, options, cancelFlag());
    QString reason;
    const auto estimateFailed = [&] {
        if (control && control->isCancelled())
            return cancelledText();
        return failWith(error, reason);
    };

    if (!hasQualityScale(options)) {
        // One try: ImageMagick's GIF is what it is. Refused before any frame is drawn when the
        // estimate is clearly over; the file itself is checked before it replaces anything.
        const std::optional<qint64> bytes = estimates.at(options.quality, &reason);
        if (!bytes)
            return estimateFailed();
        if (double(*bytes) > 1.1 * double(maxBytes))
            return failWith(error, tooLargeText(animation, options, maxBytes, *bytes, 1.0, false, cancelFlag()));
        qint64 written = 0;
        if (writeAnimatedGif(options.workspaceTemplate, animation, options.magick, outputPath,
                             &reason, control, options.loopCount, maxBytes, &written,
                             options.keepExisting))
            return true;
        if (written > maxBytes)
            return failWith(error, tooLargeText(animation, options, maxBytes, written,
                                                double(written) / double(std::max<qint64>(*bytes, 1)),
                                                true, cancelFlag()));
        return failWith(error, reason);
    }

    // First guess: the highest quality whose estimate fits with a little room, since the
    // estimate can be off by a few per cent either way.
    constexpr double kMargin = 0.985;
    std::optional<int> guess = estimates.highestFitting(kMinQuality, kMaxQuality,
                                                        qint64(maxBytes * kMargin), 1.0, &reason);
    if (!guess)
        return estimateFailed();
    if (*guess < kMinQuality) {
        // Even the lowest quality's estimate is over (by more than the margin): try it for real
        // only when it is close enough that the estimate may be wrong.
        const std::optional<qint64> lowest = estimates.at(kMinQuality, &reason);
        if (!lowest)
            return estimateFailed();
        if (double(*lowest) > 1.1 * double(maxBytes))
            return failWith(error, tooLargeText(animation, options, maxBytes, *lowest, 1.0, false,
                                                cancelFlag()));
        guess = kMinQuality;
    }

    // Real files, each in a temporary file of its own: the best that fits so far stays open
    // until a better one is found or the search ends.
    std::unique_ptr<OutputFile> best;
    int bestQuality = -1;
    int lowestOver = kMaxQuality + 1; // the lowest quality known to make too large a file
    qint64 lastBytes = 0;
    double ratio = 1.0;
    const auto attempt = [&](int quality) {
        auto file = std::make_unique<OutputFile>(outputPath);
        file->setKeepExisting(options.keepExisting);
        if (!file->open(error))
            return false;
        OutputOptions tried = options;
        tried.quality = quality;
        if (control)
            control->restartFrames();
        if (!encodeAnimationInto(animation, tried, *file, error, control))
            return false;
        lastBytes = file->size();
        const std::optional<qint64> estimated = estimates.at(quality, &reason);
        if (!estimated)
            return estimateFailed();
        ratio = double(lastBytes) / double(std::max<qint64>(*estimated, 1));
        if (lastBytes <= maxBytes) {
            best = std::move(file);
            bestQuality = quality;
        } else {
            lowestOver = quality;
        }
        return true;
    };

    int quality = *guess;
    for (int tries = 0; tries < 4; ++tries) {
        if (!attempt(quality))
            return false;
        // Where the estimate, corrected by what the real file showed, says the highest fitting
        // quality is, among those not tried yet: above the one that fits, below the one over.
        const std::optional<int> next = estimates.highestFitting(bestQuality + 1, lowestOver - 1,
                                                                 maxBytes, ratio, &reason);
        if (!next)
            return estimateFailed();
        if (*next > bestQuality)
            quality = *next;
        else if (!best && lowestOver > kMinQuality)
            quality = kMinQuality; // nothing fits yet: the lowest quality is the last hope
        else
            break;
    }
    if (!best && lowestOver > kMinQuality && !attempt(kMinQuality))
        return false;
    if (!best)
        return failWith(error, tooLargeText(animation, options, maxBytes, lastBytes, ratio,
                                            lowestOver == kMinQuality, cancelFlag()));
    if (control)
        control->setChosenQuality(bestQuality);
    return best->commit(error);
}
