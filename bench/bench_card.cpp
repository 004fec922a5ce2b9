// Card and oscillation benchmark: draws a spin + yaw card animation and an oscillation from a
// real-looking picture with the plain sequential loop (draw frame i, save it as PNG, next)
// and through the frame pipeline (renderFrameSequence, one worker per core). Prints the
// milliseconds per frame of drawing alone, of each loop, the speed-up, whether both folders hold
// byte-identical files, and the peak resident memory of the process.
//
// Build and run (from the repository root):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target bench_card
//   QT_QPA_PLATFORM=offscreen build/bench/bench_card [frames=108] [size=512] [picture|-] [rounds=5]
//   Every measurement runs once to warm up, then `rounds` times alternating with the others; the
//   medians and min-max spreads are printed.
//   (300 frames at 2048 px show the memory bound; the sequential loop then takes ~5 minutes.)
//
// Without a picture the ImageMagick built-ins "wizard:" (front) and "rose:" (back) are used when
// ImageMagick is on PATH, else a painted picture. Frames go to a fresh private folder under the
// system temporary location, removed at the end.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "bench/benchstats.h"
#include "output/imagemagick/framesequence.h"
#include "output/imagemagick/imagemagick.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/oscillation.h"
#include "render/rotation.h"

#include <cstdio>

namespace {

// Peak resident set size in MB, from the kernel's own record.
double peakMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1.0;
}

// A built-in ImageMagick picture written into `dir`, or null.
QImage builtinPicture(const QString& magick, const QString& dir, const QString& name)
{
    if (magick.isEmpty())
        return QImage();
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    QProcess process;
    process.start(magick, { name + QLatin1Char(':'), path });
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QImage();
    return loadPicture(path);
}

QImage paintedPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor(220, 60, 40));
    gradient.setColorAt(1, QColor(40, 90, 200));
    p.setBrush(gradient);
    p.setPen(QPen(Qt::black, 4));
    p.drawEllipse(QRectF(w * 0.1, h * 0.1, w * 0.8, h * 0.8));
    p.setFont(QFont(QStringLiteral("Sans"), h / 6));
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Rotoloop"));
    return image;
}

bool sameFiles(const QString& a, const QString& b, int frames)
{
    for (int i = 0; i < frames; ++i) {
        QFile fa(QDir(a).filePath(frameFileName(i)));
        QFile fb(QDir(b).filePath(frameFileName(i)));
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)
            || fa.readAll() != fb.readAll())
            return false;
    }
    return true;
}

// Times drawing alone, the sequential loop and the pipeline for one animation, alternating;
// false when a frame cannot be drawn or written (said on standard error).
bool run(const char* name, int frames, const FrameFunction& frame, const QString& root, int rounds)
{
    const QString sequentialDir = QDir(root).filePath(QStringLiteral("%1_seq").arg(name));
    const QString pipelineDir = QDir(root).filePath(QStringLiteral("%1_pipe").arg(name));
    const auto fresh = [](const QString& dir) {
        if (QDir(dir).removeRecursively() && QDir().mkpath(dir))
            return true;
        std::fprintf(stderr, "cannot empty %s\n", qPrintable(dir));
        return false;
    };

    bench::Contender draw{"draw only", [&] {
        for (int i = 0; i < frames; ++i)
            if (frame(i).isNull()) {
                std::fprintf(stderr, "%s: frame %d could not be drawn\n", name, i);
                return false;
            }
        return true;
    }};
    bench::Contender sequential{"sequential", [&] {
        if (!fresh(sequentialDir))
            return false;
        for (int i = 0; i < frames; ++i) {
            const QString path = QDir(sequentialDir).filePath(frameFileName(i));
            if (!frame(i).save(path, "PNG")) {
                std::fprintf(stderr, "%s: could not write %s\n", name, qPrintable(path));
                return false;
            }
        }
        return true;
    }};
    bench::Contender pipeline{"pipeline", [&] {
        if (!fresh(pipelineDir))
            return false;
        QString error;
        if (renderFrameSequence(frames, frame, pipelineDir, &error))
            return true;
        std::fprintf(stderr, "%s: pipeline failed: %s\n", name, qPrintable(error));
        return false;
    }};
    if (!bench::alternate({&draw, &sequential, &pipeline}, rounds))
        return false;

    std::printf("%s, %d frames, %d alternating rounds after one warm-up\n", name, frames, rounds);
    std::printf("  draw only (sequential)   %s\n", qPrintable(draw.samples.text(frames, "ms/frame")));
    std::printf("  sequential draw + save   %s\n",
                qPrintable(sequential.samples.text(frames, "ms/frame")));
    std::printf("  pipeline (%2d workers)    %s\n", QThread::idealThreadCount(),
                qPrintable(pipeline.samples.text(frames, "ms/frame")));
    std::printf("  speed-up                 %s\n",
                qPrintable(bench::ratioText(sequential.samples, pipeline.samples)));
    const bool same = sameFiles(sequentialDir, pipelineDir, frames);
    std::printf("  files identical: %s\n", same ? "yes" : "NO");
    std::fflush(stdout);
    QDir(sequentialDir).removeRecursively();
    QDir(pipelineDir).removeRecursively();
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int frames = args.size() > 1 ? args.at(1).toInt() : 108;
    const int size = args.size() > 2 ? args.at(2).toInt() : 512;
    const int rounds = args.size() > 4 ? args.at(4).toInt() : 5;
    if (frames < 1 || size < 32 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_card [frames>=1] [size>=32] [picture|-] [rounds>=1]\n");
        return 2;
    }
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench_card_XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }

    const QString magick = findImageMagick();
    QImage front = args.size() > 3 && args.at(3) != QLatin1String("-") ? loadPicture(args.at(3)) : builtinPicture(magick, root.path(), QStringLiteral("wizard"));
    QImage back = builtinPicture(magick, root.path(), QStringLiteral("rose"));
    if (front.isNull())
        front = paintedPicture(480, 640);
    std::printf("front %dx%d, back %s, frames %d x %d px, %d cores\n", front.width(),
                front.height(), back.isNull() ? "none" : "rose:", size, size,
                QThread::idealThreadCount());
    std::fflush(stdout);

    // Spin + yaw: 18 fps over 6 s, one in-plane turn and two yaw turns per loop.
    const CardFaces faces = makeCardFaces(front, back, size, Qt::transparent, true, false);
    const CardMotion motion = makeCardMotion(frames, 6, 60.0, 2.0, true, true, false, 1);
    if (!run("spin + yaw", frames,
             [faces, motion](int i) { return renderCardFrame(faces, motion, i); }, root.path(),
             rounds))
        return 1;

    const QImage canvas = fitToSquareCanvas(front, size, Qt::white);
    if (!run("oscillate", frames,
             [canvas, frames](int i) {
                 return renderOscillationFrame(canvas, Qt::white, oscillationAngle(i, frames, 30.0));
             },
             root.path(), rounds))
        return 1;

    std::printf("peak resident memory %.0f MB (one frame is %.1f MB)\n", peakMegabytes(),
                size * double(size) * 4 / (1024.0 * 1024.0));
    return 0;
}
