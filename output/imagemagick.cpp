#include "output/imagemagick.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include "output/errortext.h"
#include "output/outputfile.h"

QString findImageMagick()
{
    for (const QString& name : {QStringLiteral("magick"), QStringLiteral("convert")}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

int gifFrameDelay(int fps)
{
    const int delay = fps > 0 ? 100 / fps : 0;
    return delay > 0 ? delay : 1;
}

QStringList imageMagickArguments(const QString& framesDir, int fps, const QString& outputTarget)
{
    return {QStringLiteral("-delay"), QString::number(gifFrameDelay(fps)),
            QStringLiteral("-dispose"), QStringLiteral("Background"),
            QStringLiteral("-layers"), QStringLiteral("Optimize"),
            QDir(framesDir).filePath(QStringLiteral("frame_*.png")),
            QStringLiteral("-loop"), QStringLiteral("0"),
            outputTarget};
}

bool assembleGif(const QString& magick, const QString& framesDir, int fps,
                 const QString& outputPath, QString* error)
{
    OutputFile output(outputPath);
    if (!output.open(error))
        return false;

    // ImageMagick writes the GIF to its standard output, which goes straight into the temporary
    // file this program holds open: no file is ever opened by name behind our back, and no name
    // the user chose reaches ImageMagick, which reads meaning into ":" and "%".
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(magick, imageMagickArguments(framesDir, fps, QStringLiteral("gif:-")),
                  QIODevice::ReadWrite);
    if (!process.waitForStarted(15000))
        return failWith(error, QStringLiteral("Failed to start ImageMagick."));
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
    // Chunk by chunk as it arrives, so the GIF is never held in memory whole.
    while (process.state() != QProcess::NotRunning) {
        // False once the tool has ended or closed its output; what it still has to say on its
        // error channel is collected while it finishes.
        if (!process.waitForReadyRead(-1))
            process.waitForFinished(-1);
        drain();
    }
    drain();
    if (writeFailed)
        return failWith(error, writeError);

    const int exitCode = process.exitCode();
    if (exitCode != 0)
        return failWith(error, QStringLiteral("ImageMagick failed (exit %1): %2")
                                   .arg(exitCode)
                                   .arg(QString::fromUtf8(process.readAllStandardError())));
    if (output.size() <= 0)
        return failWith(error,
                        QStringLiteral("ImageMagick reported success but wrote no GIF for %1.")
                            .arg(outputPath));
    return output.commit(error);
}
