#pragma once

#include <QString>

#include <atomic>

#include "output/animation.h"

// How large the file of `animation` will be when written as `options` say, worked out by encoding
// a spread of sample frames with the format's own encoder and scaling their bytes to the whole
// frame count. The ImageMagick encoder is measured with ImageMagick itself
// (estimateAnimatedGifSize, the one found on PATH when `options.magick` is empty); only where there
// is none, by the built-in GIF encoder at a fixed quality and the ratio between their sizes. Meant
// to run off the window's thread: `cancelled`, when set, stops it early (false, no message).
// False with the reason when a frame cannot be drawn or encoded.
bool estimateFileSize(const Animation& animation, const OutputOptions& options, qint64* bytes,
                      QString* error, const std::atomic<bool>* cancelled = nullptr);

// The same without running ImageMagick: for the ImageMagick encoder the built-in encoder's size
// at kImageMagickEstimateQuality times kImageMagickSizeRatio (quick, but 10 to 40 % off, so meant
// to be scaled by how far it is from ImageMagick's own figure on a like animation); for the other
// encoders what estimateFileSize gives.
bool estimateFileSizeQuickly(const Animation& animation, const OutputOptions& options, qint64* bytes,
                             QString* error, const std::atomic<bool>* cancelled = nullptr);

// Frames sampled for an estimate: all of them up to this many, else this many or more in long
// loops (sampleFrameCount), spread over the motion's phases.
constexpr int kEstimateSampleFrames = 12;

// ImageMagick's GIF of the same frames is about this much larger than the built-in encoder's at
// kImageMagickEstimateQuality, which is how its size is estimated where ImageMagick cannot be run;
// ImageMagick ignores the form's quality. At 30 the built-in encoder, like ImageMagick, gives up colours a picture does not
// need, where the built-in default keeps them all (0.4 to 1.1 x ImageMagick's size): the estimate
// is then within 10 to 20 % on photos, logos, text, glow and grey photos, but 31 to 43 % off on
// radial alpha, a map globe and a 3-turn yaw, whose sizes follow ImageMagick's less closely.
constexpr int kImageMagickEstimateQuality = 30;
constexpr double kImageMagickSizeRatio = 1.3;

// A byte count as people read it: "812 bytes", "612 kB", "1.4 MB", "23 MB" (powers of 1000).
QString formatByteSize(qint64 bytes);

// The line a finished run reports: "Saved logo_anim.webp: 54 frames, 256 × 256, 612 kB", and
// with the quality a size limit chose (0 or more) " at quality 62" after it.
QString savedFileText(const QString& fileName, int frames, int frameSize, qint64 bytes,
                      int chosenQuality = -1);
