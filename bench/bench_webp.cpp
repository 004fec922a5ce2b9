// WebP benchmark: for each benchmark animation, the GIF (the built-in encoder when it is built,
// else ImageMagick's, as named in the output) against animated WebP at a few qualities, all
// through writeAnimation, the way a run writes them. Prints per contender the median wall time of
// the whole write (drawing included) with its min-max spread, the file size, the size estimate
// (estimateFileSize) against it, the PSNR of the decoded frames against the drawn ones over the
// pixels the drawn frame has opaque (GIF decoded by Qt, WebP by libwebp's own decoder), the mean
// alpha error over all pixels (what a soft edge loses).
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_webp [sets (all)] [rounds (3)] [qualities (50,80,90,100)] [keep folder]
// sets: comma-separated names of default, spin512, yaw1024, globe, white, softlogo, logo, texture,
// flatlogo, icon, radial, grey, map (spin 54 x 256 of each picture, the map on a globe), and
// spin2048 (100 frames of 2048 px; not in "all"), whose peak memory shows the bound when it runs
// alone and with only WebP qualities (the GIF of ImageMagick holds every frame).
// With a keep folder (which must exist) the files written are copied there as <set>_<contender>,
// to be looked at with other decoders.
// For two cores: taskset -c 0,1 build/bench/bench_webp ...
// Pictures are made with ImageMagick's convert (rose: at 1600 x 1000, logo:, and a soft-edged
// drawn logo on transparent) in a private temporary folder, removed at the end.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "bench/benchstats.h"
#include "output/estimate.h"
#include "output/writeanimation.h"
#include "output/imagemagick/imagemagick.h"
#include "render/generaterequest.h"

#include <webp/demux.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

struct Set
{
    const char* name;
    const char* picture;
    const char* motion;
    int fps;
    int seconds;
    int size;
    bool white;
    bool gif = true; // whether the GIF is made too
};

const Set kSets[] = {
    {"default", "photo", "spin", 18, 3, 256, false},
    {"spin512", "photo", "spin", 30, 6, 512, false},
    {"yaw1024", "softlogo", "yaw", 24, 5, 1024, false},
    {"globe", "photo", "globe", 20, 3, 512, false},
    {"white", "photo", "spin", 18, 3, 256, true},
    {"softlogo", "softlogo", "spin", 18, 3, 256, false},
    {"logo", "logo", "spin", 18, 3, 256, false},
    {"texture", "texture", "spin", 18, 3, 256, false},
    {"flatlogo", "flatlogo", "spin", 18, 3, 256, false},
    {"icon", "icon", "spin", 18, 3, 256, false},
    {"radial", "radial", "spin", 18, 3, 256, false},
    {"grey", "grey", "spin", 18, 3, 256, false},
    {"map", "map", "globe", 18, 3, 256, false},
    // Not in "all": the largest frames, run alone for the peak memory.
    {"spin2048", "photo", "spin", 50, 2, 2048, false, false},
};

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

bool makePictures(const QString& dir)
{
    const QList<QStringList> commands = {
        {"rose:", "-resize", "1600x1000!", dir + "/photo.png"},
        {"logo:", dir + "/logo.png"},
        {"-size", "800x600", "xc:none", "-fill", "#1e5aa8", "-draw",
         "roundrectangle 100,100 700,500 80,80", "-fill", "#f0b000", "-draw",
         "circle 400,300 400,170", "-fill", "white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "-pointsize", "90", "-gravity", "center",
         "-annotate", "0", "Roto", "-channel", "A", "-blur", "0x6", "+channel", "-depth", "8",
         dir + "/softlogo.png"},
        // A finely textured photo: the photo with grain in its brightness.
        {"rose:", "-resize", "1600x1000!", "(", "-size", "1600x1000", "xc:gray50", "-attenuate", "3", "-seed", "5",
         "+noise", "Gaussian", "-colorspace", "Gray", ")", "-compose", "overlay", "-composite",
         dir + "/texture.png"},
        // A flat logo with text: two flat colours, anti-aliased edges on transparent.
        {"-size", "800x400", "xc:none", "-fill", "#1e5aa8", "-draw", "roundrectangle 20,20 780,380 60,60",
         "-fill", "white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
         "-pointsize", "150", "-gravity", "center", "-annotate", "0", "Roto", dir + "/flatlogo.png"},
        // A 16 px icon, scaled up by the program.
        {"-size", "16x16", "xc:none", "-fill", "#d02020", "-draw", "circle 8,8 8,2", "-fill", "#ffd000",
         "-draw", "rectangle 6,6 9,9", "-fill", "black", "-draw", "point 3,3", dir + "/icon.png"},
        // Radial alpha: opaque in the middle, fading out to nothing.
        {"-size", "512x512", "radial-gradient:#ff7800-none", "-channel", "A", "-level", "0,60%",
         "+channel", dir + "/radial.png"},
        {"rose:", "-colorspace", "Gray", "-resize", "1600x1000!", dir + "/grey.png"},
        // A map-like texture for the globe: sea and land with soft coasts and some grain.
        {"-seed", "5", "-size", "1024x512", "plasma:fractal", "-blur", "0x4", "-colorspace", "Gray",
         "-sigmoidal-contrast", "30x50%", "+level-colors", "#1d4f91,#8aa65a", "-attenuate", "0.3",
         "+noise", "Multiplicative", dir + "/map.png"},
    };
    for (const QStringList& args : commands) {
        QProcess convert;
        convert.start(QStringLiteral("convert"), args);
        if (!convert.waitForFinished(60000) || convert.exitStatus() != QProcess::NormalExit
            || convert.exitCode() != 0) {
            std::fprintf(stderr, "convert %s failed\n", qPrintable(args.join(' ')));
            return false;
        }
    }
    return true;
}

std::vector<QImage> decodeWebp(const QByteArray& file)
{
    std::vector<QImage> frames;
    const WebPData data{reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size())};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return frames;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp))
            break;
        frames.push_back(QImage(pixels, int(info.canvas_width), int(info.canvas_height),
                                int(info.canvas_width) * 4, QImage::Format_RGBA8888)
                             .convertToFormat(QImage::Format_ARGB32));
    }
    WebPAnimDecoderDelete(decoder);
    return frames;
}

std::vector<QImage> decodeGif(const QByteArray& file)
{
    std::vector<QImage> frames;
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    while (reader.read(&image))
        frames.push_back(image.convertToFormat(QImage::Format_ARGB32));
    return frames;
}

// PSNR (dB) of RGB over the pixels opaque in the drawn frames, and mean alpha error over all.
bool compare(const Animation& animation, const std::vector<QImage>& decoded, double* psnr,
             double* alphaError)
{
    if (int(decoded.size()) != animation.frameCount)
        return false;
    double squared = 0;
    double alpha = 0;
    qint64 samples = 0;
    qint64 pixels = 0;
    for (int i = 0; i < animation.frameCount; ++i) {
        const QImage drawn = animation.frame(i).convertToFormat(QImage::Format_ARGB32);
        const QImage& got = decoded[size_t(i)];
        if (got.size() != drawn.size())
            return false;
        for (int y = 0; y < drawn.height(); ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
            const QRgb* b = reinterpret_cast<const QRgb*>(got.constScanLine(y));
            for (int x = 0; x < drawn.width(); ++x) {
                alpha += std::abs(qAlpha(a[x]) - qAlpha(b[x]));
                ++pixels;
                if (qAlpha(a[x]) != 255)
                    continue;
                const int dr = qRed(a[x]) - qRed(b[x]);
                const int dg = qGreen(a[x]) - qGreen(b[x]);
                const int db = qBlue(a[x]) - qBlue(b[x]);
                squared += dr * dr + dg * dg + db * db;
                samples += 3;
            }
        }
    }
    *psnr = squared == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * samples / squared);
    *alphaError = double(alpha) / double(pixels);
    return true;
}

struct Entry
{
    QString label;
    OutputOptions options;
    QString path;
};

bool runSet(const Set& set, const QString& dir, int rounds, const QList<int>& qualities,
            const QString& keep)
{
    GenerateRequest request;
    request.frontPath = dir + QLatin1Char('/') + QLatin1String(set.picture) + ".png";
    request.fps = set.fps;
    request.seconds = set.seconds;
    request.duration = set.seconds;
    request.size = set.size;
    request.background = set.white ? QColor(Qt::white) : QColor(Qt::transparent);
    const QString motion = QLatin1String(set.motion);
    request.spin = motion == "spin";
    request.yaw = motion == "yaw";
    request.simulateBack = request.yaw;
    request.globe = motion == "globe";
    Animation animation;
    QString error;
    if (!prepareRequestedAnimation(request, {}, &animation, &error)) {
        std::fprintf(stderr, "%s: %s\n", set.name, qPrintable(error));
        return false;
    }
    std::printf("\n%s: %s %d x %d px, %s on %s\n", set.name, set.motion, animation.frameCount,
                animation.frameSize, set.picture, set.white ? "white" : "transparent");

    std::vector<Entry> entries;
    if (set.gif) {
        // The built-in GIF encoder when it works, else ImageMagick's.
        Entry gif{QStringLiteral("GIF (built-in)"), OutputOptions(), dir + "/out.gif"};
        gif.options.encoder = GifEncoder::BuiltIn;
        Animation one = animation;
        one.frameCount = 1;
        if (!writeAnimation(one, gif.options, gif.path, &error)) {
            gif.label = QStringLiteral("GIF (ImageMagick)");
            gif.options.encoder = GifEncoder::ImageMagick;
            gif.options.magick = findImageMagick();
            gif.options.workspaceTemplate = dir + "/gif_XXXXXX";
        }
        entries.push_back(gif);
    }
    for (const int q : qualities) {
        Entry webp{QStringLiteral("WebP q%1").arg(q), OutputOptions(), dir + QStringLiteral("/out%1.webp").arg(q)};
        webp.options.format = OutputFormat::WebP;
        webp.options.quality = q;
        entries.push_back(webp);
    }
    std::vector<bench::Contender> contenders;
    contenders.reserve(entries.size());
    for (const Entry& e : entries)
        contenders.emplace_back("", [&animation, &e] {
            QString why;
            if (writeAnimation(animation, e.options, e.path, &why))
                return true;
            std::fprintf(stderr, "%s: %s\n", qPrintable(e.label), qPrintable(why));
            return false;
        });
    std::vector<bench::Contender*> pointers;
    for (bench::Contender& c : contenders)
        pointers.push_back(&c);
    if (!bench::alternate(pointers, rounds))
        return false;
    // Before anything is read back (the comparison holds every decoded frame).
    std::printf("peak resident memory of the process while writing (all sets so far): %.0f MB\n",
                peakMegabytes());

    std::printf("| contender | time | size | estimate | PSNR (opaque) | mean alpha error |\n");
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        QFile file(e.path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        qint64 estimate = 0;
        OutputOptions estimateOptions = e.options;
        // No estimate (printed as 0) when the format's encoder cannot make one.
        if (!estimateFileSize(animation, estimateOptions, &estimate, &error))
            estimate = 0;
        double psnr = 0;
        double alphaError = 0;
        const bool isWebp = e.options.format == OutputFormat::WebP;
        if (!compare(animation, isWebp ? decodeWebp(bytes) : decodeGif(bytes), &psnr, &alphaError)) {
            std::fprintf(stderr, "%s: the file does not decode to the drawn frames\n", qPrintable(e.label));
            return false;
        }
        if (!keep.isEmpty()) {
            const QString copy = QStringLiteral("%1/%2_%3").arg(keep, QLatin1String(set.name),
                                                                QFileInfo(e.path).fileName());
            QFile::remove(copy);
            if (!QFile::copy(e.path, copy))
                std::fprintf(stderr, "could not copy to %s\n", qPrintable(copy));
        }
        std::printf("| %s | %.2f s (%.2f-%.2f) | %s | %s (%+.0f %%) | %.2f dB | %.2f |\n",
                    qPrintable(e.label), contenders[k].samples.median() / 1000,
                    contenders[k].samples.min() / 1000, contenders[k].samples.max() / 1000,
                    qPrintable(formatByteSize(bytes.size())), qPrintable(formatByteSize(estimate)),
                    100.0 * (double(estimate) / double(bytes.size()) - 1), psnr, alphaError);
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QStringList names = args.value(1, QStringLiteral("all")).split(',');
    const int rounds = std::max(1, args.value(2, QStringLiteral("3")).toInt());
    QList<int> qualities;
    for (const QString& q : args.value(3, QStringLiteral("50,80,90,100")).split(','))
        qualities.append(q.toInt());

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/rotoloop_bench_webp_XXXXXX"));
    if (!dir.isValid() || !makePictures(dir.path()))
        return 1;
    std::printf("threads: %d\n", QThread::idealThreadCount());
    for (const Set& set : kSets)
        if ((names.contains(QStringLiteral("all")) && QLatin1String(set.name) != "spin2048")
            || names.contains(QLatin1String(set.name)))
            if (!runSet(set, dir.path(), rounds, qualities, args.value(4)))
                return 1;
    return 0;
}
