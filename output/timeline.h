#pragma once

#include <QList>

// GIF players show a frame delay below two hundredths of a second as ten, so no GIF is made
// faster than 50 frames per second: a faster rate is made at this one, with the same motion and
// loop length.
constexpr int kMaxGifFrameRate = 50;

// The rate a GIF of `fps` is made at: fps, at most kMaxGifFrameRate (and at least 1).
int gifFrameRate(int fps);

// The delays (hundredths of a second) of `frameCount` frames at `fps`: frame i lasts from
// round(i * 100 / r) to round((i + 1) * 100 / r), r = gifFrameRate(fps), so the delays differ by at
// most one hundredth, none is below two, and the whole loop lasts its length to within one
// hundredth (18 fps: 6, 5, 6, 5, 6, 6, ... for 5.56 on average).
QList<int> gifFrameDelays(int fps, int frameCount);

// The same timeline in milliseconds, for formats that keep them (WebP): frame i lasts from
// round(i * 1000 / r) to round((i + 1) * 1000 / r), r = fps (at least 1, with no cap of its own:
// the rate the animation was made at), so the loop lasts its length to the millisecond.
QList<int> frameDelaysMs(int fps, int frameCount);

// Where the frames of a loop start, when that is not one frame after another at the rate: frame i
// starts at starts[i] / timeBase seconds and the loop ends at starts.last() (one more entry than
// frames). Empty means the even timeline of gifFrameDelays.
struct LoopTimeline
{
    qint64 timeBase = 0;
    QList<qint64> starts;

    bool isEven() const { return starts.isEmpty(); }
};

// `frameCount` frames spread evenly over a loop as long as `loopFrames` frames at `fps` (fewer
// pictures than the loop has frames at its rate, each a little longer). With loopFrames ==
// frameCount it gives exactly the even timeline's delays.
LoopTimeline spreadTimeline(int fps, int frameCount, int loopFrames);

// The timeline of `frameCount` frames at `fps` when `timeline` is even, otherwise `timeline`.
LoopTimeline explicitTimeline(const LoopTimeline& timeline, int fps, int frameCount);

// Each frame's delay in units of 1 / unitsPerSecond seconds (100 for GIF, 1000 for WebP):
// round(end * units) - round(start * units), halves up, so the delays add up to the loop's length
// rounded once. For an even timeline the same as gifFrameDelays / frameDelaysMs.
QList<int> timelineDelays(const LoopTimeline& timeline, int fps, int frameCount, int unitsPerSecond);
