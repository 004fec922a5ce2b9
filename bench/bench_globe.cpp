// Globe frame rendering: a plain single-threaded loop against the frame pipeline.
//
// Build and run:
//   cmake --build <build dir> --target bench_globe
//   QT_QPA_PLATFORM=offscreen <build dir>/bench/bench_globe [texture] [frames] [size]
// With no texture (or "-") a 1024 x 512 picture is painted in code (a real one: `convert rose: rose.png`).
// Defaults: 24 frames of 512 x 512. Prints milliseconds per frame for drawing alone, drawing and
// writing in one thread, and the pipeline on every core, with the speed-up, and checks that the
// pipeline wrote the same files as the loop.

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QThread>

#include "output/framesequence.h"
#include "render/globe.h"
#include "render/imageprep.h"
#include "render/picturereader.h"

#include <cstdio>

namespace {

// Sky-to-sea bands, a few soft "continents", a grid and some text: smooth areas and sharp edges.
QImage paintedTexture()
{
    QImage texture(1024, 512, QImage::Format_ARGB32);
    QPainter p(&texture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sea(0, 0, 0, 512);
    sea.setColorAt(0.0, QColor(230, 240, 255));
    sea.setColorAt(0.5, QColor(20, 80, 160));
    sea.setColorAt(1.0, QColor(240, 240, 250));
    p.fillRect(texture.rect(), sea);
    const QPointF centres[] = { { 200, 200 }, { 520, 260 }, { 800, 180 }, { 650, 380 } };
    for (const QPointF& c : centres) {
        QRadialGradient land(c, 110);
        land.setColorAt(0.0, QColor(90, 160, 60));
        land.setColorAt(0.7, QColor(150, 130, 70, 220));
        land.setColorAt(1.0, QColor(150, 130, 70, 0));
        p.setBrush(land);
        p.setPen(Qt::NoPen);
        p.drawEllipse(c, 110, 80);
    }
    p.setPen(QPen(QColor(255, 255, 255, 120), 1));
    for (int x = 0; x < 1024; x += 64)
        p.drawLine(x, 0, x, 512);
    for (int y = 0; y < 512; y += 64)
        p.drawLine(0, y, 1024, y);
    p.setPen(Qt::black);
    p.setFont(QFont(QStringLiteral("Sans"), 40, QFont::Bold));
    p.drawText(texture.rect(), Qt::AlignCenter, QStringLiteral("Rotoloop"));
    return texture;
}

double msPerFrame(qint64 ms, int frames)
{
    return double(ms) / frames;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool painted = args.size() < 2 || args.at(1).isEmpty() || args.at(1) == QLatin1String("-");
    const QImage texture = (painted ? paintedTexture() : loadPicture(args.at(1)))
                               .convertToFormat(QImage::Format_ARGB32);
    const int frames = args.size() > 2 ? args.at(2).toInt() : 24;
    const int size = args.size() > 3 ? args.at(3).toInt() : 512;
    if (texture.isNull() || frames < 1 || size < 1) {
        std::fprintf(stderr, "usage: bench_globe [texture] [frames] [size]\n");
        return 1;
    }

    const double step = 360.0 / frames;
    const FrameFunction frame = [&texture, size, step](int index) {
        return renderGlobeFrame(texture, QImage(), size, Qt::transparent, index * step, Qt::white,
                                true, GlobeBoth);
    };

    std::printf("globe: %d frames of %d x %d from a %d x %d texture, %d threads\n", frames, size,
                size, texture.width(), texture.height(), QThread::idealThreadCount());

    QElapsedTimer timer;
    timer.start();
    qint64 checksum = 0;
    for (int i = 0; i < frames; ++i)
        checksum += frame(i).pixel(size / 2, size / 2);
    const qint64 drawMs = timer.elapsed();

    QTemporaryDir loopDir;
    QTemporaryDir pipelineDir;
    timer.restart();
    for (int i = 0; i < frames; ++i)
        frame(i).save(loopDir.filePath(frameFileName(i)), "PNG", -1);
    const qint64 loopMs = timer.elapsed();

    timer.restart();
    QString error;
    if (!renderFrameSequence(frames, frame, pipelineDir.path(), &error)) {
        std::fprintf(stderr, "pipeline failed: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 pipelineMs = timer.elapsed();

    int differing = 0;
    for (int i = 0; i < frames; ++i) {
        QFile a(loopDir.filePath(frameFileName(i)));
        QFile b(pipelineDir.filePath(frameFileName(i)));
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll())
            ++differing;
    }

    std::printf("draw only, one thread:      %8.2f ms/frame (checksum %lld)\n",
                msPerFrame(drawMs, frames), checksum);
    std::printf("draw + write, one thread:   %8.2f ms/frame\n", msPerFrame(loopMs, frames));
    std::printf("draw + write, pipeline:     %8.2f ms/frame\n", msPerFrame(pipelineMs, frames));
    std::printf("speed-up over the loop:     %8.2f x\n",
                pipelineMs > 0 ? double(loopMs) / pipelineMs : 0.0);
    std::printf("files differing from loop:  %d\n", differing);
    return differing == 0 ? 0 : 1;
}
