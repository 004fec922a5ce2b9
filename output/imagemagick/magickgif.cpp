#include "output/imagemagick/magickgif.h"

#include <QDir>
#include <QFile>

#include "base/errortext.h"
#include "output/imagemagick/imagemagick.h"
#include "output/imagemagick/magickresources.h"
#include "output/imagemagick/workspace.h"
#include "output/outputfile.h"
#include "base/runcontrol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(bytes) == bytes.size()
           && file.flush();
}

} // namespace

bool writeAnimatedGif(const QString& workspaceTemplate, const Animation& animation,
                      const QString& magick, const QString& outputPath, QString* error,
                      RunControl* control, int loopCount, qint64 maxBytes,
                      qint64* writtenBytes, bool keepExisting)
{
    // An output that could never be saved is reported before the first frame is drawn, not
    // after a long run.
    if (!checkOutputTarget(outputPath, error))
        return false;
    if (control) {
        control->setFrameTotal(animation.frameCount);
        control->setStage(RunControl::Stage::DrawingFrames);
    }
    MagickLimits limits;
    if (!planMagickLimits(animation.frameCount, animation.frameSize,
                          readMachineRoom(QDir::currentPath()), &limits, error))
        return false;

    // A bare template puts the workspace in the current working directory; it is removed with
    // everything in it when this function returns, whichever way.
    RunWorkspace workspace(workspaceTemplate);
    if (!workspace.isValid())
        return failWith(error, workspace.errorText());
    const QDir dir(workspace.path());
    const QString framesDir = dir.filePath(QStringLiteral("frames"));
    FramePipelineOptions pipeline;
    pipeline.control = control;
    if (!renderFrameSequence(animation.frameCount, animation.frame, framesDir, error, pipeline))
        return false;

    // The policy and the cache files live in the workspace (private to this user, mode 0700), so
    // an ended or failed ImageMagick leaves nothing behind.
    AssemblyOptions assembly;
    assembly.control = control;
    assembly.loopCount = loopCount;
    assembly.frameSize = animation.frameSize;
    assembly.frameCount = std::max(animation.frameCount, 0);
    assembly.maxBytes = maxBytes;
    assembly.writtenBytes = writtenBytes;
    assembly.keepExisting = keepExisting;
    if (!animation.timeline.isEven())
        assembly.delays = animationDelays(animation, 100);
    assembly.configurePath = dir.filePath(QStringLiteral("magick"));
    assembly.temporaryPath = dir.filePath(QStringLiteral("magick/cache"));
    if (!QDir().mkpath(assembly.temporaryPath)
        || !writeFile(dir.filePath(QStringLiteral("magick/policy.xml")), magickPolicy(limits)))
        return failWith(error, QStringLiteral("Could not create temp directory. %1: %2.")
                                   .arg(dir.filePath(QStringLiteral("magick")),
                                        QString::fromLocal8Bit(std::strerror(errno))));

    // ImageMagick reads meaning into ":" and "%" in the input pattern too, so it is given the
    // frames relative to the working directory it shares with us: only the template and random
    // letters, never the user's folder names.
    return assembleGif(magick, QDir::current().relativeFilePath(framesDir), animation.fps,
                       outputPath, error, assembly);
}
