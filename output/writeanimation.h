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
// The generators' step "locate ImageMagick", taken only when the ImageMagick encoder is chosen:
// fills in the executable found and the run workspace's template ("gif_combo_XXXXXX", ...), or
// fails with the generator's own message when ImageMagick is not there. The built-in encoders
// need neither, so for them it does nothing.
bool locateEncoder(OutputOptions* options, const QString& workspaceTemplate,
                   const QString& notFoundMessage, QString* error);

// With `options.maxBytes` set, the run is writeAnimationWithin's (sizelimit.h). Every run first
// clears what runs killed outright left behind (clearLeftoversOfEndedRuns).
bool writeAnimation(const Animation& animation, const OutputOptions& options,
                    const QString& outputPath, QString* error, RunControl* control = nullptr);

// Removes what runs of this user that have since ended (killed before they could clean up) left:
// their private temporary files (clearStalePrivateTemporaries) and their ImageMagick workspaces in
// the working folder and, a size estimate's, in the private folder (clearStaleWorkspaces). Nothing of a run still going is touched. Hidden
// temporary files beside an output are cleared when the next run writes to that folder.
void clearLeftoversOfEndedRuns();

class OutputFile;

// The built-in encoders' part of writeAnimation: draws and encodes every frame of `animation`
// into `file` (open, not yet committed) and reads the result back; the caller commits it.
bool encodeAnimationInto(const Animation& animation, const OutputOptions& options,
                         OutputFile& file, QString* error, RunControl* control);
