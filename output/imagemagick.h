#pragma once

#include <QString>
#include <QStringList>

// Full path of "magick", else "convert", found on PATH; empty when neither is there.
QString findImageMagick();

// The "-delay" value for a frame rate: 100 / fps in whole hundredths, at least 1.
int gifFrameDelay(int fps);

// The ten arguments handed to ImageMagick; `outputTarget` is the name ImageMagick writes to.
QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget);

// Runs ImageMagick over framesDir/frame_*.png and writes a looping GIF to exactly `outputPath`.
// The GIF is collected in a temporary file (see OutputFile) that takes the place of `outputPath`
// only when the run succeeded, so a failed run leaves whatever was there before untouched. A new
// file gets 0666 less the umask; a replaced one keeps its owner, group, permissions and hard
// links; a symbolic link is followed. An output that is not a regular file, or that the user may
// not write, is refused before ImageMagick starts.
bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error);
