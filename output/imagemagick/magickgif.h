#pragma once

#include "output/animation.h"
#include "output/imagemagick/framesequence.h"

#include <QString>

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
