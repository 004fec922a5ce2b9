#pragma once

#include <memory>

#include "output/animation.h"

class FrameEncoder;

// The formats written through FFmpeg's libraries, each with the field's own codec:
// - APNG (FFmpeg's APNG encoder and muxer): 8-bit alpha; lossless RGBA at quality 100, below it
//   one libimagequant palette with alpha shared by every frame; the loop's timeline in
//   milliseconds and the loop count as plays.
// - MP4: H.264 (libx264), yuv420p, BT.709, an even frame size (an odd edge gets one more row or
//   column of its edge pixels, never loses one), the index in front ("faststart"); no alpha, so
//   a transparent background is refused before any frame is drawn.
// - WebM: VP9 (libvpx), with alpha (yuva420p) on a transparent background, without it on an
//   opaque one.
// The video formats have no loop count. Frames are drawn and converted on the run's workers in
// parallel and coded in order; the codec's own threads do the rest of the work.
std::unique_ptr<FrameEncoder> makeAvEncoder(OutputFormat format);
