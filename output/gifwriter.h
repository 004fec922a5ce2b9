#pragma once

#include "output/framesequence.h"

#include <QString>

// The output half of every generator: checks that `outputPath` can be written (checkOutputTarget,
// same message as when the GIF is written), makes the run workspace from `workspaceTemplate`
// ("gif_combo_XXXXXX", ...) in the current working directory ("Could not create temp
// directory." when it cannot), renders and writes the frames into its "frames" folder through the
// frame pipeline, runs ImageMagick, and removes the workspace on every return path.
bool writeAnimatedGif(const QString& workspaceTemplate, int frameCount, const FrameFunction& frame,
                      const QString& magick, int fps, const QString& outputPath, QString* error);
