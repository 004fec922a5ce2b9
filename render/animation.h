#pragma once

#include "output/animation.h"
#include "output/timeline.h"

class QString;

// The frames of a loop lasting `seconds` at `fps`, the rate the animation is made at (the callers
// give it after frameRateFor: a GIF's 60 fps loop is made at 50 fps with the same length). Fails with
// "Total frames computed < 1." or, past the int range, "Too many frames (FPS × duration).".
bool loopFrameCount(int fps, int seconds, int* frameCount, QString* error);

// The nearest whole number of cycles to `cycles`, halves away from zero, and at least one (with
// the sign kept): a loop that holds whole cycles steps from its last frame to its first exactly as
// from any frame to the next.
double wholeCycles(double cycles);
