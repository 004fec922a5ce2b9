// Preview benchmark: reads one picture the way a preview does (loadPicturePreview at a bound, as
// the window's preview label and the picker's panel do) or whole (loadPicture, as a run does),
// then prints the wall time, the size read and the process's peak resident memory. Run one mode
// per process, since the peak is the process's own.
//
// Build and run (from the repository root):
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target bench_preview
//   build/bench/bench_preview <picture> [preview|full] [bound=400]
//   build/bench/bench_preview --make <folder>   writes big.png, big.jpg and big.gif (16000 x 16000)

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>

#include "render/picturereader.h"

#include <cstdio>

#include <sys/resource.h>

namespace {

long peakKilobytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Pictures that decode to 16000 x 16000 (977 MB) from small files.
int makePictures(const QString& folder)
{
    QDir().mkpath(folder);
    QImage image(16000, 16000, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QPainter painter(&image);
    painter.fillRect(0, 0, 8000, 8000, QColor(40, 40, 200));
    painter.end();
    const bool ok = image.save(QDir(folder).filePath(QStringLiteral("big.png")))
                    && image.save(QDir(folder).filePath(QStringLiteral("big.jpg")), "JPEG", 80);
    // One pixel on a 16000 x 16000 logical screen: a few dozen bytes.
    QFile gif(QDir(folder).filePath(QStringLiteral("big.gif")));
    const QByteArray bytes("GIF89a\x80\x3e\x80\x3e\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                           "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                           36);
    return ok && gif.open(QIODevice::WriteOnly) && gif.write(bytes) == bytes.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args.at(1) == QLatin1String("--make"))
        return makePictures(args.at(2));
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s <picture> [preview|full] [bound]\n", argv[0]);
        return 2;
    }
    const bool full = args.value(2) == QLatin1String("full");
    const int bound = args.size() > 3 ? args.at(3).toInt() : 400;

    QElapsedTimer timer;
    timer.start();
    QSize fullSize;
    const QImage image = full ? loadPicture(args.at(1))
                              : loadPicturePreview(args.at(1), QSize(bound, bound), &fullSize);
    const qint64 ms = timer.elapsed();
    std::printf("%s %s: read %dx%d (picture %dx%d) in %lld ms, peak %ld MB\n",
                full ? "full" : "preview", qPrintable(QDir(args.at(1)).dirName()), image.width(),
                image.height(), full ? image.width() : fullSize.width(),
                full ? image.height() : fullSize.height(), ms, peakKilobytes() / 1024);
    return image.isNull() ? 1 : 0;
}
