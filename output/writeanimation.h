#pragma once

#include <QString>

#include "output/animation.h"

class RunControl;

// The output half of every generator: writes `animation` to `outputPath` as `options` say.
//
// Before any frame is drawn it checks that `outputPath` can be written (checkOutputTarget). The
// built-in encoders then draw, reduce and compress the frames on every core straight from memory,
// with only a few frames alive at once whatever the frame count, into a temporary file of the
// program's own that takes the output's place only when the whole file is written and checked;
// the ImageMagick encoder goes through frame files in a run workspace (writeAnimatedGif). With
// `control`, progress is shown there and a cancel ends the run with "Cancelled.", leaving any
// earlier file untouched.
bool writeAnimation(const Animation& animation, const OutputOptions& options,
                    const QString& outputPath, QString* error, RunControl* control = nullptr);
