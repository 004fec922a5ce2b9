#pragma once

#include <memory>

class FrameEncoder;

// Frames the palette is chosen from, spread evenly over the loop (at most this many are drawn
// before the first frame is written).
constexpr int kGifPaletteSampleFrames = 12;

// The built-in GIF encoder: one palette for the whole animation, chosen from a spread of sampled
// frames, every frame remapped to it with dithering and LZW-compressed on the run's workers.
std::unique_ptr<FrameEncoder> makeGifEncoder();
