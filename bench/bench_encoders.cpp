// Encoder benchmark: makes the benchmark animations with each encoder (the built-in GIF encoder,
// ImageMagick's, animated WebP) at one or more qualities, and prints for each the wall time, the
// file size, and how close the decoded frames (Qt's reader) are to the frames drawn: the mean
// PSNR over the pixels the drawn frame shows opaque, and the share of pixels whose transparency
// (alpha below or above one half) the file gets wrong; and the size estimate the window shows
// before a run, against the real size.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_encoders [set ...] [--quality 60,80,100]
//                                                       [--encoders gif,magick,webp] [--rounds N]
// Sets: default (spin 54 x 256, photo, transparent), spin512 (spin 180 x 512), yaw1024 (yaw
// 120 x 1024, soft-edged logo), globe512 (globe 60 x 512), white (the default on white), logo
// (spin 54 x 256 of the soft-edged logo). Needs ImageMagick for the pictures (rose:, logo:).

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/benchstats.h"
#include "output/animation.h"
#include "output/estimate.h"
#include "render/generaterequest.h"

#include <cmath>
#include <cstdio>

namespace {

bool magick(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("convert"), arguments);
    return process.waitForFinished(-1) && process.exitCode() == 0;
}

struct Set
{
    QString name;
    GenerateRequest request;
};

GenerateRequest baseRequest(const QString& picture)
{
    GenerateRequest r;
    r.frontPath = picture;
    r.fps = 18;
    r.duration = 3.0;
    r.seconds = 3;
    r.size = 256;
    r.spin = true;
    r.yawTurns = 3; // the command line's defaults, as bench/endtoend.sh runs it
    r.globeTurns = 3;
    return r;
}

QList<Set> benchmarkSets(const QString& photo, const QString& logo)
{
    QList<Set> sets;
    sets.append({QStringLiteral("default"), baseRequest(photo)});
    GenerateRequest spin = baseRequest(photo);
    spin.fps = 30;
    spin.duration = spin.seconds = 6;
    spin.size = 512;
    sets.append({QStringLiteral("spin512"), spin});
    GenerateRequest yaw = baseRequest(logo);
    yaw.spin = false;
    yaw.yaw = true;
    yaw.fps = 24;
    yaw.duration = yaw.seconds = 5;
    yaw.size = 1024;
    sets.append({QStringLiteral("yaw1024"), yaw});
    GenerateRequest globe = baseRequest(photo);
    globe.spin = false;
    globe.globe = true;
    globe.fps = 20;
    globe.size = 512;
    sets.append({QStringLiteral("globe512"), globe});
    GenerateRequest white = baseRequest(photo);
    white.background = Qt::white;
    sets.append({QStringLiteral("white"), white});
    sets.append({QStringLiteral("logo"), baseRequest(logo)});
    return sets;
}

struct Fidelity
{
    double psnr = 0.0;       // mean over frames, opaque pixels, RGB
    double wrongClass = 0.0; // share of pixels with the wrong transparency
    int frames = 0;
};

// Decoded frames (Qt's reader composes each frame onto the ones before it, as players do)
// against the frames drawn.
Fidelity compare(const QString& file, const Animation& animation)
{
    Fidelity result;
    QImageReader reader(file);
    double psnrSum = 0.0;
    qint64 wrong = 0;
    qint64 pixels = 0;
    for (int i = 0; i < animation.frameCount; ++i) {
        const QImage decoded = reader.read().convertToFormat(QImage::Format_ARGB32);
        if (decoded.isNull())
            break;
        const QImage drawn = animation.frame(i).convertToFormat(QImage::Format_ARGB32);
        double squared = 0.0;
        qint64 opaque = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
            const QRgb* b = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
            for (int x = 0; x < drawn.width(); ++x) {
                const bool shown = qAlpha(a[x]) >= 128;
                if (shown != (qAlpha(b[x]) >= 128))
                    ++wrong;
                ++pixels;
                if (!shown || qAlpha(b[x]) < 128)
                    continue;
                const double dr = qRed(a[x]) - qRed(b[x]);
                const double dg = qGreen(a[x]) - qGreen(b[x]);
                const double db = qBlue(a[x]) - qBlue(b[x]);
                squared += dr * dr + dg * dg + db * db;
                ++opaque;
            }
        }
        const double mse = opaque ? squared / (3.0 * double(opaque)) : 0.0;
        psnrSum += mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
        ++result.frames;
    }
    result.psnr = result.frames ? psnrSum / result.frames : 0.0;
    result.wrongClass = pixels ? double(wrong) / double(pixels) : 1.0;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList names;
    QList<int> qualities{kDefaultQuality};
    QStringList encoders{QStringLiteral("gif"), QStringLiteral("magick"), QStringLiteral("webp")};
    int rounds = 3;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--quality") && i + 1 < args.size()) {
            qualities.clear();
            for (const QString& q : args.at(++i).split(QLatin1Char(',')))
                qualities.append(q.toInt());
        } else if (args.at(i) == QLatin1String("--encoders") && i + 1 < args.size()) {
            encoders = args.at(++i).split(QLatin1Char(','));
        } else if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size()) {
            rounds = std::max(1, args.at(++i).toInt());
        } else {
            names.append(args.at(i));
        }
    }

    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.png"));
    const QString logo = dir.filePath(QStringLiteral("logo.png"));
    // A photo, and a flat logo whose edges fade out over a few pixels.
    if (!magick({QStringLiteral("rose:"), QStringLiteral("-resize"), QStringLiteral("1600x1000!"), photo})
        || !magick({QStringLiteral("logo:"), QStringLiteral("-trim"), QStringLiteral("-fuzz"),
                    QStringLiteral("8%"), QStringLiteral("-transparent"), QStringLiteral("white"),
                    QStringLiteral("-channel"), QStringLiteral("A"), QStringLiteral("-blur"),
                    QStringLiteral("0x2"), QStringLiteral("+channel"), logo})) {
        std::fprintf(stderr, "bench_encoders: needs ImageMagick's convert for its pictures\n");
        return 1;
    }

    std::printf("| set | encoder | quality | time (median, min-max) | size | estimate | PSNR (dB) | wrong transparency |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const Set& set : benchmarkSets(photo, logo)) {
        if (!names.isEmpty() && !names.contains(set.name))
            continue;
        Animation animation;
        QString error;
        if (!prepareRequestedAnimation(set.request, {}, &animation, &error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(set.name), qPrintable(error));
            return 1;
        }
        for (const QString& encoder : encoders) {
            for (const int quality : qualities) {
                if (encoder == QLatin1String("magick") && quality != qualities.first())
                    continue;
                GenerateRequest request = set.request;
                request.output.quality = quality;
                request.output.encoder = encoder == QLatin1String("magick") ? GifEncoder::ImageMagick
                                                                           : GifEncoder::BuiltIn;
                request.output.format = encoder == QLatin1String("webp") ? OutputFormat::WebP
                                                                         : OutputFormat::Gif;
                request.outputPath = dir.filePath(QStringLiteral("%1-%2-%3.%4")
                                                      .arg(set.name, encoder)
                                                      .arg(quality)
                                                      .arg(formatSuffix(request.output.format)));
                bench::Samples samples;
                for (int round = 0; round < rounds; ++round) {
                    QFile::remove(request.outputPath);
                    QElapsedTimer timer;
                    timer.start();
                    if (!generateRequestedGif(request, {}, &error)) {
                        std::fprintf(stderr, "%s %s: %s\n", qPrintable(set.name),
                                     qPrintable(encoder), qPrintable(error));
                        return 1;
                    }
                    samples.ms.push_back(timer.nsecsElapsed() / 1e6);
                }
                const Fidelity fidelity = compare(request.outputPath, animation);
                qint64 estimate = -1;
                if (!estimateFileSize(animation, request.output, &estimate, &error))
                    std::fprintf(stderr, "%s %s: no estimate: %s\n", qPrintable(set.name),
                                 qPrintable(encoder), qPrintable(error));
                const qint64 size = QFileInfo(request.outputPath).size();
                std::printf("| %s | %s | %s | %.0f ms (%.0f-%.0f) | %.0f kB | %.0f kB (%+.0f %%) | %.2f | %.3f %% (%d frames) |\n",
                            qPrintable(set.name), qPrintable(encoder),
                            encoder == QLatin1String("magick") ? "-" : qPrintable(QString::number(quality)),
                            samples.median(), samples.min(), samples.max(),
                            size / 1000.0, estimate / 1000.0, 100.0 * (double(estimate) / double(size) - 1.0),
                            fidelity.psnr,
                            100.0 * fidelity.wrongClass, fidelity.frames);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
