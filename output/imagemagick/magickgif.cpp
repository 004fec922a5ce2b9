#include "output/imagemagick/magickgif.h"

#include <QDir>
#include <QFile>

#include "base/errortext.h"
#include "base/privatetemp.h"
#include "output/framesamples.h"
#include "output/framestream.h"
#include "output/gif/gifcheck.h"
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

// The policy and the cache files live in the workspace `dir` (private to this user, mode 0700),
// so an ended or failed ImageMagick leaves nothing behind.
bool placeMagickFiles(const QDir& dir, const MagickLimits& limits, AssemblyOptions* assembly,
                      QString* error)
{
    assembly->configurePath = dir.filePath(QStringLiteral("magick"));
    assembly->temporaryPath = dir.filePath(QStringLiteral("magick/cache"));
    if (!QDir().mkpath(assembly->temporaryPath)
        || !writeFile(dir.filePath(QStringLiteral("magick/policy.xml")), magickPolicy(limits)))
        return failWith(error, QStringLiteral("Could not create temp directory. %1: %2.")
                                   .arg(dir.filePath(QStringLiteral("magick")),
                                        QString::fromLocal8Bit(std::strerror(errno))));
    return true;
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
    if (!placeMagickFiles(dir, limits, &assembly, error))
        return false;

    // ImageMagick reads meaning into ":" and "%" in the input pattern too, so it is given the
    // frames relative to the working directory it shares with us: only the template and random
    // letters, never the user's folder names.
    return assembleGif(magick, QDir::current().relativeFilePath(framesDir), animation.fps,
                       outputPath, error, assembly);
}

bool estimateAnimatedGifSize(const Animation& animation, const QString& magick, int loopCount,
                             qint64* bytes, QString* error, const std::atomic<bool>* cancelled,
                             int threads)
{
    const int count = animation.frameCount;
    if (count <= 0 || !animation.frame)
        return failWith(error, QStringLiteral("Nothing to estimate."));

    // The frames ImageMagick is given, and whether a frame's bytes are the sample's: frames 0 and
    // 1 as they are, then each sample point after the frame before it (unless that is the sample
    // point before). All in one GIF, since ImageMagick's colours are chosen over every frame it
    // is given: a few frames alone get a finer palette, and cost more, than they do among many.
    const int pairs = sampleFrameCount(std::max(count - 2, 0), kMagickEstimatePairs);
    const bool whole = 2 + 2 * pairs >= count * 3 / 4;
    QList<int> frames;
    QList<bool> counted;
    for (int i = 0; i < (whole ? count : 2); ++i) {
        frames.append(i);
        counted.append(false);
    }
    if (!whole)
        for (const int k : sampleFrameIndices(count - 2, pairs)) {
            const int index = k + 2;
            if (frames.last() != index - 1) {
                frames.append(index - 1);
                counted.append(false);
            }
            frames.append(index);
            counted.append(true);
        }

    // The workspace is this user's alone, in a folder nobody else may enter; its name carries the
    // process's mark, so a later run clears what a killed one left.
    const QString folder = privateTempFolder();
    if (folder.isEmpty())
        return failWith(error, QStringLiteral("Could not create temp directory. %1.")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Goes after the workspace, whichever way this returns.
    struct Release
    {
        QString folder;
        ~Release() { releasePrivateTempFolder(folder); }
    } release{folder};
    RunWorkspace workspace(QStringLiteral("gif_estimate_XXXXXX"), folder);
    if (!workspace.isValid())
        return failWith(error, workspace.errorText());
    const QDir dir(workspace.path());
    MagickLimits limits;
    AssemblyOptions assembly;
    if (!planMagickLimits(int(frames.size()), animation.frameSize, readMachineRoom(folder), &limits, error)
        || !placeMagickFiles(dir, limits, &assembly, error))
        return false;
    assembly.cancelled = cancelled;
    assembly.loopCount = loopCount;
    assembly.frameSize = animation.frameSize;
    assembly.frameCount = int(frames.size());
    assembly.workingDirectory = dir.path();

    FramePipelineOptions pipeline;
    pipeline.threads = threads > 0 ? threads : 4;
    pipeline.cancelled = cancelled;
    const FrameFunction frame = [&](int k) { return animation.frame(frames.at(k)); };
    const QString framesDir = QStringLiteral("frames");
    // Never put in place: the GIF has no name and goes with the object.
    OutputFile output(dir.filePath(QStringLiteral("estimate.gif")));
    QString reason;
    GifLayout layout;
    const bool made = renderFrameSequence(int(frames.size()), frame, dir.filePath(framesDir), &reason, pipeline)
                      && output.open(&reason)
                      && assembleGifInto(magick, framesDir, animation.fps, output, &reason, assembly)
                      && walkGifFile(output.descriptor(), output.size(), &layout, &reason);
    if (isCancelled(cancelled))
        return false;
    if (!made)
        return failWith(error, reason);
    if (layout.imageEnds.size() != frames.size())
        return failWith(error, QStringLiteral("ImageMagick wrote a damaged GIF (it holds %1 frames, not %2).")
                                   .arg(layout.imageEnds.size())
                                   .arg(frames.size()));
    if (whole) {
        *bytes = output.size();
        return true;
    }

    // The start (header, screen, colour table, loop) with frame 0, frame 1 after it, and the
    // closing bytes are the real file's; each counted frame's bytes run from the end of the frame
    // before it to the end of its own.
    const QList<qint64>& ends = layout.imageEnds;
    const double exact = double(ends.at(1)) + double(output.size() - ends.last());
    double sampledBytes = 0;
    int samples = 0;
    for (qsizetype k = 2; k < ends.size(); ++k)
        if (counted.at(k)) {
            sampledBytes += double(ends.at(k) - ends.at(k - 1));
            ++samples;
        }
    *bytes = qint64(exact + sampledBytes / std::max(samples, 1) * (count - 2) + 0.5);
    return true;
}
