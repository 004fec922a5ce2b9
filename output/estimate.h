#pragma once

#include <QString>

#include <atomic>

#include "output/animation.h"

// How large the file of `animation` will be when written as `options` say, worked out by encoding
// a spread of sample frames with the format's own encoder and scaling their bytes to the whole
// frame count (the ImageMagick encoder is estimated by the built-in GIF encoder at a fixed quality
// and the ratio between their sizes). Meant to run off the window's thread: `cancelled`, when set, stops
// it early (false, no message). False with the reason when a frame cannot be drawn or encoded.
bool estimateFileSize(const Animation& animation, const OutputOptions& options, qint64* bytes,
                      QString* error, const std::atomic<bool>* cancelled = nullptr);

// Frames sampled for an estimate: all of them up to this many, else this many spread evenly.
constexpr int kEstimateSampleFrames = 12;

// ImageMagick's GIF of the same frames is this much larger than the built-in encoder's at
// kImageMagickEstimateQuality (1.13 to 1.29 on the benchmark sets, so the estimate is within 7 %
// on all of them), which is how its size is estimated; ImageMagick ignores the form's quality.
constexpr int kImageMagickEstimateQuality = kDefaultQuality;
constexpr double kImageMagickSizeRatio = 1.2;

// A byte count as people read it: "812 bytes", "612 kB", "1.4 MB", "23 MB" (powers of 1000).
QString formatByteSize(qint64 bytes);

// The line a finished run reports: "Saved logo_anim.webp: 54 frames, 256 × 256, 612 kB", and
// with the quality a size limit chose (0 or more) " at quality 62" after it.
QString savedFileText(const QString& fileName, int frames, int frameSize, qint64 bytes,
                      int chosenQuality = -1);
