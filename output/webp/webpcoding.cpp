#include "output/webp/webpcoding.h"

#include <QImage>

#include "base/errortext.h"
#include "output/framestream.h"
#include "output/gif/remap.h"
#include "output/imagequant.h"
#include "base/runcontrol.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Settings chosen by measurement on the benchmark animations (54 frames of 256 px, 180 of 512):
// VP8's method 3 codes a detailed photo in 0.82 of method 4's time for 0.3 to 3 % more bytes at
// the same PSNR (method 6 takes twenty times as long for 1 % fewer, methods 2 and below lose 5 to
// 20 %). The lossless presets' level 2 is 5-11 % smaller than level 1 for 40-70 % more time;
// level 3 saves another 8 % on a flat logo for half as much time again, and quality 100 is
// already the slowest step. A palette's indices are coded at level 3: 16 % smaller than level 1,
// and levels 5 to 9 save only 1-3 % more (level 9 at forty times the time).
constexpr int kLossyMethod = 3;
constexpr int kLosslessLevel = 2;
constexpr int kPaletteLevel = 3;
// libimagequant's speed for the palette: speed 6 reaches the quality with fewer colours than
// speed 8, so the frames come out 3-9 % smaller and 0.6-0.7 dB better, within 1 % and 0.1 dB of
// speed 4 for less of its extra time (on two cores speed 4 made the colourful logo's run 2.9
// times the GIF's).
constexpr int kPaletteSpeed = 6;
// The quick palette that tells whether the palette coding is worth trying on every sample.
constexpr int kProbePaletteSpeed = 10;

QString encodeFailure(WebPEncodingError code)
{
    switch (code) {
    // libwebp leaves the code at "no error" when taking the pixels in (WebPPictureImport*) or
    // making the picture's own buffers fails, which only a refused allocation does.
    case VP8_ENC_OK:
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return QStringLiteral("not enough memory");
    case VP8_ENC_ERROR_BAD_DIMENSION:
        return QStringLiteral("the frame is too large for WebP");
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return QStringLiteral("the frame is too large for WebP");
    default:
        return QStringLiteral("libwebp error %1").arg(int(code));
    }
}

// Frees what a WebPPicture and a WebPMemoryWriter hold on every way out.
struct PictureGuard
{
    WebPPicture picture;
    WebPMemoryWriter writer;
    PictureGuard()
    {
        WebPPictureInit(&picture);
        WebPMemoryWriterInit(&writer);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
    }
    ~PictureGuard()
    {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    PictureGuard(const PictureGuard&) = delete;
    PictureGuard& operator=(const PictureGuard&) = delete;
};

// The frame's palette and indices from libimagequant, written as ARGB into `picture`.
// libwebp and libimagequant ask these now and then while they work; 0 makes them stop.
int webpKeepGoing(int, const WebPPicture* picture)
{
    const auto* cancelled = static_cast<const std::function<bool()>*>(picture->user_data);
    return cancelled && *cancelled && (*cancelled)() ? 0 : 1;
}

int liqKeepGoing(float, void* user)
{
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return cancelled && *cancelled && (*cancelled)() ? 0 : 1;
}

// Each pixel takes its entry's colour and its own alpha, rounded to the nearest multiple of the
// quality's alpha step (opaque stays opaque): where every pixel is transparent or opaque the frame
// still has at most 256 colours, which libwebp codes as a palette; a soft edge adds a colour per
// entry and alpha level it uses, and fewer levels make far fewer (a soft-edged logo at 32 levels:
// 0.43 times the bytes of all 256). A transparent pixel shows nothing: one colour for all of them
// codes smaller.
bool writePaletteArgb(const QImage& rgba, const unsigned char* indices, const uint32_t* rgbOf,
                      int quality, WebPPicture* picture, QString* why)
{
    uint8_t alphaOf[256];
    const int step = webpAlphaStep(quality);
    for (int a = 0; a < 256; ++a)
        alphaOf[a] = uint8_t(a == 255 ? 255 : std::min((a + step / 2) / step * step, 255));
    const int width = rgba.width();
    const int height = rgba.height();
    picture->use_argb = 1;
    picture->width = width;
    picture->height = height;
    if (!WebPPictureAlloc(picture))
        return failWith(why, QStringLiteral("not enough memory"));
    for (int y = 0; y < height; ++y) {
        uint32_t* out = picture->argb + size_t(y) * size_t(picture->argb_stride);
        const unsigned char* in = indices + size_t(y) * size_t(width);
        const uchar* pixel = rgba.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t alpha = alphaOf[pixel[4 * x + 3]];
            out[x] = alpha == 0 ? 0u : (alpha << 24) | rgbOf[in[x]];
        }
    }
    return true;
}

// The frame's own palette and indices from libimagequant, written as ARGB into `picture`.
bool reduceToPalette(const QImage& rgba, int quality, int speed, WebPPicture* picture,
                     QString* why, const std::function<bool()>* cancelled)
{
    // libimagequant brings OpenMP threads of its own; inside the encoder's pool they would only
    // fight the other workers, so this thread's parallel regions run on one thread.
    const OmpThreads single(1);
    const int width = rgba.width();
    const int height = rgba.height();
    std::vector<void*> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[size_t(y)] = const_cast<uchar*>(rgba.constScanLine(y));

    const LiqRefusals refusals;
    LiqAttr attr(createLiqAttr(qint64(width) * height));
    if (!attr)
        return failWith(why, QStringLiteral("not enough memory"));
    liq_set_speed(attr.get(), speed);
    // No minimum: a frame always gets its palette, as few colours as reach its target.
    liq_set_quality(attr.get(), 0, webpPaletteTarget(quality));
    if (cancelled)
        liq_attr_set_progress_callback(attr.get(), liqKeepGoing, const_cast<std::function<bool()>*>(cancelled));
    LiqImage image(liq_image_create_rgba_rows(attr.get(), rows.data(), width, height, 0));
    if (!image)
        return failWith(why, QStringLiteral("not enough memory"));
    liq_result* quantized = nullptr;
    const liq_error status = liq_image_quantize(image.get(), attr.get(), &quantized);
    LiqResult result(quantized);
    if (status == LIQ_ABORTED)
        return failWith(why, QString::fromLatin1(cancelledRunText()));
    if (status != LIQ_OK || !result)
        return failWith(why, QStringLiteral("the colours could not be reduced (libimagequant error %1)")
                                 .arg(int(status)));
    // Dithering scatters specks over flat areas and makes still colours shimmer from frame to
    // frame; the frames this coding wins on are flat.
    liq_set_dithering_level(result.get(), 0.0f);
    std::vector<unsigned char> indices(size_t(width) * size_t(height));
    if (cancelled)
        liq_result_set_progress_callback(result.get(), liqKeepGoing,
                                         const_cast<std::function<bool()>*>(cancelled));
    const liq_error remapped = liq_write_remapped_image(result.get(), image.get(), indices.data(),
                                                        indices.size());
    if (remapped == LIQ_ABORTED)
        return failWith(why, QString::fromLatin1(cancelledRunText()));
    if (refusals.any())
        return failWith(why, QStringLiteral("not enough memory"));
    if (remapped != LIQ_OK)
        return failWith(why, QStringLiteral("the colours could not be reduced"));
    const liq_palette* palette = liq_get_palette(result.get());
    uint32_t rgb[256];
    for (unsigned k = 0; k < 256; ++k) {
        const liq_color c = k < palette->count ? palette->entries[k] : liq_color{0, 0, 0, 0};
        rgb[k] = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b);
    }
    return writePaletteArgb(rgba, indices.data(), rgb, quality, picture, why);
}

// The loop's palette holds colours, not alpha: every pixel keeps its own alpha (within the step),
// so the palette is chosen from and matched against the colours as if opaque. Matched with their
// alpha, faint pixels would take whatever entry lies nearest in premultiplied colour (often the
// transparent one, black), and the entries would be spent on alpha levels the pixels do not take
// from them. A transparent pixel stays transparent (0).
bool opaqueColours(const QImage& rgba, QImage* colours)
{
    *colours = QImage(rgba.size(), QImage::Format_RGBA8888);
    if (colours->isNull())
        return false;
    for (int y = 0; y < rgba.height(); ++y) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(rgba.constScanLine(y));
        uint32_t* out = reinterpret_cast<uint32_t*>(colours->scanLine(y));
        const uchar* bytes = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            uint32_t pixel = 0;
            if (bytes[4 * x + 3] != 0) {
                pixel = in[x];
                reinterpret_cast<uchar*>(&pixel)[3] = 255;
            }
            out[x] = pixel;
        }
    }
    return true;
}

// The frame mapped onto the loop's palette, written as ARGB into `picture`.
bool mapToPalette(const QImage& rgba, const WebpPalette& palette, int quality, WebPPicture* picture,
                  QString* why)
{
    QImage colours;
    std::vector<unsigned char> indices(size_t(rgba.width()) * size_t(rgba.height()));
    if (!opaqueColours(rgba, &colours)
        || !palette.remapper->remap(colours.constBits(), colours.bytesPerLine(), colours.width(),
                                    colours.height(), indices.data()))
        return failWith(why, QStringLiteral("not enough memory"));
    return writePaletteArgb(rgba, indices.data(), palette.rgb.data(), quality, picture, why);
}

// Squared error ratio of half a decibel of PSNR (10^0.05).
constexpr double kHalfDecibel = 1.122;

// The summed squared error of the colour of the pixels `frame` has opaque, in the still WebP
// `file` against `frame` (what the benchmark's PSNR measures; alpha is kept within its step by
// construction); infinite when it cannot be decoded.
double codingError(const QImage& frame, const QByteArray& file)
{
    int width = 0;
    int height = 0;
    uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(file.constData()),
                                     size_t(file.size()), &width, &height);
    if (!pixels)
        return std::numeric_limits<double>::infinity();
    const QImage decoded = QImage(pixels, width, height, width * 4, QImage::Format_RGBA8888)
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    WebPFree(pixels);
    const QImage expected = frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (decoded.size() != expected.size())
        return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (int y = 0; y < expected.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
        for (int x = 0; x < expected.width(); ++x) {
            if (qAlpha(a[x]) != 255)
                continue;
            const int d[3] = {qRed(a[x]) - qRed(b[x]), qGreen(a[x]) - qGreen(b[x]),
                              qBlue(a[x]) - qBlue(b[x])};
            sum += double(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        }
    }
    return sum;
}

quint32 readLe32(const char* p)
{
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16
           | quint32(uchar(p[3])) << 24;
}

// `quick`: the palette at libimagequant's fastest setting, to tell whether it is worth trying at
// the full one.
bool encodeStill(QImage frame, WebpCoding coding, int quality, bool quick, QByteArray* file,
                 QString* error, const std::function<bool()>* cancelled,
                 const WebpPalette* loopPalette = nullptr)
{
    const auto fail = [error](const QString& why) {
        if (why == QLatin1String(cancelledRunText()))
            return failWith(error, why);
        return failWith(error, QStringLiteral("Could not encode the WebP frame: %1").arg(why));
    };
    if (frame.isNull())
        return fail(QStringLiteral("no picture"));

    WebPConfig config;
    if (!WebPConfigInit(&config))
        return fail(QStringLiteral("libwebp does not match its headers"));
    PictureGuard guard;
    WebPPicture& picture = guard.picture;
    switch (coding) {
    case WebpCoding::Lossy:
        config.quality = float(webpLossyQuality(quality));
        config.method = kLossyMethod;
        // Colour edges (text, fine detail in a photo) keep more of their sharpness through VP8's
        // halved colour resolution: 0.4-1.7 dB more for 2-7 % more bytes and 20-40 % more time.
        config.use_sharp_yuv = 1;
        // The alpha plane stays exact: 8-bit soft edges are what WebP is chosen for. Unfiltered:
        // libwebp's quick filter choice codes the plane twice, 6 % of the frame's time, for
        // 0.3 % fewer bytes on these frames.
        config.alpha_compression = 1;
        config.alpha_quality = 100;
        config.alpha_filtering = 0;
        break;
    case WebpCoding::Palette:
        WebPConfigLosslessPreset(&config, kPaletteLevel);
        break;
    case WebpCoding::Lossless:
        WebPConfigLosslessPreset(&config, kLosslessLevel);
        break;
    }
    // One thread per frame: the frames themselves are coded in parallel.
    config.thread_level = 0;

    // WebP keeps colours without alpha multiplied in: the frame is un-premultiplied where it lies
    // (byte order R, G, B, A on every machine, as libimagequant and the importer read it), copied
    // into libwebp's own planes, and let go before the coding itself, whose buffers are the larger
    // part of its memory.
    picture.width = frame.width();
    picture.height = frame.height();
    frame.convertTo(QImage::Format_RGBA8888);
    if (frame.isNull())
        return fail(QStringLiteral("not enough memory"));
    if (coding == WebpCoding::Palette) {
        QString why;
        if (loopPalette ? !mapToPalette(frame, *loopPalette, quality, &picture, &why)
                        : !reduceToPalette(frame, quality, quick ? kProbePaletteSpeed : kPaletteSpeed,
                                           &picture, &why, cancelled))
            return fail(why);
    } else {
        // As ARGB for both: the lossy coding turns it into VP8's planes itself, with the sharp
        // conversion (an import straight into Y'CbCr would use the plain one).
        picture.use_argb = 1;
        if (!WebPPictureImportRGBA(&picture, frame.constBits(), int(frame.bytesPerLine())))
            return fail(QStringLiteral("not enough memory"));
    }
    frame = QImage();
    if (cancelled) {
        picture.progress_hook = webpKeepGoing;
        picture.user_data = const_cast<std::function<bool()>*>(cancelled);
    }
    if (!WebPEncode(&config, &picture))
        return fail(picture.error_code == VP8_ENC_ERROR_USER_ABORT
                        ? QString::fromLatin1(cancelledRunText())
                        : encodeFailure(picture.error_code));
    *file = QByteArray(reinterpret_cast<const char*>(guard.writer.mem), qsizetype(guard.writer.size));
    return true;
}

} // namespace

bool encodeWebpStill(QImage frame, WebpCoding coding, int quality, QByteArray* file,
                     QString* error, const std::function<bool()>* cancelled,
                     const WebpPalette* palette)
{
    return encodeStill(std::move(frame), coding, quality, false, file, error, cancelled, palette);
}

WebpPalette::WebpPalette() = default;
WebpPalette::~WebpPalette() = default;

bool chooseWebpPalette(const QList<QImage>& samples, int quality, WebpPalette* palette,
                       QString* error, int threads)
{
    bool given = false;
    return chooseWebpPalette(
        qint64(samples.value(0).width()) * samples.value(0).height(),
        [&](QList<QImage>* next, QString*) {
            *next = given ? QList<QImage>() : samples;
            given = true;
            return true;
        },
        quality, palette, error, threads);
}

bool chooseWebpPalette(qint64 framePixels, const WebpSampleSource& samples, int quality,
                       WebpPalette* palette, QString* error, int threads)
{
    const QString noMemory = QStringLiteral("Not enough memory to choose the WebP's colours.");
    // libimagequant's own OpenMP threads only fight the run's (see reduceToPalette).
    const OmpThreads single(1);
    const LiqRefusals refusals;
    LiqAttr attr(createLiqAttr(framePixels));
    LiqHistogram histogram(attr ? liq_histogram_create(attr.get()) : nullptr);
    if (!attr || !histogram)
        return failWith(error, noMemory);
    liq_set_speed(attr.get(), kPaletteSpeed);
    liq_set_quality(attr.get(), 0, webpPaletteTarget(quality));
    for (;;) {
        QList<QImage> next;
        if (!samples(&next, error))
            return false;
        if (next.isEmpty())
            break;
        for (QImage& sample : next) {
            sample.convertTo(QImage::Format_RGBA8888);
            QImage colours;
            if (sample.isNull() || !opaqueColours(sample, &colours))
                return failWith(error, noMemory);
            sample = QImage();
            LiqImage image(liq_image_create_rgba(attr.get(), colours.bits(), colours.width(),
                                                 colours.height(), 0));
            if (!image || liq_histogram_add_image(histogram.get(), attr.get(), image.get()) != LIQ_OK)
                return failWith(error, noMemory);
        }
    }
    liq_result* raw = nullptr;
    const liq_error status = liq_histogram_quantize(histogram.get(), attr.get(), &raw);
    LiqResult result(raw);
    if (refusals.any())
        return failWith(error, noMemory);
    if (status != LIQ_OK || !result)
        return failWith(error, QStringLiteral("Could not choose the WebP's colours (libimagequant error %1).")
                                   .arg(int(status)));
    const liq_palette* entries = liq_get_palette(result.get());
    std::vector<std::array<quint8, 4>> colours;
    palette->rgb.assign(256, 0);
    for (unsigned k = 0; k < entries->count; ++k) {
        const liq_color c = entries->entries[k];
        colours.push_back({c.r, c.g, c.b, c.a});
        palette->rgb[k] = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b);
    }
    // Undithered: still colours keep their entry from frame to frame, and flat areas stay flat.
    palette->remapper = std::make_unique<const PaletteRemapper>(colours, 0.0f, false, threads);
    return true;
}

bool webpFrameChunks(const QByteArray& file, QByteArray* chunks, QString* error)
{
    const auto damaged = [error] {
        return failWith(error, QStringLiteral("libwebp returned a frame that is not a WebP picture."));
    };
    if (file.size() < 20 || !file.startsWith("RIFF") || file.mid(8, 4) != "WEBP")
        return damaged();
    // Walk the chunks: "VP8X" describes a still picture and has no place inside an animation
    // frame; "ALPH", "VP8 " and "VP8L" are the frame. Anything else (metadata) is dropped.
    QByteArray kept;
    qsizetype at = 12;
    while (at + 8 <= file.size()) {
        const QByteArray tag = file.mid(at, 4);
        const qint64 length = readLe32(file.constData() + at + 4);
        const qint64 padded = length + (length & 1);
        if (at + 8 + padded > file.size())
            return damaged();
        if (tag == "ALPH" || tag == "VP8 " || tag == "VP8L")
            kept.append(file.constData() + at, qsizetype(8 + padded));
        at += qsizetype(8 + padded);
    }
    if (at != file.size() || kept.isEmpty())
        return damaged();
    *chunks = std::move(kept);
    return true;
}

int webpLossyQuality(int quality)
{
    const int q = std::clamp(quality, 0, 100);
    return q <= 50 ? q : std::min(100, 50 + (q - 50) * 19 / 15);
}

int webpAlphaStep(int quality)
{
    return 1 << std::clamp((110 - std::clamp(quality, 0, 100)) / 10, 0, 5);
}

int webpPaletteTarget(int quality)
{
    const int q = std::clamp(quality, 0, 100);
    return q <= 70 ? 40 + q * 3 / 5 : std::min(100, 82 + (q - 70) * 9 / 10);
}

bool chooseWebpCoding(const QList<QImage>& samples, int quality, int threads, WebpCoding* coding,
                      QString* error, const std::function<bool()>* cancelled,
                      QList<QByteArray>* codedSamples)
{
    if (codedSamples)
        codedSamples->clear();
    if (quality >= kWebpLosslessQuality || samples.isEmpty()) {
        *coding = WebpCoding::Lossless;
        return true;
    }
    // Each sample is coded at the reference quality and decoded again to see what each way
    // loses. The choice is made at one quality for the whole scale, so a lower quality never
    // switches to a coding that makes a larger file.
    struct Job
    {
        Job(qsizetype s, WebpCoding w, bool q = false) : sample(s), way(w), quick(q) {}
        qsizetype sample;
        WebpCoding way;
        bool quick;
        qint64 bytes = 0;
        double error = 0;
        QByteArray file;
        QString reason;
    };
    const auto codeAll = [&](std::vector<Job>& jobs) {
        std::atomic<int> failures{0};
        std::atomic<size_t> next{0};
        runOnWorkers(int(std::clamp<size_t>(size_t(std::max(threads, 1)), 1, std::max<size_t>(jobs.size(), 1))),
                     [&](int) {
            for (size_t k = next.fetch_add(1); k < jobs.size(); k = next.fetch_add(1)) {
                Job& job = jobs[k];
                const QImage& sample = samples.at(job.sample);
                if (!encodeStill(sample, job.way, kWebpReferenceQuality, job.quick, &job.file,
                                 &job.reason, cancelled)) {
                    failures.fetch_add(1);
                    continue;
                }
                job.bytes = job.file.size();
                // Lossless loses nothing: no need to decode it again.
                if (job.way != WebpCoding::Lossless)
                    job.error = codingError(sample, job.file);
            }
        });
        if (failures.load() == 0)
            return true;
        for (const Job& job : jobs)
            if (!job.reason.isEmpty())
                return failWith(error, job.reason);
        return failWith(error, QStringLiteral("Could not encode the WebP frame."));
    };

    // First the first sample three ways: lossy, lossless and through a quick palette
    // (libimagequant at its fastest). Where lossless or the quick palette is far off on it
    // (lossless 1.25 times the smallest, the quick palette well outside what lets a palette
    // win), no other sample is coded that way; where the quick palette already wins by far (at
    // most 0.6 times lossy's bytes and a fifth of its error), the other samples are not coded
    // lossy. A photograph then costs one palette instead of four (each 50 to 90 ms at 256 px),
    // a soft-edged logo of 1024 px three lossy codings fewer (200 ms each), at the same choice
    // on every benchmark picture. With cores to spare the other samples are coded lossy at once.
    std::vector<Job> first;
    first.emplace_back(0, WebpCoding::Lossy);
    first.emplace_back(0, WebpCoding::Lossless);
    first.emplace_back(0, WebpCoding::Palette, true);
    const bool lossyAtOnce = threads >= samples.size() + 2;
    if (lossyAtOnce)
        for (qsizetype k = 1; k < samples.size(); ++k)
            first.emplace_back(k, WebpCoding::Lossy);
    if (!codeAll(first))
        return false;
    const Job& lossyFirst = first[0];
    const Job& losslessFirst = first[1];
    const Job& probe = first[2];
    // The palette wins only where it is as good for fewer bytes, or far better for at most 1.5
    // times the bytes; the quick palette comes out up to a tenth larger and its error up to
    // twice the full one's.
    const bool paletteMayWin =
        probe.bytes * 100 <= lossyFirst.bytes * 165
        && (probe.error <= 0.5 * lossyFirst.error
            || (probe.error <= 2 * kHalfDecibel * lossyFirst.error
                && probe.bytes * 10 <= lossyFirst.bytes * 11));
    const bool paletteWins = probe.bytes * 10 <= lossyFirst.bytes * 6 && probe.error * 5 <= lossyFirst.error;
    const bool losslessMayWin = losslessFirst.bytes * 4
                                <= std::min(lossyFirst.bytes, paletteMayWin ? probe.bytes : lossyFirst.bytes) * 5;

    std::vector<Job> second;
    for (qsizetype k = 0; k < samples.size(); ++k) {
        if (paletteMayWin)
            second.emplace_back(k, WebpCoding::Palette);
        if (k == 0)
            continue;
        if (losslessMayWin)
            second.emplace_back(k, WebpCoding::Lossless);
        if (!lossyAtOnce && !(paletteWins && !losslessMayWin))
            second.emplace_back(k, WebpCoding::Lossy);
    }
    if (!codeAll(second))
        return false;

    qint64 lossyBytes = 0;
    double lossyError = 0;
    qint64 losslessBytes = 0;
    qint64 paletteBytes = 0;
    double paletteError = 0;
    const auto add = [&](const Job& job) {
        if (job.quick)
            return;
        if (job.way == WebpCoding::Lossy) {
            lossyBytes += job.bytes;
            lossyError += job.error;
        } else if (job.way == WebpCoding::Lossless) {
            losslessBytes += job.bytes;
        } else {
            paletteBytes += job.bytes;
            paletteError += job.error;
        }
    };
    for (const Job& job : first)
        add(job);
    for (const Job& job : second)
        add(job);

    // Lossy or the palette, as the coding below the top of the scale. The palette where it is
    // smaller and looks at least as good (within half a decibel of PSNR), so the quality number
    // never buys a worse picture than lossy VP8 gives at it; and where it looks far better (6 dB,
    // a quarter of the error) for at most half as many bytes again: text and line art, whose
    // sharp colour edges VP8's halved colour resolution smears at any quality.
    WebpCoding lower = WebpCoding::Lossy;
    qint64 lowerBytes = lossyBytes;
    const bool lossyEverywhere = lossyAtOnce || !paletteWins || losslessMayWin;
    if (!lossyEverywhere) {
        lower = WebpCoding::Palette;
        lowerBytes = paletteBytes;
    } else if (paletteMayWin) {
        const bool smallerAndAsGood = paletteBytes < lossyBytes && paletteError <= lossyError * kHalfDecibel;
        const bool farBetter = paletteError * 4 <= lossyError && paletteBytes * 2 <= lossyBytes * 3;
        if (smallerAndAsGood || farBetter) {
            lower = WebpCoding::Palette;
            lowerBytes = paletteBytes;
        }
    }
    // Every pixel exact where that is no larger (flat pictures), at every quality.
    *coding = losslessMayWin && losslessBytes <= lowerBytes ? WebpCoding::Lossless : lower;
    if (codedSamples) {
        codedSamples->resize(samples.size());
        for (std::vector<Job>* jobs : {&first, &second})
            for (Job& job : *jobs)
                if (job.way == *coding && !job.quick)
                    (*codedSamples)[job.sample] = std::move(job.file);
    }
    return true;
}

QString webpCodingName(WebpCoding coding)
{
    switch (coding) {
    case WebpCoding::Lossy:
        return QStringLiteral("lossy");
    case WebpCoding::Palette:
        return QStringLiteral("palette");
    case WebpCoding::Lossless:
        return QStringLiteral("lossless");
    }
    return QString();
}
