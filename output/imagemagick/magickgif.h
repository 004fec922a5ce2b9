#pragma once

#include "output/animation.h"
#include "output/imagemagick/framesequence.h"

#include <QString>

#include <atomic>

class RunControl;

// The output half of every generator. Before any frame is drawn it checks that `outputPath` can
// be written (checkOutputTarget, with the message writing it would give) and works out the room
// ImageMagick needs and refuses a run this machine cannot hold (planMagickLimits). Then it makes
// the run workspace from `workspaceTemplate` ("gif_combo_XXXXXX", ...) in the current working
// directory ("Could not create temp directory. <folder>: <reason>." when it cannot; see
// RunWorkspace, which also clears what killed runs left there), renders and writes the frames
// into its "frames" folder through the frame pipeline, runs ImageMagick with limits of the run's
// own, and removes the workspace on every return path. With `control`, progress is shown there
// and a cancel ends the run with "Cancelled.", leaving any earlier GIF untouched. The GIF plays
// `loopCount` times (0 for ever). A GIF larger than `maxBytes` (when not 0) replaces nothing and
// fails the run; its size goes to `writtenBytes` when set. With `keepExisting`, a file at the
// output is never replaced (see OutputFile::setKeepExisting).
bool writeAnimatedGif(const QString& workspaceTemplate, const Animation& animation,
                      const QString& magick, const QString& outputPath, QString* error,
                      RunControl* control = nullptr, int loopCount = 0, qint64 maxBytes = 0,
                      qint64* writtenBytes = nullptr, bool keepExisting = false);

// Neighbouring pairs of frames ImageMagick is given for an estimate: this many, or more in long
// loops (sampleFrameCount). A frame's bytes vary a lot with the phase of the motion (an edge-on
// card costs next to nothing), so fewer miss by more than 10 % on loops of 3 turns or flips.
constexpr int kMagickEstimatePairs = 24;
// Repeats of a loop that repeats (so many turns or flips) ImageMagick is given for an estimate.
constexpr int kMagickEstimateRepeats = 3;

// How large ImageMagick's GIF of `animation` will be, measured with ImageMagick itself, run as
// writeAnimatedGif runs it (the same steps and limits, the transparent background fixed the same
// way). A loop whose pictures repeat (repeatPeriod) is given its first kMagickEstimateRepeats
// repeats, the last standing for the ones after it. Else a loop the sample would cover for the
// most part is made whole: the estimate is then the size. A longer one is given frame 0 and 1 as
// they are, and pairs of neighbouring frames spread over the loop's phases (sampleFrameIndices),
// of which the second frame of each is counted, since ImageMagick codes a frame by what changed
// since the one before; the loop's other frames cost what the counted ones cost on average. The frames are drawn with `threads` workers (0: a
// few) into a workspace in the private temporary folder (privateTempFolder), removed on every
// return path. `cancelled`, when set, ends ImageMagick within a tenth of a second and returns
// false without a message.
bool estimateAnimatedGifSize(const Animation& animation, const QString& magick, int loopCount,
                             qint64* bytes, QString* error,
                             const std::atomic<bool>* cancelled = nullptr, int threads = 0);
