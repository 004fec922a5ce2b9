#include "output/imagemagick.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "output/errortext.h"
#include "output/runcontrol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process's file-creation mask, read without changing it (umask() can only be read by
// setting it, which would race with any other thread creating a file).
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

// The file the GIF finally replaces. A symbolic link is followed, so the link keeps working
// and the file it points to receives the GIF, as when ImageMagick writes through it.
QString destinationPath(const QString& outputPath)
{
    const QFileInfo info(outputPath);
    if (!info.isSymLink())
        return info.absoluteFilePath();
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

// Gives the finished temporary file the mode the GIF should have, flushes it to disk and moves
// it over `destination` in one step, so a reader sees either the old file or the whole new one.
bool moveIntoPlace(const QString& temporaryPath, const QString& destination, QString* error)
{
    const QByteArray from = QFile::encodeName(temporaryPath);
    const QByteArray to = QFile::encodeName(destination);

    struct stat old;
    const mode_t mode = ::stat(to.constData(), &old) == 0 ? mode_t(old.st_mode & 07777)
                                                          : mode_t(0666 & ~currentUmask());
    const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        ::fsync(fd);
        ::close(fd);
    }
    if (std::rename(from.constData(), to.constData()) != 0)
        return failWith(error,
                        QStringLiteral("Could not move the new GIF into place at %1: %2")
                            .arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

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

// Waits for ImageMagick to exit, however long it takes; false when the run was cancelled first,
// after ending it.
bool waitForMagick(QProcess* process, const RunControl* control)
{
    while (!process->waitForFinished(100)) {
        if (process->state() == QProcess::NotRunning)
            break;
        if (control && control->isCancelled()) {
            process->kill();
            process->waitForFinished(-1);
            return false;
        }
    }
    return true;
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

int gifFrameRate(int fps)
{
    return std::clamp(fps, 1, kMaxGifFrameRate);
}

QList<int> gifFrameDelays(int fps, int frameCount)
{
    const qint64 rate = gifFrameRate(fps);
    // round(k * 100 / rate) in whole numbers: (200 k + rate) / (2 rate), halves rounded up.
    const auto endOfFrame = [rate](qint64 k) { return (200 * k + rate) / (2 * rate); };
    QList<int> delays;
    delays.reserve(std::max(frameCount, 0));
    for (int i = 0; i < frameCount; ++i)
        delays.append(int(endOfFrame(i + 1) - endOfFrame(i)));
    return delays;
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

QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget)
{
    const QStringList files = frameFilesInOrder(framesDir);
    const QList<int> delays = gifFrameDelays(fps, int(files.size()));
    QStringList arguments{QStringLiteral("-dispose"), QStringLiteral("Background")};
    for (qsizetype i = 0; i < files.size(); ++i)
        arguments << QStringLiteral("-delay") << QString::number(delays.at(i)) << files.at(i);
    arguments << QStringLiteral("-layers") << QStringLiteral("Optimize")
              << QStringLiteral("-loop") << QStringLiteral("0") << outputTarget;
    return arguments;
}

QString imageMagickOutputTarget(const QString& path)
{
    QString escaped = QFileInfo(path).absoluteFilePath();
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QStringLiteral("gif:") + escaped;
}

bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error, const AssemblyOptions& options)
{
    const QString destination = destinationPath(outputPath);
    const QFileInfo destinationInfo(destination);

    // ImageMagick writes beside the destination, so the final move stays on one file system;
    // the name is made exclusively, so nothing else can be waiting there.
    QTemporaryFile partial(destinationInfo.absolutePath() + QStringLiteral("/.")
                           + destinationInfo.fileName().left(40) + QStringLiteral(".XXXXXX"));
    if (!partial.open())
        return failWith(
            error, QStringLiteral("Could not write %1: cannot create a file in its folder (%2).")
                       .arg(outputPath, partial.errorString()));
    const QString partialPath = QFileInfo(partial.fileName()).absoluteFilePath();
    partial.close();

    if (options.control)
        options.control->setStage(RunControl::Stage::WritingGif);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProcessEnvironment(magickEnvironment(options));
    process.start(magick, imageMagickArguments(framesDir, fps, imageMagickOutputTarget(partialPath)),
                  QIODevice::ReadWrite);
    if (!process.waitForStarted(15000))
        return failWith(error, QStringLiteral("Failed to start ImageMagick."));
    if (!waitForMagick(&process, options.control))
        return failWith(error, QString::fromLatin1(cancelledRunText()));

    const int exitCode = process.exitCode();
    if (exitCode != 0)
        return failWith(error, QStringLiteral("ImageMagick failed (exit %1): %2")
                                   .arg(exitCode)
                                   .arg(QString::fromUtf8(process.readAllStandardError())));
    if (QFileInfo(partialPath).size() <= 0)
        return failWith(error,
                        QStringLiteral("ImageMagick reported success but wrote no GIF for %1.")
                            .arg(outputPath));
    if (!moveIntoPlace(partialPath, destination, error))
        return false;
    partial.setAutoRemove(false);
    return true;
}
