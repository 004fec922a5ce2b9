// Card and oscillation benchmark: draws a spin + yaw card animation and an oscillation from a
// real-looking picture, once with the plain sequential loop (draw frame i, save it as PNG, next)
// and once through the frame pipeline (renderFrameSequence, one worker per core). Prints the
// milliseconds per frame of drawing alone, of each loop, the speed-up, whether both folders hold
// byte-identical files, and the peak resident memory of the process.
//
// Build and run (from the repository root):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target bench_card
//   QT_QPA_PLATFORM=offscreen build/bench/bench_card [frames=108] [size=512] [picture]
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

#include "output/framesequence.h"
#include "output/imagemagick.h"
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

// Times drawing alone, the sequential loop and the pipeline for one animation.
void run(const char* name, int frames, const FrameFunction& frame, const QString& root)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < frames; ++i)
        frame(i);
    const double drawMs = timer.nsecsElapsed() / 1e6;

    const QString sequentialDir = QDir(root).filePath(QStringLiteral("%1_seq").arg(name));
    QDir().mkpath(sequentialDir);
    timer.restart();
    for (int i = 0; i < frames; ++i)
        frame(i).save(QDir(sequentialDir).filePath(frameFileName(i)), "PNG");
    const double sequentialMs = timer.nsecsElapsed() / 1e6;

    const QString pipelineDir = QDir(root).filePath(QStringLiteral("%1_pipe").arg(name));
    QString error;
    timer.restart();
    const bool ok = renderFrameSequence(frames, frame, pipelineDir, &error);
    const double pipelineMs = timer.nsecsElapsed() / 1e6;

    std::printf("%s, %d frames\n", name, frames);
    std::printf("  draw only (sequential)   %8.2f ms/frame\n", drawMs / frames);
    std::printf("  sequential draw + save   %8.2f ms/frame\n", sequentialMs / frames);
    if (!ok) {
        std::printf("  pipeline failed: %s\n", qPrintable(error));
        std::fflush(stdout);
        return;
    }
    std::printf("  pipeline (%2d workers)    %8.2f ms/frame   speed-up %.1fx\n",
                QThread::idealThreadCount(), pipelineMs / frames, sequentialMs / pipelineMs);
    std::printf("  files identical: %s\n", sameFiles(sequentialDir, pipelineDir, frames) ? "yes" : "NO");
    std::fflush(stdout);
    QDir(sequentialDir).removeRecursively();
    QDir(pipelineDir).removeRecursively();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int frames = args.size() > 1 ? args.at(1).toInt() : 108;
    const int size = args.size() > 2 ? args.at(2).toInt() : 512;
    if (frames < 1 || size < 32) {
        std::fprintf(stderr, "usage: bench_card [frames>=1] [size>=32] [picture]\n");
        return 2;
    }
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/bench_card_XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }

    const QString magick = findImageMagick();
    QImage front = args.size() > 3 ? loadPicture(args.at(3)) : builtinPicture(magick, root.path(), QStringLiteral("wizard"));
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
    run("spin + yaw", frames,
        [faces, motion](int i) { return renderCardFrame(faces, motion, i); }, root.path());

    const QImage canvas = fitToSquareCanvas(front, size, Qt::white);
    run("oscillate", frames,
        [canvas, frames](int i) {
            return renderOscillationFrame(canvas, Qt::white, oscillationAngle(i, frames, 30.0));
        },
        root.path());

    std::printf("peak resident memory %.0f MB (one frame is %.1f MB)\n", peakMegabytes(),
                size * double(size) * 4 / (1024.0 * 1024.0));
    return 0;
}
