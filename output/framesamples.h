#pragma once

#include <QList>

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
