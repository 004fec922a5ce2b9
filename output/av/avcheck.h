#pragma once

#include <QString>

#include "output/animation.h"

// Reads back the APNG, MP4 or WebM in the open file `fd` (the output's temporary file, before it
// replaces anything) with libavformat, as a player opens it: one video stream of the format's
// codec, `width` x `height` pixels, holding `frameCount` frames, the first of which decodes.
// False with what is wrong ("it holds 3 frames, not 54"). The frames are counted from the
// container's packets, so only the first one is decoded whatever the file's length.
bool checkAvFile(int fd, OutputFormat format, int width, int height, int frameCount, QString* error);
