/*
 * Maps each output format to its file endings, names and abilities, and shortens an animation by
 * folding neighbouring frames that show one picture. The format functions are plain lookups that
 * build on formatSuffix() and formatLabel(). mergeRepeatedFrames() returns a new Animation whose
 * timeline, picture mapping and frame function are all renumbered together, so the three must stay
 * in step.
 */
#include "output/animation.h"

bool formatFromPath(const QString& path, OutputFormat* format)
{
    for (const OutputFormat candidate : kOutputFormats) {
        // The suffix of APNG is "png", so ".apng" needs a test of its own.
        if (path.endsWith(QLatin1Char('.') + formatSuffix(candidate), Qt::CaseInsensitive)
            || (candidate == OutputFormat::Apng
                && path.endsWith(QLatin1String(".apng"), Qt::CaseInsensitive))) {
            if (format)
                *format = candidate;
            return true;
        }
    }
    return false;
}

QString formatSuffix(OutputFormat format)
{
    // Without a default case the compiler can warn when a new format is missing here; GIF leaves
    // the switch for the final return.
    switch (format) {
    case OutputFormat::WebP:
        return QStringLiteral("webp");
    case OutputFormat::Apng:
        return QStringLiteral("png");
    case OutputFormat::Mp4:
        return QStringLiteral("mp4");
    case OutputFormat::WebM:
        return QStringLiteral("webm");
    case OutputFormat::Gif:
        break;
    }
    return QStringLiteral("gif");
}

QString formatWord(OutputFormat format)
{
    return format == OutputFormat::Apng ? QStringLiteral("apng") : formatSuffix(format);
}

const char* formatLabel(OutputFormat format)
{
    switch (format) {
    case OutputFormat::WebP:
        return "WebP";
    case OutputFormat::Apng:
        return "APNG";
    case OutputFormat::Mp4:
        return "MP4";
    case OutputFormat::WebM:
        return "WebM";
    case OutputFormat::Gif:
        break;
    }
    return "GIF";
}

int storedFrameSize(OutputFormat format, int frameSize)
{
    // An edge of 101 becomes 102 / 2 * 2 = 102, while 100 becomes 101 / 2 * 2 = 100.
    return format == OutputFormat::Mp4 ? (frameSize + 1) / 2 * 2 : frameSize;
}

QString formatName(OutputFormat format)
{
    return QString::fromLatin1(formatLabel(format));
}

bool formatHasLoopCount(OutputFormat format)
{
    return format != OutputFormat::Mp4 && format != OutputFormat::WebM;
}

bool formatHasAlpha(OutputFormat format)
{
    return format != OutputFormat::Mp4;
}

QList<int> animationDelays(const Animation& animation, int unitsPerSecond)
{
    return timelineDelays(animation.timeline, animation.fps, animation.frameCount, unitsPerSecond);
}

Animation mergeRepeatedFrames(const Animation& animation)
{
    const QList<int>& same = animation.samePicture;
    // An empty mapping, or one of the wrong length, says nothing usable about repeats, so nothing
    // is merged.
    if (same.size() != animation.frameCount)
        return animation;
    // A frame starts a new run unless it shows the picture of the frame before it.
    const auto pictureOf = [&same](int i) { return same.at(i) >= 0 && same.at(i) <= i ? same.at(i) : i; };
    QList<int> firsts;
    // For samePicture {0, 0, 2, 0} the runs start at frames 0, 2 and 3: frame 3 shows picture 0
    // again, but not right after it.
    for (int i = 0; i < animation.frameCount; ++i)
        if (i == 0 || pictureOf(i) != pictureOf(i - 1))
            firsts.append(i);
    if (firsts.size() == animation.frameCount)
        return animation;

    const LoopTimeline whole = explicitTimeline(animation.timeline, animation.fps, animation.frameCount);
    Animation merged;
    merged.frameSize = animation.frameSize;
    merged.frameCount = int(firsts.size());
    merged.fps = animation.fps;
    merged.background = animation.background;
    merged.timeline.timeBase = whole.timeBase;
    QList<int> pictures;
    for (const int first : firsts) {
        merged.timeline.starts.append(whole.starts.value(first));
        pictures.append(pictureOf(first));
    }
    // The entry past the last frame is the end of the loop; it gives the last merged frame its
    // length.
    merged.timeline.starts.append(whole.starts.value(animation.frameCount));
    // Pictures repeated further apart (the way back of a boomerang) keep their mapping.
    QList<int> writtenAt(animation.frameCount, -1);
    // The mapping must now use merged indices. In the example above, pictures {0, 2, 0} give {0,
    // 1, 0}, as picture 0 was first written as merged frame 0.
    for (int k = 0; k < merged.frameCount; ++k) {
        const int picture = pictures.at(k);
        if (writtenAt.at(picture) < 0)
            writtenAt[picture] = k;
        merged.samePicture.append(writtenAt.at(picture));
    }
    const FrameFunction frame = animation.frame;
    // Both captures are copies, so the function does not depend on `animation` staying alive, and
    // its calls only read the list.
    merged.frame = [frame, pictures](int index) { return frame(pictures.value(index)); };
    return merged;
}
