#pragma once

#include <QList>

#include "output/animation.h"

// GIF players show a frame delay below two hundredths of a second as ten, so no GIF is made
// faster than 50 frames per second: a faster rate is made at this one, with the same motion and
// loop length.
constexpr int kMaxGifFrameRate = 50;

// The rate a GIF of `fps` is made at: fps, at most kMaxGifFrameRate (and at least 1).
int gifFrameRate(int fps);

// The rate an animation in `format` is made at: a GIF's at most kMaxGifFrameRate; a format that
// keeps its delays in milliseconds (WebP) plays every rate the form offers, so it takes `fps` as
// asked (at least 1).
int frameRateFor(OutputFormat format, int fps);

// The delays (hundredths of a second) of `frameCount` frames at `fps`: frame i lasts from
// round(i * 100 / r) to round((i + 1) * 100 / r), r = gifFrameRate(fps), so the delays differ by at
// most one hundredth, none is below two, and the whole loop lasts its length to within one
// hundredth (18 fps: 6, 5, 6, 5, 6, 6, ... for 5.56 on average).
QList<int> gifFrameDelays(int fps, int frameCount);

// The same timeline in milliseconds, for formats that keep them (WebP): frame i lasts from
// round(i * 1000 / r) to round((i + 1) * 1000 / r), r = fps (at least 1, with no cap of its own:
// the rate the animation was made at), so the loop lasts its length to the millisecond.
QList<int> frameDelaysMs(int fps, int frameCount);
