#pragma once

#include <QString>
#include <QList>
#include <QStringList>

#include <atomic>

#include "output/timeline.h"

// Full path of "magick", else "convert", found on PATH; empty when neither is there.
QString findImageMagick();

// The frame files of `framesDir` (frame_<index>.png) in index order: frame_10000.png comes after
// frame_9999.png, which a sort by name would not give.
QStringList frameFilesInOrder(const QString& framesDir);

// The arguments handed to ImageMagick: every frame file of `framesDir` in index order, each with
// its own delay, then the GIF steps (alpha cut at half, frame optimisation with background
// disposal, `loopCount` plays, 0 for ever); `outputTarget` (the name ImageMagick writes to) comes
// last. ImageMagick's -loop counts plays as this program does: it writes one repeat fewer, and no
// loop extension at all for a single play. `delays` (hundredths, one a frame file) replace the
// even timeline at `fps` when given.
QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget,
                                 int loopCount = 0, const QList<int>& delays = {});
// The same over the frame files `files`, named as ImageMagick is to see them, in order.
QStringList imageMagickArguments(const QStringList& files, int fps, const QString& outputTarget,
                                 int loopCount = 0, const QList<int>& delays = {});

class RunControl;

// How one assembly runs besides its arguments.
struct AssemblyOptions
{
    // Folder put in front of ImageMagick's configuration path (the run's own policy), and the
    // folder for its cache files; empty for ImageMagick's own choice.
    QString configurePath;
    QString temporaryPath;
    // When set, the stage is shown there and a cancel ends ImageMagick with "Cancelled.".
    RunControl* control = nullptr;
    // When set, ImageMagick is ended as soon as it is (an estimate's cancel), also with
    // "Cancelled.".
    const std::atomic<bool>* cancelled = nullptr;
    // The folder ImageMagick runs in, `framesDir` being relative to it; empty for ours.
    QString workingDirectory;
    // The animation the frames make; with a frame count of 0 or more, the GIF ImageMagick wrote
    // must walk to its trailer with that many images on a frameSize x frameSize screen, or the
    // run fails with "ImageMagick wrote a damaged GIF (...)".
    int frameSize = 0;
    int frameCount = -1;
    // The largest GIF that may replace the output (0: no limit); a larger one fails the run and
    // its size goes to `writtenBytes`, when set.
    qint64 maxBytes = 0;
    qint64* writtenBytes = nullptr;
    // Plays of the GIF, 0 for ever.
    int loopCount = 0;
    // A file already at the output is kept, not replaced (OutputFile::setKeepExisting).
    bool keepExisting = false;
    // Each frame's delay in hundredths when the frames do not follow each other evenly at the
    // rate; empty for the even timeline.
    QList<int> delays;
};

// Runs ImageMagick over the frame files of `framesDir` and writes a looping GIF to exactly
// `outputPath`. The GIF is collected in a temporary file (see OutputFile) that takes the place of
// `outputPath` only when the run succeeded, so a failed or cancelled run leaves whatever was there
// before untouched. A new file gets 0666 less the umask; a replaced one keeps its owner, group,
// permissions and hard links; a symbolic link is followed. An output that is not a regular file,
// or that the user may not write, is refused before ImageMagick starts.
bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error, const AssemblyOptions& options = {});

class OutputFile;

// The part of assembleGif between opening `output` and putting it in place: ImageMagick's GIF,
// checked and given its transparent background, is then all that `output` holds. The size limit
// of `options` is not applied.
bool assembleGifInto(const QString& magick, const QString& framesDir, int fps, OutputFile& output,
                     QString* error, const AssemblyOptions& options = {});
