#pragma once

#include <memory>

class FrameEncoder;

// The built-in GIF encoder: one palette for the whole animation, chosen from a spread of sampled
// frames, every frame remapped to it with dithering and LZW-compressed on the run's workers.
std::unique_ptr<FrameEncoder> makeGifEncoder();
