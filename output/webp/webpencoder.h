#pragma once

#include <memory>

class FrameEncoder;

// The animated WebP encoder (libwebp): full 8-bit alpha, the loop's exact timeline in
// milliseconds, the loop count of the run.
std::unique_ptr<FrameEncoder> makeWebpEncoder();
