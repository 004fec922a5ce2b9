#include "output/writeanimation.h"

#include <QDir>

#include "base/privatetemp.h"
#include "output/imagemagick/workspace.h"

#include "output/encoder.h"
#include "output/avloader.h"
#include "base/errortext.h"
#include "output/framestream.h"
#include "output/gif/gifcheck.h"
#include "base/imagethreads.h"
#include "output/imagemagick/imagemagick.h"
#include "output/imagemagick/magickgif.h"
#include "output/outputfile.h"
#include "output/sizelimit.h"
#include "base/runcontrol.h"
#include "output/webp/webpcheck.h"

#include <memory>

bool locateEncoder(OutputOptions* options, const QString& workspaceTemplate,
                   const QString& notFoundMessage, QString* error)
{
    if (!options->usesImageMagick())
        return true;
    options->magick = findImageMagick();
    if (options->magick.isEmpty())
        return failWith(error, notFoundMessage);
    options->workspaceTemplate = workspaceTemplate;
    return true;
}

void clearLeftoversOfEndedRuns()
{
    clearStalePrivateTemporaries();
    // Empty when the working folder has been removed.
    const QString folder = QDir::currentPath();
    if (!folder.isEmpty())
        clearStaleWorkspaces(folder);
    // An ImageMagick size estimate keeps its workspace in the private folder.
    for (const QString& privateFolder : existingPrivateTempFolders())
        clearStaleWorkspaces(privateFolder);
}

bool writeAnimation(const Animation& animation, const OutputOptions& options,
                    const QString& outputPath, QString* error, RunControl* control)
{
    clearLeftoversOfEndedRuns();
    if (!secureImageThreads(error))
        return false;
    if (options.maxBytes > 0)
        return writeAnimationWithin(animation, options, outputPath, error, control);
    if (options.usesImageMagick())
        return writeAnimatedGif(options.workspaceTemplate, animation, options.magick, outputPath,
                                error, control, options.loopCount, 0, nullptr,
                                options.keepExisting);

    // An output that could never be saved is reported before the first frame is drawn.
    OutputFile file(outputPath);
    file.setKeepExisting(options.keepExisting);
    // A cancel that came after the last frame still keeps the old file as it was.
    const auto notCancelled = [control, error] {
        return !(control && control->isCancelled())
               || failWith(error, QString::fromLatin1(cancelledRunText()));
    };
    return file.open(error) && encodeAnimationInto(animation, options, file, error, control)
           && notCancelled() && file.commit(error);
}

bool encodeAnimationInto(const Animation& whole, const OutputOptions& options,
                         OutputFile& file, QString* error, RunControl* control)
{
    // A run of equal frames (a rest) is written once, lasting the whole run.
    const Animation animation = mergeRepeatedFrames(whole);
    if (control)
        control->setFormatName(formatLabel(options.format));
    const std::unique_ptr<FrameEncoder> encoder = makeFrameEncoder(options.format);
    FrameStreamOptions stream;
    stream.threads = options.threads;
    stream.quality = options.quality;
    stream.loopCount = options.loopCount;
    stream.control = control;
    if (!streamFrames(animation, *encoder, file, error, stream))
        return false;
    // The file is read back before it replaces anything: a fault in an encoder must never cost
    // the user a good file.
    QString damage;
    if (options.format == OutputFormat::Gif
        && !checkGifFile(file.descriptor(), file.size(), animation.frameSize, animation.frameCount,
                         &damage))
        return failWith(error, QStringLiteral("The GIF written is damaged (%1).").arg(damage));
    if (options.format == OutputFormat::WebP
        && !checkWebpAnimation(file.descriptor(), animation.frameSize,
                               animationDelays(animation, 1000), error, options.loopCount))
        return false;
    if (options.format == OutputFormat::Apng || options.format == OutputFormat::Mp4
        || options.format == OutputFormat::WebM) {
        const int coded = storedFrameSize(options.format, animation.frameSize);
        if (!checkAvModuleFile(file.descriptor(), options.format, coded, coded, animation.frameCount, error))
            return false;
    }
    return true;
}
