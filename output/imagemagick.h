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
// A failed run leaves whatever was at `outputPath` before untouched.
bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error);
