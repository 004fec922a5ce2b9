#include "output/imagemagick/imagemagick.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include "base/errortext.h"
#include "output/estimate.h"
#include "output/gif/gifcheck.h"
#include "output/gif/gifdecode.h"
#include "output/imagemagick/giftransparency.h"
#include "output/outputfile.h"
#include "base/runcontrol.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The program's environment, with the run's own policy folder in front of ImageMagick's
// configuration path and its cache in the run's folder.
QProcessEnvironment magickEnvironment(const AssemblyOptions& options)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!options.configurePath.isEmpty()) {
        const QString inherited = environment.value(QStringLiteral("MAGICK_CONFIGURE_PATH"));
        environment.insert(QStringLiteral("MAGICK_CONFIGURE_PATH"),
                           inherited.isEmpty() ? options.configurePath
                                               : options.configurePath + QLatin1Char(':') + inherited);
    }
    if (!options.temporaryPath.isEmpty())
        environment.insert(QStringLiteral("MAGICK_TEMPORARY_PATH"), options.temporaryPath);
    return environment;
}

} // namespace

QString findImageMagick()
{
    for (const QString& name : {QStringLiteral("magick"), QStringLiteral("convert")}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

QStringList frameFilesInOrder(const QString& framesDir)
{
    static const QRegularExpression pattern(QStringLiteral("^frame_(\\d+)\\.png$"));
    const QDir dir(framesDir);
    QList<std::pair<qint64, QString>> frames;
    for (const QString& name : dir.entryList({QStringLiteral("frame_*.png")}, QDir::Files)) {
        const QRegularExpressionMatch match = pattern.match(name);
        bool ok = false;
        const qint64 index = match.hasMatch() ? match.captured(1).toLongLong(&ok) : -1;
        if (ok)
            frames.append({index, name});
    }
    std::sort(frames.begin(), frames.end());
    QStringList files;
    files.reserve(frames.size());
    for (const auto& frame : frames)
        files.append(dir.filePath(frame.second));
    return files;
}

QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget,
                                 int loopCount, const QList<int>& givenDelays)
{
    return imageMagickArguments(frameFilesInOrder(framesDir), fps, outputTarget, loopCount, givenDelays);
}

QStringList imageMagickArguments(const QStringList& files, int fps, const QString& outputTarget,
                                 int loopCount, const QList<int>& givenDelays)
{
    const QList<int> delays = givenDelays.size() == files.size()
                                  ? givenDelays
                                  : gifFrameDelays(fps, int(files.size()));
    QStringList arguments{QStringLiteral("-dispose"), QStringLiteral("Background")};
    for (qsizetype i = 0; i < files.size(); ++i)
        arguments << QStringLiteral("-delay") << QString::number(delays.at(i)) << files.at(i);
    // A GIF pixel is either transparent or opaque. Cut the alpha at half before the colours are
    // reduced, or the dithering spreads alpha error into fully transparent pixels around a soft
    // edge and leaves opaque specks there.
    arguments << QStringLiteral("-channel") << QStringLiteral("A") << QStringLiteral("-threshold")
              << QStringLiteral("50%") << QStringLiteral("+channel")
              << QStringLiteral("-layers") << QStringLiteral("Optimize")
              << QStringLiteral("-loop") << QString::number(std::max(loopCount, 0)) << outputTarget;
    return arguments;
}

bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error, const AssemblyOptions& options)
{
    OutputFile output(outputPath);
    output.setKeepExisting(options.keepExisting);
    if (!output.open(error) || !assembleGifInto(magick, framesDir, fps, output, error, options))
        return false;
    if (options.writtenBytes)
        *options.writtenBytes = output.size();
    if (options.maxBytes > 0 && output.size() > options.maxBytes)
        return failWith(error, QStringLiteral("ImageMagick's GIF is %1, over the %2 limit.")
                                   .arg(formatByteSize(output.size()), formatByteSize(options.maxBytes)));
    return output.commit(error);
}

bool assembleGifInto(const QString& magick, const QString& framesDir, int fps, OutputFile& output,
                     QString* error, const AssemblyOptions& options)
{
    if (options.control)
        options.control->setStage(RunControl::Stage::WritingGif);

    // ImageMagick writes the GIF to its standard output, which goes straight into the temporary
    // file this program holds open: no file is ever opened by name behind our back, and no name
    // the user chose reaches ImageMagick, which reads meaning into ":" and "%".
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // The tool dies with the thread that started it: a program killed outright leaves no
    // ImageMagick behind working for nobody. Should that thread have gone before the child got
    // this far, the child ends itself.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    });
    process.setProcessEnvironment(magickEnvironment(options));
    // In a folder of its own, ImageMagick is given the frames by names relative to it: only our
    // own names, never the folders above, in which it would read meaning into ":" and "%".
    QStringList files;
    if (options.workingDirectory.isEmpty()) {
        files = frameFilesInOrder(framesDir);
    } else {
        process.setWorkingDirectory(options.workingDirectory);
        const QDir shown(framesDir);
        for (const QString& file : frameFilesInOrder(QDir(options.workingDirectory).filePath(framesDir)))
            files.append(shown.filePath(QFileInfo(file).fileName()));
    }
    process.start(magick, imageMagickArguments(files, fps, QStringLiteral("gif:-"), options.loopCount,
                                               options.delays),
                  QIODevice::ReadWrite);
    if (!process.waitForStarted(15000)) {
        // Qt's text names the call that failed ("execve: Permission denied"); the reason is last.
        QString reason = process.errorString();
        reason = reason.mid(reason.lastIndexOf(QStringLiteral(": ")) + 1).trimmed();
        return failWith(error, reason.isEmpty() ? QStringLiteral("Failed to start ImageMagick.")
                                                : QStringLiteral("Failed to start ImageMagick. %1.")
                                                      .arg(reason));
    }
    process.closeWriteChannel();

    QString writeError;
    bool writeFailed = false;
    const auto drain = [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        if (!writeFailed && !chunk.isEmpty()
            && !output.write(chunk.constData(), chunk.size(), &writeError)) {
            writeFailed = true;
            process.kill();
        }
    };
    // Chunk by chunk as it arrives, so the GIF is never held in memory whole; however long it
    // takes, but a cancel ends the tool within a few hundredths of a second (it is looked at
    // every 20 ms at most).
    while (process.state() != QProcess::NotRunning) {
        if ((options.control && options.control->isCancelled()) || isCancelled(options.cancelled)) {
            process.kill();
            process.waitForFinished(-1);
            return failWith(error, QString::fromLatin1(cancelledRunText()));
        }
        // False on a timeout, and at once once the tool has closed its output; what it still has
        // to say on its error channel is collected while it finishes.
        if (!process.waitForReadyRead(10) && process.state() != QProcess::NotRunning)
            process.waitForFinished(10);
        drain();
    }
    drain();
    if (writeFailed)
        return failWith(error, writeError);

    const int exitCode = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit) {
        // For a child ended by a signal, Qt gives the signal's number as its exit code.
        const QString said = QString::fromUtf8(process.readAllStandardError()).trimmed();
        QString message = QStringLiteral("ImageMagick was killed by signal %1 (%2).")
                              .arg(exitCode)
                              .arg(QString::fromLocal8Bit(::strsignal(exitCode)));
        if (!said.isEmpty())
            message += QLatin1Char(' ') + said;
        return failWith(error, message);
    }
    if (exitCode != 0)
        return failWith(error, QStringLiteral("ImageMagick failed (exit %1): %2")
                                   .arg(exitCode)
                                   .arg(QString::fromUtf8(process.readAllStandardError())));
    if (output.size() <= 0)
        return failWith(error,
                        QStringLiteral("ImageMagick reported success but wrote no GIF for %1.")
                            .arg(output.outputPath()));
    // An exit code of 0 proves nothing about the bytes (a tool killed half way through its
    // output, a broken build, a full pipe): the GIF replaces nothing unless it is whole and is
    // the animation the frames make.
    // Its structure first, then every frame decoded: a block structure can be whole around data
    // that is not.
    QString damage;
    if (options.frameCount >= 0
        && (!checkGifFile(output.descriptor(), output.size(), options.frameSize, options.frameCount,
                          &damage)
            || !decodeGifFrames(output.descriptor(), output.size(), &damage)))
        return failWith(error, QStringLiteral("ImageMagick wrote a damaged GIF (%1).").arg(damage));
    // Every viewer must see the transparent background as transparent, also where frame 0 is
    // opaque; a GIF that cannot take the fix keeps ImageMagick's bytes. One whose frames were
    // coded again is read back once more before it replaces anything.
    bool changed = false;
    if (!giveGifFileTransparentBackground(output, &changed, error))
        return false;
    if (changed && options.frameCount >= 0
        && (!checkGifFile(output.descriptor(), output.size(), options.frameSize, options.frameCount,
                          &damage)
            || !decodeGifFrames(output.descriptor(), output.size(), &damage)))
        return failWith(error, QStringLiteral("The GIF's transparency fix-up damaged it (%1).").arg(damage));
    return true;
}
