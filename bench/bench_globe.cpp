// Globe frame rendering: a plain single-threaded loop against the frame pipeline.
//
// Build and run:
//   cmake --build <build dir> --target bench_globe
//   QT_QPA_PLATFORM=offscreen <build dir>/bench/bench_globe [texture] [frames] [size] [rounds]
// With no texture (or "-") a 1024 x 512 picture is painted in code (a real one: `convert rose: rose.png`).
// Defaults: 24 frames of 512 x 512, 5 rounds. For the horizontal and the tumbling axis, prints
// milliseconds per frame for drawing alone on one thread and on every core (with nanoseconds per
// sphere pixel), drawing and writing in one thread, and the pipeline on every core, with the
// speed-up, and checks that the pipeline wrote the same files as the loop. Each measurement runs
// once to warm up, then `rounds` times alternating with the others: median and min-max spread.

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

#include "bench/benchstats.h"
#include "output/imagemagick/framesequence.h"
#include "render/globe.h"
#include "render/imageprep.h"
#include "render/picturereader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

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

// Pixels of a size x size frame that show the sphere.
qint64 spherePixels(int size)
{
    qint64 count = 0;
    GlobePoint point;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            count += globeViewPoint(x, y, size * 0.5, &point) ? 1 : 0;
    return count;
}

// Draws frames 0 .. frames-1 on `threads` threads without writing them; false if one is null.
bool drawAll(const FrameFunction& frame, int frames, int threads)
{
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    const auto work = [&] {
        for (int i = next++; i < frames; i = next++)
            if (frame(i).isNull())
                ok = false;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& worker : pool)
        worker.join();
    return ok;
}

// The frame the per-point functions give pixel by pixel (view point, turn, longitude and latitude,
// texture, shading): what the table's frames are held against.
QImage perPointFrame(const QImage& texture, int size, double angle, GlobeAxis axis)
{
    QImage frame(size, size, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    const GlobeTurn turn = globeTurn(angle, axis);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            GlobePoint view;
            if (!globeViewPoint(x, y, size * 0.5, &view))
                continue;
            const GlobePoint point = turnGlobePoint(turn, view);
            double longitude = 0.0;
            double latitude = 0.0;
            globeLongitudeLatitude(point, &longitude, &latitude);
            const QRgb colour = shadeGlobeColour(
                sampleGlobeTexture(texture, QImage(), Qt::white, longitude, latitude), point.z);
            reinterpret_cast<QRgb*>(frame.scanLine(y))[x] = qPremultiply(colour);
        }
    return frame;
}

// The largest channel difference between two frames of one size and the pixels that differ.
void compareFrames(const QImage& a, const QImage& b, int* largest, qint64* differing)
{
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (p[x] == q[x])
                continue;
            ++*differing;
            for (int shift = 0; shift < 32; shift += 8)
                *largest = std::max(*largest, std::abs(int((p[x] >> shift) & 0xff)
                                                       - int((q[x] >> shift) & 0xff)));
        }
    }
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

    const int rounds = args.size() > 4 ? args.at(4).toInt() : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: bench_globe [texture] [frames] [size] [rounds]\n");
        return 1;
    }
    const int cores = QThread::idealThreadCount();
    const qint64 sphere = spherePixels(size);
    std::printf("globe: %d frames of %d x %d (%lld sphere pixels each) from a %d x %d texture, "
                "%d threads, %d alternating rounds after one warm-up\n",
                frames, size, size, static_cast<long long>(sphere), texture.width(),
                texture.height(), cores, rounds);

    QTemporaryDir loopDir;
    QTemporaryDir pipelineDir;
    if (!loopDir.isValid() || !pipelineDir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const auto fresh = [](const QString& dir) {
        if (QDir(dir).removeRecursively() && QDir().mkpath(dir))
            return true;
        std::fprintf(stderr, "cannot empty %s\n", qPrintable(dir));
        return false;
    };

    int status = 0;
    for (const GlobeAxis axis : {GlobeHorizontal, GlobeBoth}) {
        const double step = (axis == GlobeBoth ? 720.0 : 360.0) / frames;
        // One table for the run, as the animation makes it.
        const GlobeTable table(size, axis);
        const FrameFunction frame = [&texture, &table, step](int index) {
            return renderGlobeFrame(table, texture, QImage(), Qt::transparent, index * step,
                                    Qt::white, true);
        };
        bench::Contender drawOne{"draw, one thread", [&] {
            if (drawAll(frame, frames, 1))
                return true;
            std::fprintf(stderr, "a frame could not be drawn\n");
            return false;
        }};
        bench::Contender drawAllCores{"draw, all cores", [&] {
            if (drawAll(frame, frames, cores))
                return true;
            std::fprintf(stderr, "a frame could not be drawn\n");
            return false;
        }};
        bench::Contender loop{"draw + write, one thread", [&] {
            if (!fresh(loopDir.path()))
                return false;
            for (int i = 0; i < frames; ++i) {
                const QString path = QDir(loopDir.path()).filePath(frameFileName(i));
                if (!frame(i).save(path, "PNG", -1)) {
                    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
                    return false;
                }
            }
            return true;
        }};
        bench::Contender pipeline{"pipeline", [&] {
            if (!fresh(pipelineDir.path()))
                return false;
            QString error;
            if (renderFrameSequence(frames, frame, pipelineDir.path(), &error))
                return true;
            std::fprintf(stderr, "pipeline failed: %s\n", qPrintable(error));
            return false;
        }};
        if (!bench::alternate({&drawOne, &drawAllCores, &loop, &pipeline}, rounds))
            return 1;

        int differing = 0;
        for (int i = 0; i < frames; ++i) {
            QFile a(QDir(loopDir.path()).filePath(frameFileName(i)));
            QFile b(QDir(pipelineDir.path()).filePath(frameFileName(i)));
            if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)
                || a.readAll() != b.readAll())
                ++differing;
        }
        // Nanoseconds of wall time per sphere pixel drawn: on all cores that is the machine's
        // throughput, not one pixel's latency.
        const double pixels = double(sphere) * frames / 1e6; // ms -> ns per pixel
        std::printf("%s axis\n", axis == GlobeBoth ? "tumbling (both)" : "horizontal");
        std::printf("  draw only, one thread:      %s, %.1f ns per sphere pixel\n",
                    qPrintable(drawOne.samples.text(frames, "ms/frame")),
                    drawOne.samples.median() / pixels);
        std::printf("  draw only, %2d threads:      %s, %.2f ns per sphere pixel\n", cores,
                    qPrintable(drawAllCores.samples.text(frames, "ms/frame")),
                    drawAllCores.samples.median() / pixels);
        std::printf("  draw + write, one thread:   %s\n",
                    qPrintable(loop.samples.text(frames, "ms/frame")));
        std::printf("  draw + write, pipeline:     %s\n",
                    qPrintable(pipeline.samples.text(frames, "ms/frame")));
        std::printf("  speed-up over the loop:     %s\n",
                    qPrintable(bench::ratioText(loop.samples, pipeline.samples)));
        std::printf("  files differing from loop:  %d\n", differing);
        int largest = 0;
        qint64 pixelsOff = 0;
        for (int i = 0; i < frames; ++i)
            compareFrames(frame(i), perPointFrame(texture, size, i * step, axis), &largest,
                          &pixelsOff);
        std::printf("  against the per-point functions: %lld of %lld sphere pixels differ, "
                    "by at most %d of 255 in a channel\n",
                    static_cast<long long>(pixelsOff), static_cast<long long>(sphere) * frames,
                    largest);
        std::fflush(stdout);
        if (differing)
            status = 1;
    }
    return status;
}
