#pragma once

#include <QImage>
#include <QList>

#include <functional>

// How many frames of a loop of `frameCount` to look at when a choice is made from a sample of
// them (a palette, a size estimate): `base`, or an eighth of a long loop, at most four times
// `base`, never more than the loop holds.
int sampleFrameCount(int frameCount, int base);

// `count` distinct frame indices of [0, frameCount), in increasing order, at the golden-ratio
// sequence's points: every motion the program makes is periodic in the loop (so many turns,
// flips or swings), and evenly spaced samples of a loop of 3 flips land on 2 phases only; the
// golden-ratio points are spread over every period's phases whatever the period. All of them
// when count >= frameCount.
QList<int> sampleFrameIndices(int frameCount, int count);

// The fewest frames p after which the pictures of a loop of `frameCount` repeat: frame i + p shows
// frame i's picture (no byte more than 2 apart) at three frames spread over p. Only whole divisors of the
// loop up to `longest` are tried (a loop of so many turns, flips or globe turns repeats after each
// one); 0 when none repeats. One of each of p neighbouring frames then stands for the whole loop,
// in the phases and the colours alike. `frame` draws a frame, from several threads at once; `threads`
// workers draw the few it looks at.
int repeatPeriod(int frameCount, int longest, const std::function<QImage(int)>& frame, int threads,
                 const std::function<bool()>& stopped = {});

// How many frames of [first, frameCount) show the phase of frame `index` in a loop repeating
// every `period` frames.
int framesInPhase(int index, int period, int first, int frameCount);
