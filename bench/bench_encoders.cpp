// Encoder benchmark: makes the benchmark animations with each encoder (the built-in GIF encoder,
// ImageMagick's, animated WebP, and as outside references gifski and ffmpeg's palettegen /
// paletteuse over the drawn frames) at one or more qualities, and prints for each the wall time,
// the file size, and how close the decoded frames (Qt's reader) are to the frames drawn: the mean
// PSNR over the pixels the drawn frame shows opaque, the share of pixels whose transparency
// (alpha below or above one half) the file gets wrong, the colours the file shows, and the
// pixels of still areas (drawn the same in every frame) that change between decoded frames;
// and the size estimate the window shows before a run, against the real size, with the time it
// takes.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_encoders [set ...] [--quality 60,80,100]
//       [--encoders gif,magick,webp,apng,mp4,webm,gifski,ffmpeg] [--rounds N] [--gifski PATH]
//       [--size PX]
// --size draws every set chosen at that frame edge instead of its own.
// apng, mp4 and webm are the formats written through FFmpeg's libraries, decoded by ffmpeg for
// the comparison; an MP4 of a set on a transparent background is made and compared on white.
// Sets: default (spin 54 x 256, photo, transparent), spin512 (spin 180 x 512), yaw1024 (yaw
// 120 x 1024, soft-edged logo), globe512 (globe 60 x 512), white (the default on white), logo
// (spin 54 x 256 of the soft-edged logo), text (a flat logo of text, spin), glow (a flat logo
// with a soft glow, yaw), icon (a 16 px icon scaled up, flip), radial (a disc whose alpha fades
// out, spin), grey (a grey photo, spin), map (a map-like texture on the globe), still (an
// oscillation of amplitude 0 of the text logo), swing (the photo swinging 60 degrees each way), yaw3/yaw4/yaw6 and flip3/flip4/flip6 (the photo
// with so many turns or flips, for the estimate). Needs ImageMagick for the pictures (rose:,
// logo:, text, plasma). gifski is looked for on PATH, then as npm's package under the build
// folder (npm install --prefix build/npm gifski); a missing outside tool's column is skipped
// with a message.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/benchstats.h"
#include "output/animation.h"
#include "output/estimate.h"
#include "render/generaterequest.h"

#include <QStandardPaths>

#include <cmath>
#include <functional>
#include <cstdio>
#include <unordered_set>
#include <vector>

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

struct Pictures
{
    QString photo, logo, text, glow, icon, radial, grey, map;
};

QList<Set> benchmarkSets(const Pictures& p)
{
    const QString& photo = p.photo;
    const QString& logo = p.logo;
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
    sets.append({QStringLiteral("text"), baseRequest(p.text)});
    GenerateRequest glow = baseRequest(p.glow);
    glow.spin = false;
    glow.yaw = true;
    sets.append({QStringLiteral("glow"), glow});
    GenerateRequest icon = baseRequest(p.icon);
    icon.spin = false;
    icon.flip = true;
    icon.flipCycles = 3;
    sets.append({QStringLiteral("icon"), icon});
    sets.append({QStringLiteral("radial"), baseRequest(p.radial)});
    sets.append({QStringLiteral("grey"), baseRequest(p.grey)});
    GenerateRequest map = baseRequest(p.map);
    map.spin = false;
    map.globe = true;
    sets.append({QStringLiteral("map"), map});
    GenerateRequest still = baseRequest(p.text);
    still.spin = false;
    still.oscillate = true;
    still.amplitude = 0;
    sets.append({QStringLiteral("still"), still});
    GenerateRequest swing = baseRequest(photo);
    swing.spin = false;
    swing.oscillate = true;
    swing.amplitude = 60;
    sets.append({QStringLiteral("swing"), swing});
    for (const int turns : {3, 4, 6}) {
        GenerateRequest yawTurns = baseRequest(photo);
        yawTurns.spin = false;
        yawTurns.yaw = true;
        yawTurns.yawTurns = turns;
        sets.append({QStringLiteral("yaw%1").arg(turns), yawTurns});
        GenerateRequest flips = baseRequest(photo);
        flips.spin = false;
        flips.flip = true;
        flips.flipCycles = turns;
        sets.append({QStringLiteral("flip%1").arg(turns), flips});
    }
    return sets;
}

struct Fidelity
{
    double psnr = 0.0;       // mean over frames, opaque pixels, RGB
    double wrongClass = 0.0; // share of pixels with the wrong transparency
    int frames = 0;
    int colours = 0;         // distinct opaque colours over all decoded frames
    qint64 flicker = 0;      // still pixels (the same in every drawn frame) that change
};

// A pixel as it is seen: every transparent one alike.
QRgb seen(QRgb pixel)
{
    return qAlpha(pixel) < 128 ? 0 : (pixel | 0xff000000u);
}

// The pixels drawn the same in every frame.
std::vector<bool> stillPixels(const Animation& animation)
{
    const QImage first = animation.frame(0).convertToFormat(QImage::Format_ARGB32);
    const int size = first.width();
    std::vector<bool> still(size_t(size) * size_t(size), true);
    for (int i = 1; i < animation.frameCount; ++i) {
        const QImage frame = animation.frame(i).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < size; ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(first.constScanLine(y));
            const QRgb* b = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
            for (int x = 0; x < size; ++x)
                if (seen(a[x]) != seen(b[x]) || (qAlpha(a[x]) >= 128 && a[x] != b[x]))
                    still[size_t(y) * size_t(size) + size_t(x)] = false;
        }
    }
    return still;
}

// Decoded frames, as `decodedFrame` hands them out in order (null at the end), against the
// frames drawn.
Fidelity compareFrames(const std::function<QImage()>& decodedFrame, const Animation& animation,
                       const std::vector<bool>& still)
{
    Fidelity result;
    std::unordered_set<QRgb> colours;
    QImage previous;
    double psnrSum = 0.0;
    qint64 wrong = 0;
    qint64 pixels = 0;
    for (int i = 0; i < animation.frameCount; ++i) {
        const QImage decoded = decodedFrame().convertToFormat(QImage::Format_ARGB32);
        if (decoded.isNull())
            break;
        const QImage drawn = animation.frame(i).convertToFormat(QImage::Format_ARGB32);
        if (decoded.size() != drawn.size())
            break;
        for (int y = 0; y < decoded.height(); ++y) {
            const QRgb* b = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
            const QRgb* p = previous.isNull() ? nullptr : reinterpret_cast<const QRgb*>(previous.constScanLine(y));
            for (int x = 0; x < decoded.width(); ++x) {
                if (qAlpha(b[x]) >= 128)
                    colours.insert(b[x] & 0xffffffu);
                if (p && still[size_t(y) * size_t(decoded.width()) + size_t(x)] && seen(p[x]) != seen(b[x]))
                    ++result.flicker;
            }
        }
        previous = decoded;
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
    result.colours = int(colours.size());
    result.wrongClass = pixels ? double(wrong) / double(pixels) : 1.0;
    return result;
}

// Decoded frames (Qt's reader composes each frame onto the ones before it, as players do)
// against the frames drawn.
Fidelity compare(const QString& file, const Animation& animation, const std::vector<bool>& still)
{
    QImageReader reader(file);
    return compareFrames([&reader] { return reader.read(); }, animation, still);
}

// The formats written through FFmpeg's libraries, by their column's name: "apng", "mp4", "webm".
bool isAvColumn(const QString& encoder, OutputFormat* format = nullptr)
{
    const QStringList columns{QStringLiteral("apng"), QStringLiteral("mp4"), QStringLiteral("webm")};
    const OutputFormat formats[] = {OutputFormat::Apng, OutputFormat::Mp4, OutputFormat::WebM};
    const qsizetype at = columns.indexOf(encoder);
    if (at >= 0 && format)
        *format = formats[at];
    return at >= 0;
}

// An MP4 has no alpha: a set on a transparent background is measured on white instead.
GenerateRequest avRequest(const GenerateRequest& request, OutputFormat format)
{
    GenerateRequest shown = request;
    if (format == OutputFormat::Mp4 && shown.background.alpha() < 255)
        shown.background = Qt::white;
    return shown;
}

// An APNG, MP4 or WebM as ffmpeg decodes it (libvpx for a WebM, which keeps its alpha), against
// the frames drawn (cut to their size: an MP4 of an odd size has one row and column more).
Fidelity compareAv(const QString& file, const Animation& animation, const std::vector<bool>& still,
                   const QString& dir)
{
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin")};
    if (file.endsWith(QLatin1String(".webm")))
        arguments << QStringLiteral("-c:v") << QStringLiteral("libvpx-vp9");
    arguments << QStringLiteral("-i") << file << QStringLiteral("-vsync") << QStringLiteral("passthrough")
              << QStringLiteral("-pix_fmt") << QStringLiteral("rgba")
              << QDir(dir).filePath(QStringLiteral("d_%05d.png"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return Fidelity();
    int next = 0;
    const QRect drawn(0, 0, animation.frameSize, animation.frameSize);
    return compareFrames([&] {
        return QImage(QDir(dir).filePath(QStringLiteral("d_%1.png").arg(++next, 5, 10, QLatin1Char('0'))))
            .copy(drawn);
    }, animation, still);
}

bool run(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QString::fromLocal8Bit(process.readAll()).trimmed().right(300);
        if (error->isEmpty())
            *error = program + QStringLiteral(" did not run");
        return false;
    }
    return true;
}

// The drawn frames as PNG files for the outside encoders, "f_000.png" ... in `dir`.
QStringList writeFrames(const Animation& animation, const QString& dir)
{
    QDir().mkpath(dir);
    QStringList files;
    for (int i = 0; i < animation.frameCount; ++i) {
        const QString file = QDir(dir).filePath(QStringLiteral("f_%1.png").arg(i, 3, 10, QLatin1Char('0')));
        animation.frame(i).convertToFormat(QImage::Format_ARGB32).save(file);
        files.append(file);
    }
    return files;
}

// gifski over the frames at its own quality scale.
bool gifski(const QString& program, const QStringList& frames, int fps, int quality, const QString& out,
            QString* error)
{
    return run(program, QStringList{QStringLiteral("--quiet"), QStringLiteral("--fps"), QString::number(fps),
                                    QStringLiteral("--quality"), QString::number(std::clamp(quality, 1, 100)),
                                    QStringLiteral("--width"), QStringLiteral("4096"), QStringLiteral("-o"), out}
                            + frames,
               error);
}

// ffmpeg's two-pass palette: one palette for the whole run from every frame's colours, a
// transparent entry kept, alpha cut at one half; Floyd-Steinberg dithering from quality 50 up,
// Bayer below (ffmpeg's own dithering scale), none at 0.
bool ffmpegGif(const QString& program, const QString& dir, int fps, int quality, const QString& out,
               QString* error)
{
    const QString dither = quality >= 50 ? QStringLiteral("floyd_steinberg")
                           : quality > 0 ? QStringLiteral("bayer:bayer_scale=%1").arg(std::clamp(5 - quality / 10, 1, 5))
                                         : QStringLiteral("none");
    return run(program, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                         QStringLiteral("-framerate"), QString::number(fps), QStringLiteral("-i"),
                         QDir(dir).filePath(QStringLiteral("f_%03d.png")), QStringLiteral("-vf"),
                         QStringLiteral("split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];"
                                        "[b][p]paletteuse=dither=%1:alpha_threshold=128").arg(dither),
                         QStringLiteral("-loop"), QStringLiteral("0"), out},
               error);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList names;
    QList<int> qualities{kDefaultQuality};
    QStringList encoders{QStringLiteral("gif"), QStringLiteral("magick"), QStringLiteral("webp")};
    int rounds = 3;
    int frameEdge = 0;
    QString gifskiPath = QStandardPaths::findExecutable(QStringLiteral("gifski"));
    if (gifskiPath.isEmpty()) {
        const QString npm = QCoreApplication::applicationDirPath()
                            + QStringLiteral("/../npm/node_modules/gifski/bin/debian/gifski");
        if (QFileInfo(npm).isExecutable())
            gifskiPath = QFileInfo(npm).absoluteFilePath();
    }
    const QString ffmpegPath = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--quality") && i + 1 < args.size()) {
            qualities.clear();
            for (const QString& q : args.at(++i).split(QLatin1Char(',')))
                qualities.append(q.toInt());
        } else if (args.at(i) == QLatin1String("--encoders") && i + 1 < args.size()) {
            encoders = args.at(++i).split(QLatin1Char(','));
        } else if (args.at(i) == QLatin1String("--gifski") && i + 1 < args.size()) {
            gifskiPath = args.at(++i);
        } else if (args.at(i) == QLatin1String("--size") && i + 1 < args.size()) {
            frameEdge = std::max(0, args.at(++i).toInt());
        } else if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size()) {
            rounds = std::max(1, args.at(++i).toInt());
        } else {
            names.append(args.at(i));
        }
    }

    QTemporaryDir dir;
    Pictures pictures;
    pictures.photo = dir.filePath(QStringLiteral("photo.png"));
    pictures.logo = dir.filePath(QStringLiteral("logo.png"));
    const QString& photo = pictures.photo;
    const QString& logo = pictures.logo;
    int made = 0;
    for (QString* picture : {&pictures.text, &pictures.glow, &pictures.icon, &pictures.radial, &pictures.grey,
                             &pictures.map})
        *picture = dir.filePath(QStringLiteral("picture%1.png").arg(++made));
    // A photo, and a flat logo whose edges fade out over a few pixels.
    if (!magick({QStringLiteral("rose:"), QStringLiteral("-resize"), QStringLiteral("1600x1000!"), photo})
        || !magick({QStringLiteral("logo:"), QStringLiteral("-trim"), QStringLiteral("-fuzz"),
                    QStringLiteral("8%"), QStringLiteral("-transparent"), QStringLiteral("white"),
                    QStringLiteral("-channel"), QStringLiteral("A"), QStringLiteral("-blur"),
                    QStringLiteral("0x2"), QStringLiteral("+channel"), logo})) {
        std::fprintf(stderr, "bench_encoders: needs ImageMagick's convert for its pictures\n");
        return 1;
    }
    const QString font = QStringLiteral("DejaVu-Sans-Bold");
    const bool drawn =
        // Flat text in two colours, anti-aliased edges only.
        magick({QStringLiteral("-size"), QStringLiteral("600x220"), QStringLiteral("xc:none"), QStringLiteral("-font"),
                font, QStringLiteral("-pointsize"), QStringLiteral("110"), QStringLiteral("-fill"),
                QStringLiteral("#1a5fb4"), QStringLiteral("-annotate"), QStringLiteral("+20+150"),
                QStringLiteral("Roto"), QStringLiteral("-fill"), QStringLiteral("#e01b24"),
                QStringLiteral("-annotate"), QStringLiteral("+330+150"), QStringLiteral("loop"), pictures.text})
        // The same text over a soft yellow glow that fades out.
        && magick({pictures.text, QStringLiteral("("), QStringLiteral("+clone"), QStringLiteral("-alpha"),
                   QStringLiteral("extract"), QStringLiteral("-blur"), QStringLiteral("0x12"),
                   QStringLiteral("-level"), QStringLiteral("0,60%"), QStringLiteral("-background"),
                   QStringLiteral("#f6d32d"), QStringLiteral("-alpha"), QStringLiteral("shape"), QStringLiteral(")"),
                   QStringLiteral("+swap"), QStringLiteral("-composite"), pictures.glow})
        // A 16 px icon: logo: cut down, the program scales it up.
        && magick({QStringLiteral("logo:"), QStringLiteral("-trim"), QStringLiteral("-resize"),
                   QStringLiteral("16x16!"), pictures.icon})
        // A disc whose alpha falls off from the middle.
        && magick({QStringLiteral("-size"), QStringLiteral("400x400"), QStringLiteral("radial-gradient:white-black"),
                   QStringLiteral("("), QStringLiteral("-size"), QStringLiteral("400x400"),
                   QStringLiteral("gradient:#3584e4-#c061cb"), QStringLiteral(")"), QStringLiteral("+swap"),
                   QStringLiteral("-alpha"), QStringLiteral("off"), QStringLiteral("-compose"),
                   QStringLiteral("copyopacity"), QStringLiteral("-composite"), pictures.radial})
        && magick({QStringLiteral("rose:"), QStringLiteral("-resize"), QStringLiteral("1600x1000!"),
                   QStringLiteral("-colorspace"), QStringLiteral("gray"), QStringLiteral("-type"),
                   QStringLiteral("TrueColor"), pictures.grey})
        // Sea, land and desert as on a map: a fractal's levels coloured.
        && magick({QStringLiteral("-seed"), QStringLiteral("7"), QStringLiteral("-size"), QStringLiteral("1024x512"),
                   QStringLiteral("plasma:fractal"), QStringLiteral("-blur"), QStringLiteral("0x3"),
                   QStringLiteral("-colorspace"), QStringLiteral("gray"), QStringLiteral("-auto-level"),
                   QStringLiteral("("), QStringLiteral("-size"), QStringLiteral("1x256"),
                   QStringLiteral("gradient:#0b3d91-#1c71d8"), QStringLiteral("-size"), QStringLiteral("1x40"),
                   QStringLiteral("xc:#e9d8a6"), QStringLiteral("-size"), QStringLiteral("1x200"),
                   QStringLiteral("gradient:#2d6a4f-#d4a373"), QStringLiteral("-append"),
                   QStringLiteral("-resize"), QStringLiteral("1x256!"), QStringLiteral(")"), QStringLiteral("-clut"),
                   pictures.map});
    if (!drawn) {
        std::fprintf(stderr, "bench_encoders: ImageMagick could not make the pictures\n");
        return 1;
    }
    if (encoders.contains(QStringLiteral("gifski")) && gifskiPath.isEmpty())
        std::fprintf(stderr, "bench_encoders: no gifski (npm install --prefix build/npm gifski); its column is skipped\n");
    if (encoders.contains(QStringLiteral("ffmpeg")) && ffmpegPath.isEmpty())
        std::fprintf(stderr, "bench_encoders: no ffmpeg; its column is skipped\n");

    Q_UNUSED(photo);
    Q_UNUSED(logo);
    std::printf("| set | encoder | quality | time (median, min-max) | size | estimate | PSNR (dB) | wrong transparency | colours | still pixels changed |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    for (Set set : benchmarkSets(pictures)) {
        if (!names.isEmpty() && !names.contains(set.name))
            continue;
        if (frameEdge > 0)
            set.request.size = frameEdge;
        Animation animation;
        QString error;
        if (!prepareRequestedAnimation(set.request, {}, &animation, &error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(set.name), qPrintable(error));
            return 1;
        }
        const std::vector<bool> still = stillPixels(animation);
        const bool outside = (encoders.contains(QStringLiteral("gifski")) && !gifskiPath.isEmpty())
                             || (encoders.contains(QStringLiteral("ffmpeg")) && !ffmpegPath.isEmpty());
        const QString frameDir = dir.filePath(set.name + QStringLiteral("-frames"));
        const QStringList frameFiles = outside ? writeFrames(animation, frameDir) : QStringList();
        for (const QString& encoder : encoders) {
            const bool isGifski = encoder == QLatin1String("gifski");
            const bool isFfmpeg = encoder == QLatin1String("ffmpeg");
            if ((isGifski && gifskiPath.isEmpty()) || (isFfmpeg && ffmpegPath.isEmpty()))
                continue;
            for (const int quality : qualities) {
                if (encoder == QLatin1String("magick") && quality != qualities.first())
                    continue;
                OutputFormat avFormat = OutputFormat::Gif;
                const bool isAv = isAvColumn(encoder, &avFormat);
                GenerateRequest request = isAv ? avRequest(set.request, avFormat) : set.request;
                request.output.quality = quality;
                request.output.encoder = encoder == QLatin1String("magick") ? GifEncoder::ImageMagick
                                                                           : GifEncoder::BuiltIn;
                request.output.format = isAv                              ? avFormat
                                        : encoder == QLatin1String("webp") ? OutputFormat::WebP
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
                    if (isGifski || isFfmpeg) {
                        // The outside tools start from the drawn frames: their time leaves out
                        // the drawing the program's own encoders include.
                        const bool ok = isGifski ? gifski(gifskiPath, frameFiles, animation.fps, quality,
                                                          request.outputPath, &error)
                                                 : ffmpegGif(ffmpegPath, frameDir, animation.fps, quality,
                                                             request.outputPath, &error);
                        if (!ok) {
                            std::fprintf(stderr, "%s %s: %s\n", qPrintable(set.name), qPrintable(encoder),
                                         qPrintable(error));
                            break;
                        }
                    } else if (!generateRequestedGif(request, {}, &error)) {
                        std::fprintf(stderr, "%s %s: %s\n", qPrintable(set.name),
                                     qPrintable(encoder), qPrintable(error));
                        return 1;
                    }
                    samples.ms.push_back(timer.nsecsElapsed() / 1e6);
                }
                if (int(samples.ms.size()) < rounds)
                    continue;
                Animation shown = animation;
                std::vector<bool> shownStill = still;
                if (isAv && request.background != set.request.background) {
                    prepareRequestedAnimation(request, {}, &shown, &error);
                    // A frame may leave parts clear (a globe's corners); the video shows them
                    // in the background colour, so the frames are compared as shown over it.
                    const FrameFunction drawnFrame = shown.frame;
                    const QColor under = request.background;
                    shown.frame = [drawnFrame, under](int index) {
                        const QImage drawn = drawnFrame(index);
                        QImage frame(drawn.size(), QImage::Format_ARGB32_Premultiplied);
                        frame.fill(under);
                        QPainter painter(&frame);
                        painter.drawImage(0, 0, drawn);
                        return frame;
                    };
                    shownStill = stillPixels(shown);
                }
                const Fidelity fidelity = isAv ? compareAv(request.outputPath, shown, shownStill,
                                                           dir.filePath(QStringLiteral("decoded")))
                                               : compare(request.outputPath, animation, still);
                qint64 estimate = -1;
                QElapsedTimer estimateTimer;
                estimateTimer.start();
                if (!isGifski && !isFfmpeg && !estimateFileSize(shown, request.output, &estimate, &error))
                    std::fprintf(stderr, "%s %s: no estimate: %s\n", qPrintable(set.name),
                                 qPrintable(encoder), qPrintable(error));
                const qint64 size = QFileInfo(request.outputPath).size();
                const QString estimateText = estimate < 0 ? QStringLiteral("-")
                                             : QStringLiteral("%1 kB (%2 %, %3 ms)")
                                                   .arg(estimate / 1000.0, 0, 'f', 0)
                                                   .arg(QString::asprintf("%+.0f", 100.0 * (double(estimate) / double(QFileInfo(request.outputPath).size()) - 1.0)))
                                                   .arg(estimateTimer.elapsed());
                std::printf("| %s | %s | %s | %.0f ms (%.0f-%.0f) | %.1f kB | %s | %.2f | %.3f %% (%d frames) | %d | %lld |\n",
                            qPrintable(set.name), qPrintable(encoder),
                            encoder == QLatin1String("magick") ? "-" : qPrintable(QString::number(quality)),
                            samples.median(), samples.min(), samples.max(),
                            size / 1000.0, qPrintable(estimateText), fidelity.psnr,
                            100.0 * fidelity.wrongClass, fidelity.frames, fidelity.colours,
                            static_cast<long long>(fidelity.flicker));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
