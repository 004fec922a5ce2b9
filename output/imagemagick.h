#pragma once

#include <QString>
#include <QStringList>

// Full path of "magick", else "convert", found on PATH; empty when neither is there.
QString findImageMagick();

// The "-delay" value for a frame rate: 100 / fps in whole hundredths, at least 1.
int gifFrameDelay(int fps);

// The ten arguments handed to ImageMagick; `outputTarget` is the name ImageMagick writes to.
QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget);

// How to name `path` to ImageMagick so that it writes a GIF to exactly that file: the absolute
// path (never taken for an option), behind an explicit "gif:" (a "png:" or "x:" in the name
// stays part of the name) and with every "%" doubled (no "%d" or "%[...]" expansion).
QString imageMagickOutputTarget(const QString& path);

// Runs ImageMagick over framesDir/frame_*.png and writes a looping GIF to exactly `outputPath`.
// ImageMagick writes a temporary file beside it, which replaces `outputPath` in one rename only
// when the run succeeded, so a failed run leaves whatever was there before untouched. A new file
// gets 0666 less the umask, a replaced one keeps its permissions; a symbolic link is followed.
bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error);
