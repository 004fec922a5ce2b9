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
                             int givenThreads)
{
    const int count = animation.frameCount;
    if (count <= 0 || !animation.frame)
        return failWith(error, QStringLiteral("Nothing to estimate."));

    // The frames ImageMagick is given, and how many frames of the loop each one's bytes stand
    // for besides itself. All in one GIF, since ImageMagick's colours are chosen over every frame
    // it is given: a few frames alone get a finer palette, and cost more, than they do among many.
    // A loop that repeats (so many turns or flips) is given its first few repeats as they are,
    // whose colours are the loop's; each frame of the last of them stands for the frames in its
    // phase after them (ImageMagick lays a frame over one it restores from further back, so the
    // first repeats cost more than later ones, and the third is near those after it). Else a
    // loop the sample would cover for the most part is made whole, the estimate then being the
    // size. Any other is given frames 0 and 1, then each sample point after the frame before it
    // (unless that is the sample point before), standing for an equal share of the rest.
    const int threads = givenThreads > 0 ? givenThreads : 4;
    const auto stopped = [cancelled] { return isCancelled(cancelled); };
    const int pairs = sampleFrameCount(std::max(count - 2, 0), kMagickEstimatePairs);
    const int budget = count * 3 / 4;
    const int period = count > 3 ? repeatPeriod(count, (budget - 1) / kMagickEstimateRepeats, animation.frame,
                                          threads, stopped)
                           : 0;
    if (stopped())
        return false;
    const bool whole = period == 0 && 2 + 2 * pairs >= budget;
    QList<int> frames;
    QList<double> weights;
    if (whole) {
        for (int i = 0; i < count; ++i) {
            frames.append(i);
            weights.append(1);
        }
    } else if (period > 0) {
        const int measured = kMagickEstimateRepeats * period + 1;
        for (int k = 0; k < measured; ++k) {
            frames.append(k);
            weights.append(1 + (k > measured - 1 - period ? framesInPhase(k, period, measured, count) : 0));
        }
    } else {
        frames << 0 << 1;
        weights << 1 << 1;
        const QList<int> spread = sampleFrameIndices(count - 2, pairs);
        for (const int k : spread) {
            const int index = k + 2;
            if (frames.last() != index - 1) {
                frames.append(index - 1);
                weights.append(0);
            }
            frames.append(index);
            weights.append(double(count - 2) / double(spread.size()));
        }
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
    pipeline.threads = threads;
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
    // The start (header, screen, colour table, loop) with frame 0 and the closing bytes are the
    // real file's; each frame's bytes run from the end of the frame before it to the end of its
    // own.
    const QList<qint64>& ends = layout.imageEnds;
    double total = double(ends.at(0)) + double(output.size() - ends.last());
    for (qsizetype k = 1; k < ends.size(); ++k)
        total += weights.at(k) * double(ends.at(k) - ends.at(k - 1));
    *bytes = qint64(total + 0.5);
    return true;
}
