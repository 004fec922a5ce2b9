#include "output/timeline.h"

#include <algorithm>

namespace {

// round(k * unitsPerSecond / rate) in whole numbers, halves rounded up: where frame k starts.
QList<int> delaysIn(qint64 unitsPerSecond, int fps, int frameCount)
{
    const qint64 rate = std::max(fps, 1);
    const auto endOfFrame = [rate, unitsPerSecond](qint64 k) {
        return (2 * unitsPerSecond * k + rate) / (2 * rate);
    };
    QList<int> delays;
    delays.reserve(std::max(frameCount, 0));
    for (int i = 0; i < frameCount; ++i)
        delays.append(int(endOfFrame(i + 1) - endOfFrame(i)));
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
