/*
 * Turns a frame rate, or a list of explicit start times, into whole-number frame delays. Every
 * boundary between frames is rounded by itself and a delay is the difference of two rounded
 * boundaries, so rounding errors do not pile up over a loop. Even and explicit timelines share
 * this rounding.
 */
#include "output/timeline.h"

#include "output/animation.h"

#include <algorithm>

namespace {

// round(start * unitsPerSecond / timeBase) in whole numbers, halves rounded up.
qint64 roundedAt(qint64 start, qint64 unitsPerSecond, qint64 timeBase)
{
    // Doubling both terms adds the half without fractions: start 1, 100 units and base 18 give
    // (200 + 18) / 36 = 6. Needs a start of at least 0 and a positive base, as the division
    // truncates.
    return (2 * unitsPerSecond * start + timeBase) / (2 * timeBase);
}

QList<int> delaysIn(qint64 unitsPerSecond, int fps, int frameCount)
{
    const qint64 rate = std::max(fps, 1);
    QList<int> delays;
    delays.reserve(std::max(frameCount, 0));
    for (int i = 0; i < frameCount; ++i)
        delays.append(int(roundedAt(i + 1, unitsPerSecond, rate) - roundedAt(i, unitsPerSecond, rate)));
    return delays;
}

} // namespace

int gifFrameRate(int fps)
{
    return std::clamp(fps, 1, kMaxGifFrameRate);
}

int frameRateFor(OutputFormat format, int fps)
{
    return format == OutputFormat::Gif ? gifFrameRate(fps) : std::max(fps, 1);
}

QList<int> gifFrameDelays(int fps, int frameCount)
{
    return delaysIn(100, gifFrameRate(fps), frameCount);
}

QList<int> frameDelaysMs(int fps, int frameCount)
{
    return delaysIn(1000, fps, frameCount);
}

LoopTimeline spreadTimeline(int fps, int frameCount, int loopFrames)
{
    // Frame i starts at i * loopFrames / (frameCount * rate) seconds.
    LoopTimeline timeline;
    const int count = std::max(frameCount, 1);
    // This base keeps all starts whole: 4 pictures over 6 frames at 10 fps give base 40 and starts
    // 0 to 24, ending at 0.6 s.
    timeline.timeBase = qint64(std::max(fps, 1)) * count;
    timeline.starts.reserve(count + 1);
    for (int i = 0; i <= count; ++i)
        timeline.starts.append(qint64(i) * loopFrames);
    return timeline;
}

LoopTimeline explicitTimeline(const LoopTimeline& timeline, int fps, int frameCount)
{
    if (!timeline.isEven())
        return timeline;
    LoopTimeline even;
    even.timeBase = std::max(fps, 1);
    even.starts.reserve(std::max(frameCount, 0) + 1);
    for (int i = 0; i <= std::max(frameCount, 0); ++i)
        even.starts.append(i);
    return even;
}

QList<int> timelineDelays(const LoopTimeline& timeline, int fps, int frameCount, int unitsPerSecond)
{
    if (timeline.isEven() || timeline.timeBase <= 0)
        return delaysIn(unitsPerSecond, fps, frameCount);
    QList<int> delays;
    delays.reserve(std::max(frameCount, 0));
    // Stops at the shorter of the two, so too few starts give fewer delays.
    for (int i = 0; i < frameCount && i + 1 < timeline.starts.size(); ++i)
        delays.append(int(roundedAt(timeline.starts.at(i + 1), unitsPerSecond, timeline.timeBase)
                          - roundedAt(timeline.starts.at(i), unitsPerSecond, timeline.timeBase)));
    return delays;
}
