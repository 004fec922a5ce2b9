#include "output/gifwriter.h"

#include <QDir>
#include <QTemporaryDir>

#include "output/errortext.h"
#include "output/imagemagick.h"
#include "output/outputfile.h"

bool writeAnimatedGif(const QString& workspaceTemplate, int frameCount, const FrameFunction& frame,
                      const QString& magick, int fps, const QString& outputPath, QString* error)
{
    // An output that could never be saved is reported before the first frame is drawn, not
    // after a long run.
    if (!checkOutputTarget(outputPath, error))
        return false;
    // A bare template puts the workspace in the current working directory; it is removed with
    // everything in it when this function returns, whichever way.
    QTemporaryDir workspace(workspaceTemplate);
    if (!workspace.isValid())
        return failWith(error, QStringLiteral("Could not create temp directory."));
    const QString framesDir = QDir(workspace.path()).filePath(QStringLiteral("frames"));
    if (!renderFrameSequence(frameCount, frame, framesDir, error))
        return false;
    // ImageMagick reads meaning into ":" and "%" in the input pattern too, so it is given the
    // frames relative to the working directory it shares with us: only the template and random
    // letters, never the user's folder names.
    return assembleGif(magick, QDir::current().relativeFilePath(framesDir), fps, outputPath, error);
}
