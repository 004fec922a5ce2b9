// Live preview cost: how fast each motion's frames draw at preview size, on one core and on all,
// and how far a preview drawn at its own size is from the full-size frames scaled down.
//
// Build and run:
//   cmake --build <build dir> --target bench_livepreview
//   QT_QPA_PLATFORM=offscreen <build dir>/bench/bench_livepreview [picture] [frames] [edge]
// With no picture (or "-") a 1600 x 1000 picture is painted in code. Defaults: 72 frames (4 s at
// 18 fps) at an edge of 256 px. For each motion it prints the time to prepare (read and fit the
// picture), milliseconds per frame and frames per second on one thread and on every core, for a GIF
// of the edge's size (the preview plays its frames as they are) and for a GIF four times as big
// (the preview draws at twice the edge and scales down). Then, for GIFs of 2, 4 and 8 times the
// edge, how far a preview drawn directly at the edge and one drawn at twice the edge are from the
// GIF's own frames scaled down: mean and largest channel difference, share of pixels off by more
// than 24. Last, the preview itself plays the longest loop the form allows (1250 frames) in a
// label, with its resident memory early and at its largest.

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QThread>

#include "render/generaterequest.h"
#include "render/previewanimation.h"
#include "ui/motionpreview.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

// Smooth gradients, soft shapes with transparent edges, a fine grid and text: the detail that tells
// a preview drawn small from one shrunk from a big frame.
QImage paintedPicture()
{
    QImage picture(1600, 1000, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 1000);
    sky.setColorAt(0.0, QColor(230, 240, 255));
    sky.setColorAt(0.5, QColor(20, 80, 160));
    sky.setColorAt(1.0, QColor(240, 200, 120));
    p.setBrush(sky);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(60, 40, 1480, 920), 120, 120);
    const QPointF centres[] = { { 400, 350 }, { 900, 500 }, { 1250, 300 }, { 1000, 750 } };
    for (const QPointF& c : centres) {
        QRadialGradient land(c, 200);
        land.setColorAt(0.0, QColor(90, 160, 60));
        land.setColorAt(0.7, QColor(150, 130, 70, 220));
        land.setColorAt(1.0, QColor(150, 130, 70, 0));
        p.setBrush(land);
        p.drawEllipse(c, 200, 150);
    }
    p.setPen(QPen(QColor(255, 255, 255, 140), 2));
    for (int x = 100; x < 1500; x += 50)
        p.drawLine(x, 80, x, 920);
    p.setPen(Qt::black);
    p.setFont(QFont(QStringLiteral("Sans"), 90, QFont::Bold));
    p.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Rotoloop"));
    return picture;
}

struct Motion
{
    const char* name;
    GenerateRequest request;
};

std::vector<Motion> motions(const QString& picture, int frames)
{
    GenerateRequest base;
    base.frontPath = picture;
    base.fps = 18;
    base.seconds = std::max(1, (frames + 17) / 18);
    base.duration = base.seconds;
    base.background = Qt::white;
    base.yawTurns = 1.0;
    base.flipCycles = 1;
    base.amplitude = 30.0;
    base.globeTurns = 1.0;
    const auto with = [&base](auto change) {
        GenerateRequest request = base;
        change(request);
        return request;
    };
    return {
        { "spin", with([](GenerateRequest& r) { r.spin = true; }) },
        { "yaw", with([](GenerateRequest& r) { r.yaw = true; }) },
        { "flip", with([](GenerateRequest& r) { r.flip = true; }) },
        { "spin+yaw+flip",
          with([](GenerateRequest& r) { r.spin = r.yaw = r.flip = true; }) },
        { "flip, cropped", with([](GenerateRequest& r) { r.flip = r.crop = true; }) },
        { "oscillate", with([](GenerateRequest& r) { r.oscillate = true; }) },
        { "globe horizontal", with([](GenerateRequest& r) { r.globe = true; }) },
        { "globe vertical",
          with([](GenerateRequest& r) { r.globe = true; r.globeAxis = GlobeVertical; }) },
        { "globe both",
          with([](GenerateRequest& r) { r.globe = true; r.globeAxis = GlobeBoth; }) },
        { "globe zoom 150 %",
          with([](GenerateRequest& r) { r.globe = true; r.globeZoom = 150.0; }) },
    };
}

// Milliseconds per frame for all frames of `animation` drawn on `threads` threads.
double drawAll(const Animation& animation, int frames, int threads)
{
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int index = next++; index < frames; index = next++)
            if (animation.frame(index).isNull())
                std::abort();
    };
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& worker : pool)
        worker.join();
    return double(timer.nsecsElapsed()) / 1e6 / frames;
}

struct Difference
{
    double mean = 0.0;
    int largest = 0;
    double farOff = 0.0; // share of pixels with a channel off by more than 24
};

// Channels compared premultiplied: a transparent pixel is transparent whatever colour it keeps.
Difference difference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Difference d;
    if (x.size() != y.size()) {
        d.largest = 255;
        return d;
    }
    qint64 sum = 0;
    qint64 far = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            int worst = 0;
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((p[col] >> shift) & 0xff)
                                                 - int((q[col] >> shift) & 0xff)));
            sum += worst;
            far += worst > 24;
            d.largest = std::max(d.largest, worst);
        }
    }
    const double pixels = double(x.width()) * x.height();
    d.mean = sum / pixels;
    d.farOff = far / pixels;
    return d;
}

Difference againstScaledFrames(GenerateRequest request, int gifSize, int edge, int frames,
                               PreviewScaling scaling)
{
    request.size = gifSize;
    Animation preview;
    Animation scaled;
    if (!preparePreviewAnimation(request, edge, scaling, {}, &preview, nullptr)
        || !preparePreviewAnimation(request, edge, PreviewScaling::ScaledFrames, {}, &scaled,
                                    nullptr))
        std::abort();
    Difference worst;
    // A handful of frames spread over the loop, the first included.
    for (int k = 0; k < 6; ++k) {
        const int index = k * frames / 6;
        const Difference d = difference(preview.frame(index), scaled.frame(index));

        worst.mean = std::max(worst.mean, d.mean);
        worst.largest = std::max(worst.largest, d.largest);
        worst.farOff = std::max(worst.farOff, d.farOff);
    }
    return worst;
}

// Resident memory of this process, in megabytes.
double residentMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0.0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * 4096.0 / (1024.0 * 1024.0) : 0.0;
}

// The preview itself playing the form's longest loop (50 fps for 25 s: 1250 frames) in a label:
// resident memory early on and after `played` frames.
void playLongLoop(const GenerateRequest& base, int edge, int played)
{
    GenerateRequest request = base;
    request.fps = 50;
    request.seconds = 25;
    request.duration = 25.0;
    request.size = 2 * edge;
    QLabel label;
    label.resize(edge, edge);
    MotionPreview preview(&label, [request] { return request; }, {}, {}, nullptr);
    int shown = 0;
    double early = 0.0;
    double peak = 0.0;
    QObject::connect(&preview, &MotionPreview::frameShown, [&](int) {
        ++shown;
        const double now = residentMegabytes();
        peak = std::max(peak, now);
        if (shown == 25)
            early = now;
    });
    QElapsedTimer timer;
    timer.start();
    preview.formChanged();
    while (shown < played && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("%-17s %d of %d frames in %.1f s (GIF rate 50 fps); resident memory after 25 "
                "frames %.1f MB, largest %.1f MB\n",
                base.globe ? "globe, 1250 fr" : "spin, 1250 fr", shown,
                preview.animation().frameCount, timer.elapsed() / 1000.0, early, peak);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTemporaryDir dir;
    QString picture = args.size() > 1 ? args.at(1) : QString();
    if (picture.isEmpty() || picture == QLatin1String("-")) {
        picture = dir.filePath(QStringLiteral("painted.png"));
        if (!dir.isValid() || !paintedPicture().save(picture)) {
            std::fprintf(stderr, "could not write the painted picture\n");
            return 1;
        }
    }
    const int frames = args.size() > 2 ? args.at(2).toInt() : 72;
    const int edge = args.size() > 3 ? args.at(3).toInt() : 256;
    if (frames < 1 || edge < 64) {
        std::fprintf(stderr, "usage: bench_livepreview [picture] [frames] [edge >= 64]\n");
        return 1;
    }
    const int cores = QThread::idealThreadCount();
    std::printf("preview edge %d px, %d frames; threads: 1 and %d\n", edge, frames, cores);
    std::printf("speed: a GIF of %d px (its frames are the preview's) and a GIF of %d px shown\n"
                "supersampled (drawn at %d, scaled to %d)\n",
                edge, 4 * edge, 2 * edge, edge);
    std::printf("difference from the GIF's frames scaled down: mean / largest channel step / share "
                "of pixels off by more than 24\n\n");
    std::printf("%-17s %7s %8s %6s %8s %6s | %7s %8s %6s %8s %6s\n", "", "prep ms", "1 thr ms",
                "fps", "N thr ms", "fps", "prep ms", "1 thr ms", "fps", "N thr ms", "fps");
    struct Row
    {
        const char* name;
        GenerateRequest request;
        int count;
    };
    std::vector<Row> rows;
    for (Motion& motion : motions(picture, frames)) {
        double prepare[2];
        double one[2];
        double all[2];
        int count = frames;
        for (int k = 0; k < 2; ++k) {
            GenerateRequest request = motion.request;
            request.size = k == 0 ? edge : 4 * edge;
            const PreviewScaling scaling = k == 0 ? PreviewScaling::Direct : PreviewScaling::Supersampled;
            QElapsedTimer timer;
            timer.start();
            Animation animation;
            QString error;
            if (!preparePreviewAnimation(request, edge, scaling, {}, &animation, &error)) {
                std::fprintf(stderr, "%s: %s\n", motion.name, qPrintable(error));
                return 1;
            }
            prepare[k] = double(timer.nsecsElapsed()) / 1e6;
            count = std::min(frames, animation.frameCount);
            one[k] = drawAll(animation, count, 1);
            all[k] = drawAll(animation, count, cores);
        }
        std::printf("%-17s %7.1f %8.2f %6.0f %8.2f %6.0f | %7.1f %8.2f %6.0f %8.2f %6.0f\n",
                    motion.name, prepare[0], one[0], 1000.0 / one[0], all[0], 1000.0 / all[0],
                    prepare[1], one[1], 1000.0 / one[1], all[1], 1000.0 / all[1]);
        rows.push_back({ motion.name, motion.request, count });
    }

    std::printf("\n%-17s %-6s %-21s %-21s %-21s\n", "", "", "GIF 2x edge", "GIF 4x edge",
                "GIF 8x edge");
    for (const Row& row : rows) {
        for (PreviewScaling scaling : { PreviewScaling::Direct, PreviewScaling::Supersampled }) {
            std::printf("%-17s %-6s", scaling == PreviewScaling::Direct ? row.name : "",
                        scaling == PreviewScaling::Direct ? "direct" : "super");
            for (int factor : { 2, 4, 8 }) {
                const Difference d =
                    againstScaledFrames(row.request, factor * edge, edge, row.count, scaling);
                std::printf(" %5.2f %3d %5.1f%%     ", d.mean, d.largest, d.farOff * 100.0);
            }
            std::printf("\n");
        }
    }

    std::printf("\nplaying in a label of %d px, drawn at %d and scaled:\n", edge, 2 * edge);
    for (const Row& row : rows)
        if (row.request.globe || row.request.spin)
            if (QLatin1String(row.name) == QLatin1String("spin")
                || QLatin1String(row.name) == QLatin1String("globe both"))
                playLongLoop(row.request, edge, 300);
    return 0;
}
