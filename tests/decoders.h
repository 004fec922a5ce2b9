#pragma once

// The decoders other programs read the written files with, run as those programs run them:
// ImageMagick (through the executable the program itself would find), Pillow (Debian's
// python3-pil) and ffmpeg's ffprobe. Each reads a file and says what it saw, or why it could not.
// Chromium, where it is installed, is found here too; the tests drive it themselves.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "output/imagemagick/imagemagick.h"

namespace decoders {

// Runs `program` with `arguments`; its standard output, or false with what went wrong.
inline bool runTool(const QString& program, const QStringList& arguments, QByteArray* out,
                    QString* error, const QByteArray& input = QByteArray(),
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(20000)) {
        *error = QStringLiteral("%1 did not start").arg(program);
        return false;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        *error = QStringLiteral("%1 did not finish").arg(program);
        return false;
    }
    *out = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(process.readAllStandardError()).left(400));
        return false;
    }
    return true;
}

struct MagickView
{
    int frames = 0;
    int width = 0;
    int height = 0;
    QList<int> delays; // hundredths of a second, as ImageMagick keeps them
    int iterations = 1; // plays, 0 for ever (ImageMagick names no count when it is 1)
};

// ImageMagick's view of an animation: its frames with their sizes and delays, and its loop count.
inline bool readWithImageMagick(const QString& path, MagickView* view, QString* error)
{
    const QString magick = findImageMagick();
    if (magick.isEmpty()) {
        *error = QStringLiteral("ImageMagick (magick or convert) is not on PATH");
        return false;
    }
    QByteArray out;
    if (!runTool(magick, {path, QStringLiteral("-format"), QStringLiteral("%T %w %h\\n"),
                          QStringLiteral("info:")},
                 &out, error))
        return false;
    *view = MagickView();
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() != 3)
            continue;
        view->delays.append(fields.at(0).toInt());
        view->width = fields.at(1).toInt();
        view->height = fields.at(2).toInt();
        ++view->frames;
    }
    if (!runTool(magick, {path + QStringLiteral("[0]"), QStringLiteral("-verbose"),
                          QStringLiteral("info:")},
                 &out, error))
        return false;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Iterations: (\\d+)")).match(QString::fromUtf8(out));
    if (match.hasMatch())
        view->iterations = match.captured(1).toInt();
    return true;
}

// Chromium, when it is installed: Debian names it "chromium", others "chromium-browser".
inline QString chromiumProgram()
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    return chromium.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("chromium-browser"))
                              : chromium;
}

// A Python with Pillow: Debian's, which python3-pil belongs to, when the one on PATH lacks it.
inline QString pythonWithPillow()
{
    for (const QString& candidate :
         {QStandardPaths::findExecutable(QStringLiteral("python3")), QStringLiteral("/usr/bin/python3")}) {
        if (candidate.isEmpty())
            continue;
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import PIL.Image")});
        if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0)
            return candidate;
    }
    return QString();
}

// Every frame of every one of `files` (all of MIME type `type`, as "image/gif" or "image/webp")
// as a headless Chromium shows it: a page of the test's own
// decodes them with the browser's ImageDecoder, draws each frame on a canvas and logs it to the
// console as a PNG data URL ("GIF FRAME data:..."), which the browser writes to its standard
// error, then "done". The browser stays open after that, so it is ended then. `*ran` is false
// when it never got that far (it cannot run here); `failure` names a file it could not decode.
// The page needs no sandbox of the browser's (which needs namespaces a test may not have); the
// profile lives in `dir`.
inline QList<QList<QImage>> readInChromium(const QString& chromium, const QList<QByteArray>& gifs,
                                           const QString& type, const QString& dir, bool* ran,
                                           QString* failure)
{
    *ran = false;
    QFile page(QDir(dir).filePath(QStringLiteral("page.html")));
    if (!page.open(QIODevice::WriteOnly)) {
        *failure = page.errorString();
        return {};
    }
    page.write("<!DOCTYPE html><html><body><script>\nconst gifs = [\n");
    for (const QByteArray& gif : gifs)
        page.write("'" + gif.toBase64() + "',\n");
    page.write("];\n"
               "(async () => {\n"
               "  const canvas = document.createElement('canvas');\n"
               "  const context = canvas.getContext('2d');\n"
               "  for (let g = 0; g < gifs.length; ++g) {\n"
               "    try {\n"
               "      const data = Uint8Array.from(atob(gifs[g]), c => c.charCodeAt(0));\n"
               "      const decoder = new ImageDecoder({data: data, type: '" + type.toLatin1() + "'});\n"
               "      await decoder.tracks.ready;\n"
               "      const count = decoder.tracks.selectedTrack.frameCount;\n"
               "      for (let i = 0; i < count; ++i) {\n"
               "        const frame = (await decoder.decode({frameIndex: i})).image;\n"
               "        canvas.width = frame.displayWidth;\n"
               "        canvas.height = frame.displayHeight;\n"
               "        context.clearRect(0, 0, canvas.width, canvas.height);\n"
               "        context.drawImage(frame, 0, 0);\n"
               "        frame.close();\n"
               "        console.log(g + ' ' + i + ' ' + canvas.toDataURL('image/png'));\n"
               "      }\n"
               "    } catch (e) { console.log('error ' + g + ' ' + e); }\n"
               "  }\n"
               "  console.log('done');\n"
               "})();\n"
               "</script></body></html>\n");
    page.close();

    QProcess process;
    process.start(chromium, {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"),
                             QStringLiteral("--user-data-dir=") + QDir(dir).filePath(QStringLiteral("profile")),
                             QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0"),
                             QUrl::fromLocalFile(page.fileName()).toString()});
    QByteArray log;
    QElapsedTimer waited;
    waited.start();
    while (!log.contains("\"done\"") && waited.elapsed() < 120000
           && (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0)) {
        process.waitForReadyRead(1000);
        log += process.readAllStandardError();
    }
    // Asked to end, it takes its helper processes with it before its profile is removed.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    if (!log.contains("\"done\"")) {
        *failure = QString::fromLocal8Bit(log.right(300));
        return {};
    }
    *ran = true;

    // A console line: [...:INFO:CONSOLE:21] "GIF FRAME data:image/png;base64,...", source: ...
    QList<QList<QImage>> frames(gifs.size());
    const QByteArray png("data:image/png;base64,");
    for (const QByteArray& line : log.split('\n')) {
        const int open = line.indexOf("\"");
        const int close = line.indexOf("\"", open + 1);
        if (!line.contains(":CONSOLE") || open < 0 || close < 0)
            continue;
        const QList<QByteArray> words = line.mid(open + 1, close - open - 1).split(' ');
        if (words.value(0) == "error") {
            *failure += QString::fromUtf8(line.mid(open, close - open + 1)) + QLatin1Char('\n');
        } else if (words.size() == 3 && words.at(2).startsWith(png)) {
            const int gif = words.at(0).toInt();
            if (gif >= 0 && gif < frames.size())
                frames[gif].append(QImage::fromData(QByteArray::fromBase64(words.at(2).mid(png.size())), "PNG"));
        }
    }
    return frames;
}

// The frames a decoder wrote into `folder` as `prefix`NNNN.png, counting from `first`, as ARGB32.
inline void readNumberedFrames(const QString& folder, const QString& prefix, int first,
                               QList<QImage>* frames)
{
    frames->clear();
    for (int i = first;; ++i) {
        const QString name =
            QDir(folder).filePath(prefix + QStringLiteral("%1.png").arg(i, 4, 10, QLatin1Char('0')));
        if (!QFileInfo::exists(name))
            break;
        frames->append(QImage(name).convertToFormat(QImage::Format_ARGB32));
    }
}

// Every frame of the animation at `path` as Pillow shows it, as RGBA.
inline bool decodeWithPillow(const QString& path, const QString& folder, QList<QImage>* frames,
                             QString* error)
{
    const QString python = pythonWithPillow();
    if (python.isEmpty()) {
        *error = QStringLiteral("no Python with Pillow (python3-pil)");
        return false;
    }
    QDir().mkpath(folder);
    QByteArray out;
    if (!runTool(python, {QStringLiteral("-c"),
                          QStringLiteral("import sys\nfrom PIL import Image, ImageSequence\n"
                                         "for i, f in enumerate(ImageSequence.Iterator(Image.open(sys.argv[1]))):\n"
                                         "    f.convert('RGBA').save('%s/f_%04d.png' % (sys.argv[2], i))\n"),
                          path, folder},
                 &out, error))
        return false;
    readNumberedFrames(folder, QStringLiteral("f_"), 0, frames);
    return true;
}

struct PillowView
{
    QString format;
    int frames = 0;
    int width = 0;
    int height = 0;
    int loop = -1;      // the file's "loop" as Pillow reports it; -1 when it names none
    QList<int> delays;  // milliseconds
    QList<int> softPixels;  // per frame: pixels neither fully transparent nor fully opaque
    QList<int> clearPixels; // per frame: fully transparent pixels
};

// Pillow's view of an animation, every frame decoded as RGBA.
inline bool readWithPillow(const QString& path, PillowView* view, QString* error)
{
    const QString python = pythonWithPillow();
    if (python.isEmpty()) {
        *error = QStringLiteral("no Python with Pillow (python3-pil)");
        return false;
    }
    static const char* const script = R"(
import json, sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
out = {"format": im.format, "width": im.size[0], "height": im.size[1],
       "loop": im.info.get("loop", -1), "delays": [], "soft": [], "clear": []}
for frame in ImageSequence.Iterator(im):
    out["delays"].append(int(round(frame.info.get("duration", 0))))
    alpha = frame.convert("RGBA").getchannel("A").histogram()
    out["soft"].append(sum(alpha[1:255]))
    out["clear"].append(alpha[0])
out["frames"] = len(out["delays"])
print(json.dumps(out))
)";
    QByteArray out;
    if (!runTool(python, {QStringLiteral("-c"), QString::fromLatin1(script), path}, &out, error))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    *view = PillowView();
    view->format = o.value(QStringLiteral("format")).toString();
    view->frames = o.value(QStringLiteral("frames")).toInt();
    view->width = o.value(QStringLiteral("width")).toInt();
    view->height = o.value(QStringLiteral("height")).toInt();
    view->loop = o.value(QStringLiteral("loop")).toInt();
    for (const QJsonValue& v : o.value(QStringLiteral("delays")).toArray())
        view->delays.append(v.toInt());
    for (const QJsonValue& v : o.value(QStringLiteral("soft")).toArray())
        view->softPixels.append(v.toInt());
    for (const QJsonValue& v : o.value(QStringLiteral("clear")).toArray())
        view->clearPixels.append(v.toInt());
    return true;
}

struct FfprobeView
{
    QString codec;
    QString pixelFormat;
    int width = 0;
    int height = 0;
    QString frameRate;      // "18/1"
    QString alphaMode;      // the stream's ALPHA_MODE tag (WebM with alpha), empty when none
    QList<double> starts;   // each packet's presentation time, seconds, in decoding order
    QList<double> durations; // each packet's duration, seconds
};

// ffprobe's view of the file's video stream: the codec and its frames as packets.
inline bool readWithFfprobe(const QString& path, FfprobeView* view, QString* error)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty()) {
        *error = QStringLiteral("ffprobe (Debian's ffmpeg) is not on PATH");
        return false;
    }
    QByteArray out;
    if (!runTool(ffprobe,
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                  QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                  QStringLiteral("stream=codec_name,width,height,pix_fmt,r_frame_rate:stream_tags"
                                 ":packet=duration_time,pts_time"),
                  QStringLiteral("-of"), QStringLiteral("json"), path},
                 &out, error))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    const QJsonObject stream = o.value(QStringLiteral("streams")).toArray().at(0).toObject();
    *view = FfprobeView();
    view->codec = stream.value(QStringLiteral("codec_name")).toString();
    view->pixelFormat = stream.value(QStringLiteral("pix_fmt")).toString();
    view->width = stream.value(QStringLiteral("width")).toInt();
    view->height = stream.value(QStringLiteral("height")).toInt();
    view->frameRate = stream.value(QStringLiteral("r_frame_rate")).toString();
    const QJsonObject tags = stream.value(QStringLiteral("tags")).toObject();
    for (auto it = tags.begin(); it != tags.end(); ++it)
        if (it.key().compare(QStringLiteral("alpha_mode"), Qt::CaseInsensitive) == 0)
            view->alphaMode = it.value().toString();
    for (const QJsonValue& v : o.value(QStringLiteral("packets")).toArray()) {
        view->starts.append(v.toObject().value(QStringLiteral("pts_time")).toString().toDouble());
        view->durations.append(v.toObject().value(QStringLiteral("duration_time")).toString().toDouble());
    }
    return true;
}

// Every frame of the file as ffmpeg decodes it (with `decoder` when given, as "libvpx-vp9" for a
// WebM's alpha), as RGBA pictures written into `folder` and read back.
inline bool decodeWithFfmpeg(const QString& path, const QString& folder, QList<QImage>* frames,
                             QString* error, const QString& decoder = QString())
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        *error = QStringLiteral("ffmpeg is not on PATH");
        return false;
    }
    QDir().mkpath(folder);
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin")};
    if (!decoder.isEmpty())
        arguments << QStringLiteral("-c:v") << decoder;
    arguments << QStringLiteral("-i") << path << QStringLiteral("-vsync") << QStringLiteral("passthrough")
              << QStringLiteral("-pix_fmt") << QStringLiteral("rgba") << QStringLiteral("-f")
              << QStringLiteral("image2") << QDir(folder).filePath(QStringLiteral("frame_%04d.png"));
    QByteArray out;
    if (!runTool(ffmpeg, arguments, &out, error))
        return false;
    readNumberedFrames(folder, QStringLiteral("frame_"), 1, frames);
    return true;
}

} // namespace decoders
