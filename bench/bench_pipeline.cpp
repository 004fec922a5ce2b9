// Frame pipeline benchmark: draws and writes the same animation with the plain sequential
// loop (draw frame i, save it, next) and through renderFrameSequence, then prints the wall
// time of each, the speed-up, the most frames alive at once in each run, and whether the two
// folders hold byte-identical files.
//
// Build and run (from the repository root):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target bench_pipeline
//   build/bench/bench_pipeline [frames=120] [size=512] [threads=0 (one per core)] [rounds=5]
//
// Both run once to warm up, then `rounds` times in alternating order; the medians and min-max
// spreads are printed, and the speed-up as the ratio of the medians with the spread over rounds.
//
// The frames go to a fresh folder under the system temporary location, removed at the end.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QThread>

#include "bench/benchstats.h"
#include "output/imagemagick/framesequence.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Counts frames alive at once: every frame owns a heap buffer whose clean-up function runs when
// the last copy of the image is gone.
struct LiveFrames
{
    std::atomic<int> live{0};
    std::atomic<int> peak{0};

    void reset() { live = 0; peak = 0; }

    QImage make(int size)
    {
        struct Buffer
        {
            LiveFrames* owner;
            std::vector<uchar> bytes;
        };
        auto* buffer = new Buffer{this, std::vector<uchar>(size_t(size) * size_t(size) * 4)};
        const int now = ++live;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        return QImage(buffer->bytes.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied,
                      [](void* info) {
                          auto* b = static_cast<Buffer*>(info);
                          --b->owner->live;
                          delete b;
                      },
                      buffer);
    }
};

// A card-like frame with real painting work: a gradient disc, a turning star and rings, all
// antialiased on a transparent canvas, different for every frame.
QImage drawFrame(LiveFrames& counter, int index, int count, int size)
{
    QImage image = counter.make(size);
    image.fill(Qt::transparent);
    const double turn = 2.0 * M_PI * index / count;
    const QPointF centre(size / 2.0, size / 2.0);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient glow(centre, size * 0.48);
    glow.setColorAt(0.0, QColor::fromHsvF(std::fmod(index / double(count), 1.0), 0.6, 1.0, 0.95));
    glow.setColorAt(1.0, QColor(20, 30, 60, 200));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, size * 0.48 * (0.6 + 0.4 * std::fabs(std::cos(turn))), size * 0.48);

    QPainterPath star;
    for (int k = 0; k < 10; ++k) {
        const double r = (k % 2 ? 0.18 : 0.42) * size;
        const double a = turn + k * M_PI / 5.0;
        const QPointF point = centre + QPointF(r * std::cos(a), r * std::sin(a));
        k == 0 ? star.moveTo(point) : star.lineTo(point);
    }
    star.closeSubpath();
    QLinearGradient shine(0, 0, size, size);
    shine.setColorAt(0.0, QColor(255, 240, 180, 230));
    shine.setColorAt(1.0, QColor(200, 80, 40, 230));
    p.setBrush(shine);
    p.drawPath(star);

    p.setBrush(Qt::NoBrush);
    for (int ring = 1; ring <= 6; ++ring) {
        p.setPen(QPen(QColor(255, 255, 255, 40 * ring), 1.5 + ring * 0.5));
        p.drawEllipse(centre, size * 0.07 * ring, size * 0.07 * ring * (0.5 + 0.5 * std::sin(turn)));
    }
    return image;
}

bool sameFiles(const QString& a, const QString& b, int count)
{
    for (int i = 0; i < count; ++i) {
        QFile fa(a + "/" + frameFileName(i));
        QFile fb(b + "/" + frameFileName(i));
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.readAll() != fb.readAll())
            return false;
    }
    return QDir(b).entryList(QDir::Files).size() == count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int frames = args.size() > 1 ? args[1].toInt() : 120;
    const int size = args.size() > 2 ? args[2].toInt() : 512;
    FramePipelineOptions options;
    options.threads = args.size() > 3 ? args[3].toInt() : 0;
    const int rounds = args.size() > 4 ? args[4].toInt() : 5;
    if (frames <= 0 || size <= 0 || options.threads < 0 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_pipeline [frames] [size] [threads] [rounds]\n");
        return 2;
    }

    QTemporaryDir work(QDir::tempPath() + "/rotoloop_bench_XXXXXX");
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const QString sequentialDir = work.filePath("sequential");
    const QString pipelineDir = work.filePath("pipeline");
    LiveFrames counter;
    int sequentialPeak = 0;
    int pipelinePeak = 0;

    // Each run starts from an empty folder, so no run overwrites files another left.
    const auto fresh = [](const QString& dir) {
        return QDir(dir).removeRecursively() && QDir().mkpath(dir);
    };
    bench::Contender sequential{"sequential", [&] {
        if (!fresh(sequentialDir)) {
            std::fprintf(stderr, "cannot empty %s\n", qPrintable(sequentialDir));
            return false;
        }
        counter.reset();
        for (int i = 0; i < frames; ++i) {
            const QImage image = drawFrame(counter, i, frames, size);
            if (!image.save(sequentialDir + "/" + frameFileName(i), "PNG", -1)) {
                std::fprintf(stderr, "sequential write of frame %d failed\n", i);
                return false;
            }
        }
        sequentialPeak = counter.peak;
        return true;
    }};
    bench::Contender pipeline{"pipeline", [&] {
        if (!fresh(pipelineDir)) {
            std::fprintf(stderr, "cannot empty %s\n", qPrintable(pipelineDir));
            return false;
        }
        counter.reset();
        QString error;
        if (!renderFrameSequence(
                frames, [&](int i) { return drawFrame(counter, i, frames, size); }, pipelineDir,
                &error, options)) {
            std::fprintf(stderr, "pipeline failed: %s\n", qPrintable(error));
            return false;
        }
        pipelinePeak = counter.peak;
        return true;
    }};
    if (!bench::alternate({&sequential, &pipeline}, rounds))
        return 1;

    const int threads = options.threads > 0 ? options.threads : QThread::idealThreadCount();
    std::printf("%d frames of %dx%d, %d worker threads, %d alternating rounds after one warm-up\n",
                frames, size, size, threads, rounds);
    std::printf("sequential loop: %s, peak live frames %d\n",
                qPrintable(sequential.samples.text(frames, "ms/frame")), sequentialPeak);
    std::printf("pipeline:        %s, peak live frames %d\n",
                qPrintable(pipeline.samples.text(frames, "ms/frame")), pipelinePeak);
    std::printf("speed-up:        %s\n",
                qPrintable(bench::ratioText(sequential.samples, pipeline.samples)));
    const bool same = sameFiles(sequentialDir, pipelineDir, frames);
    std::printf("files identical: %s\n", same ? "yes" : "NO");
    std::printf("memory held:     at most %d frames x %.1f MB = %.1f MB (all frames: %.1f MB)\n",
                pipelinePeak, size * size * 4 / 1048576.0, pipelinePeak * size * size * 4 / 1048576.0,
                frames * size * size * 4 / 1048576.0);
    return same ? 0 : 1;
}
