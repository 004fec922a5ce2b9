#pragma once

#include <QString>

#include <memory>

#include "output/animation.h"

class FrameEncoder;

// APNG, MP4 and WebM are written by rotoloop-av.so, a module of the program's own that links
// FFmpeg: it is loaded (once, on the first call that needs it) only when one of those files is
// made, estimated or read back, so a GIF or WebP run never pays for FFmpeg and its codecs.

// Where the module is: beside the programs in the build folder they were built in, and otherwise
// in the lib/rotoloop folder of the install the running program belongs to (../lib/rotoloop from
// its own folder). Both follow from where the program's own file is, never from the current
// folder or the environment; and the module is loaded only when nobody but this user (or root)
// can have put it there or replace it.
QString avModulePath();

// The module's encoder of `format`. When the module cannot be loaded, an encoder that writes
// nothing: its begin() fails, before any frame is drawn, with what is wrong and the module's path
// ("Cannot write the MP4: /usr/lib/rotoloop/rotoloop-av.so is missing.").
std::unique_ptr<FrameEncoder> makeAvModuleEncoder(OutputFormat format);

// The module's check of a finished APNG, MP4 or WebM (av/avcheck.h); false with the reason when
// the module cannot be loaded.
bool checkAvModuleFile(int fd, OutputFormat format, int width, int height, int frameCount,
                       QString* error);
