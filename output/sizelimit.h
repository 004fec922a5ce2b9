#pragma once

#include <QString>

#include <atomic>

#include "output/animation.h"

class OutputFile;
class RunControl;

// A file size limit as people write it: "256k", "256 kB", "10M", "1.5 MB", "2G", a plain byte
// count ("262144"), or in powers of 1024 ("256KiB", "10 MiB"). k, M and G are powers of 1000, as
// the sizes the program reports are, so a file that fits "256k" also fits 256 KiB. False for
// anything else and for a limit below one byte.
bool parseByteLimit(const QString& text, qint64* bytes);

// What the search for the highest quality under a limit found.
struct QualityFit
{
    int quality = -1; // the highest quality whose file fits; -1 when not even the lowest does
    qint64 bytes = 0; // its estimated (or, after a run, its real) size
};

// The highest quality whose estimated file (estimateFileSize) fits in `maxBytes`, by bisection
// over the quality scale (a larger quality never makes a smaller file). Meant for the window's
// live estimate; `cancelled` stops it (false, no message).
bool fitQualityToLimit(const Animation& animation, const OutputOptions& options, qint64 maxBytes,
                       QualityFit* fit, QString* error,
                       const std::atomic<bool>* cancelled = nullptr);

// `animation` as it would be made at `fps` and a frame edge of `frameSize`: the same loop length
// and motion, each frame the one of the original nearest in time, scaled smoothly. Close enough to
// the frames drawn at those values to estimate their size, which is all it is for.
Animation resampledAnimation(const Animation& animation, int fps, int frameSize);

// Writes `animation` at the highest quality whose file fits in `options.maxBytes`, starting from
// the estimate and confirming with the real encoder: each try is a whole file in a temporary file
// of its own, and only one that fits takes the output's place. When not even the lowest quality
// fits, nothing is written and the message says what would: a lower frame rate and a smaller
// frame, each with its estimated size. The quality chosen goes to `control`.
bool writeAnimationWithin(const Animation& animation, const OutputOptions& options,
                          const QString& outputPath, QString* error, RunControl* control);
