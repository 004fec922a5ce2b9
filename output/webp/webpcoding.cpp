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
#include <cmath>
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
// already the slowest step. The palette coding's frames are coded at level 5: against level 3,
// 9 % smaller on radial alpha and 1-2 % on the logos, in about the same time; level 7 saves 5 %
// more on radial alpha only, level 9 takes thirty times as long.
constexpr int kLossyMethod = 3;
constexpr int kLosslessLevel = 2;
constexpr int kPaletteLevel = 5;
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

// The opaque pixels of `rgba` (RGBA8888) into `opaque` and the translucent ones, made opaque,
// into `translucent`, every other pixel transparent in each: the colours each palette is made from.
bool splitByAlpha(const QImage& rgba, QImage* opaque, QImage* translucent, bool* anyTranslucent)
{
    *opaque = QImage(rgba.size(), QImage::Format_RGBA8888);
    *translucent = QImage(rgba.size(), QImage::Format_RGBA8888);
    if (opaque->isNull() || translucent->isNull())
        return false;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* in = rgba.constScanLine(y);
        uchar* o = opaque->scanLine(y);
        uchar* t = translucent->scanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            const uchar a = in[4 * x + 3];
            uchar* keep = a == 255 ? o : t;
            uchar* clear = a == 255 ? t : o;
            std::fill(clear + 4 * x, clear + 4 * x + 4, uchar(0));
            if (a == 0) {
                std::fill(keep + 4 * x, keep + 4 * x + 4, uchar(0));
                continue;
            }
            std::copy(in + 4 * x, in + 4 * x + 3, keep + 4 * x);
            keep[4 * x + 3] = 255;
            *anyTranslucent = *anyTranslucent || a != 255;
        }
    }
    return true;
}

// Opaque entries of a libimagequant palette (it adds a transparent one for the pixels left out).
bool opaqueEntries(liq_histogram* histogram, liq_attr* attr, std::vector<std::array<quint8, 4>>* colours,
                   std::vector<uint32_t>* rgb, QString* error)
{
    liq_result* raw = nullptr;
    const liq_error status = liq_histogram_quantize(histogram, attr, &raw);
    LiqResult result(raw);
    if (status == LIQ_ABORTED)
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    if (status != LIQ_OK || !result)
        return failWith(error, QStringLiteral("Could not choose the WebP's colours (libimagequant error %1).")
                                   .arg(int(status)));
    const liq_palette* entries = liq_get_palette(result.get());
    for (unsigned k = 0; k < entries->count; ++k) {
        const liq_color c = entries->entries[k];
        if (c.a < 128)
            continue;
        colours->push_back({c.r, c.g, c.b, 255});
        rgb->push_back((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.b));
    }
    if (colours->empty()) {
        colours->push_back({0, 0, 0, 255});
        rgb->push_back(0);
    }
    return true;
}

bool choosePalette(qint64 framePixels, const WebpSampleSource& samples, int quality, int speed,
                   WebpPalette* palette, QString* error, int threads,
                   const std::function<bool()>* cancelled)
{
    const QString noMemory = QStringLiteral("Not enough memory to choose the WebP's colours.");
    // libimagequant's own OpenMP threads only fight the run's workers.
    const OmpThreads single(1);
    const LiqRefusals refusals;
    LiqAttr opaqueAttr(createLiqAttr(framePixels));
    LiqAttr translucentAttr(createLiqAttr(framePixels));
    LiqHistogram opaque(opaqueAttr ? liq_histogram_create(opaqueAttr.get()) : nullptr);
    LiqHistogram translucent(translucentAttr ? liq_histogram_create(translucentAttr.get()) : nullptr);
    if (!opaque || !translucent)
        return failWith(error, noMemory);
    liq_set_speed(opaqueAttr.get(), speed);
    liq_set_speed(translucentAttr.get(), speed);
    if (cancelled)
        for (liq_attr* attr : {opaqueAttr.get(), translucentAttr.get()})
            liq_attr_set_progress_callback(attr, liqKeepGoing, const_cast<std::function<bool()>*>(cancelled));
    // One more for the transparent entry libimagequant adds for the pixels left out.
    liq_set_max_colors(opaqueAttr.get(), webpPaletteColours(quality) + 1);
    liq_set_max_colors(translucentAttr.get(), webpTranslucentColours(quality) + 1);
    bool anyTranslucent = false;
    for (;;) {
        QList<QImage> next;
        if (!samples(&next, error))
            return false;
        if (next.isEmpty())
            break;
        for (QImage& sample : next) {
            sample.convertTo(QImage::Format_RGBA8888);
            QImage o, t;
            if (sample.isNull() || !splitByAlpha(sample, &o, &t, &anyTranslucent))
                return failWith(error, noMemory);
            sample = QImage();
            LiqImage oi(liq_image_create_rgba(opaqueAttr.get(), o.bits(), o.width(), o.height(), 0));
            LiqImage ti(liq_image_create_rgba(translucentAttr.get(), t.bits(), t.width(), t.height(), 0));
            if (!oi || !ti || liq_histogram_add_image(opaque.get(), opaqueAttr.get(), oi.get()) != LIQ_OK
                || liq_histogram_add_image(translucent.get(), translucentAttr.get(), ti.get()) != LIQ_OK)
                return failWith(error, noMemory);
        }
    }
    std::vector<std::array<quint8, 4>> opaqueColours, translucentColours;
    *palette = WebpPalette();
    if (!opaqueEntries(opaque.get(), opaqueAttr.get(), &opaqueColours, &palette->opaqueRgb, error)
        || (anyTranslucent && !opaqueEntries(translucent.get(), translucentAttr.get(), &translucentColours,
                                             &palette->translucentRgb, error)))
        return false;
    if (refusals.any())
        return failWith(error, noMemory);
    // Undithered: still colours keep their entry from frame to frame, and flat areas stay flat.
    palette->opaque = std::make_unique<const PaletteRemapper>(opaqueColours, 0.0f, false, threads);
    if (anyTranslucent)
        palette->translucent = std::make_unique<const PaletteRemapper>(translucentColours, 0.0f, false, threads);
    return true;
}

bool chooseFramePalette(const QList<QImage>& frames, int quality, int speed, WebpPalette* palette,
                        QString* error, const std::function<bool()>* cancelled)
{
    bool given = false;
    return choosePalette(
        qint64(frames.value(0).width()) * frames.value(0).height(),
        [&](QList<QImage>* next, QString*) {
            *next = given ? QList<QImage>() : frames;
            given = true;
            return true;
        },
        quality, speed, palette, error, 1, cancelled);
}

// The frame mapped onto `palette`, written as ARGB into `picture`. Each pixel takes the colour
// of its entry and its own alpha rounded to the nearest multiple of the quality's alpha step
// (transparent and opaque stay so); a transparent pixel shows nothing, and one colour for all of
// them codes smaller.
void mapRows(const QImage& rgba, const WebpPalette& palette, int quality, uint32_t* argb,
             qsizetype stride)
{
    uint8_t alphaOf[256];
    const int step = webpAlphaStep(quality);
    for (int a = 0; a < 256; ++a)
        alphaOf[a] = uint8_t(a == 255 ? 255 : std::min((a + step / 2) / step * step, 255));
    const int width = rgba.width();
    const int height = rgba.height();
    for (int y = 0; y < height; ++y) {
        uint32_t* out = argb + size_t(y) * size_t(stride);
        const uchar* pixel = rgba.constScanLine(y);
        // Runs of one colour (flat areas) are looked up once.
        uint32_t lastIn = 0;
        uint32_t lastOut = 0;
        for (int x = 0; x < width; ++x) {
            const uchar* p = pixel + 4 * x;
            const uint32_t in = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                | uint32_t(p[3]) << 24;
            const uint32_t alpha = alphaOf[p[3]];
            if (alpha == 0) {
                out[x] = 0;
                continue;
            }
            if (x == 0 || in != lastIn) {
                const bool opaque = p[3] == 255;
                const PaletteRemapper* remapper =
                    opaque || !palette.translucent ? palette.opaque.get() : palette.translucent.get();
                const std::vector<uint32_t>& rgb = remapper == palette.opaque.get() ? palette.opaqueRgb
                                                                                    : palette.translucentRgb;
                const quint8 colour[4] = {p[0], p[1], p[2], 255};
                float distance = 0;
                const int entry = remapper->nearest(remapper->toWorking(colour), &distance);
                lastOut = (alpha << 24) | rgb[size_t(entry)];
                lastIn = in;
            }
            out[x] = lastOut;
        }
    }
}

bool mapToPalette(const QImage& rgba, const WebpPalette& palette, int quality, WebPPicture* picture,
                  QString* why)
{
    picture->use_argb = 1;
    picture->width = rgba.width();
    picture->height = rgba.height();
    if (!WebPPictureAlloc(picture))
        return failWith(why, QStringLiteral("not enough memory"));
    mapRows(rgba, palette, quality, picture->argb, picture->argb_stride);
    return true;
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
// `mapped`: the frame (Format_ARGB32) holds the palette coding's colours already
// (mapToWebpPalette), to be coded as they are.
bool encodeStill(QImage frame, WebpCoding coding, int quality, bool quick, QByteArray* file,
                 QString* error, const std::function<bool()>* cancelled,
                 const WebpPalette* loopPalette = nullptr, bool mapped = false)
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
    frame.convertTo(mapped ? QImage::Format_ARGB32 : QImage::Format_RGBA8888);
    if (frame.isNull())
        return fail(QStringLiteral("not enough memory"));
    if (mapped) {
        // Format_ARGB32's pixels are libwebp's ARGB words.
        picture.use_argb = 1;
        if (!WebPPictureAlloc(&picture))
            return fail(QStringLiteral("not enough memory"));
        for (int y = 0; y < frame.height(); ++y)
            std::copy_n(reinterpret_cast<const uint32_t*>(frame.constScanLine(y)), frame.width(),
                        picture.argb + size_t(y) * size_t(picture.argb_stride));
    } else if (coding == WebpCoding::Palette) {
        QString why;
        WebpPalette own;
        if (!loopPalette) {
            // A frame coded alone (the coding choice's samples) gets a palette of its own.
            if (!chooseFramePalette({frame}, quality, quick ? kProbePaletteSpeed : kPaletteSpeed, &own,
                                    &why, cancelled))
                return fail(why);
            loopPalette = &own;
        }
        if (!mapToPalette(frame, *loopPalette, quality, &picture, &why))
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

bool encodeWebpMapped(QImage frame, int quality, QByteArray* file, QString* error,
                      const std::function<bool()>* cancelled)
{
    return encodeStill(std::move(frame), WebpCoding::Palette, quality, false, file, error, cancelled,
                       nullptr, true);
}

bool mapToWebpPalette(QImage* frame, const WebpPalette& palette, int quality)
{
    const QImage rgba = frame->convertToFormat(QImage::Format_RGBA8888);
    QImage mapped(frame->size(), QImage::Format_ARGB32);
    if (rgba.isNull() || mapped.isNull())
        return false;
    mapRows(rgba, palette, quality, reinterpret_cast<uint32_t*>(mapped.bits()), mapped.bytesPerLine() / 4);
    *frame = mapped;
    return true;
}

WebpPalette::WebpPalette() = default;
WebpPalette::~WebpPalette() = default;
WebpPalette& WebpPalette::operator=(WebpPalette&&) = default;

bool chooseWebpPalette(qint64 framePixels, const WebpSampleSource& samples, int quality,
                       WebpPalette* palette, QString* error, int threads,
                       const std::function<bool()>* cancelled)
{
    return choosePalette(framePixels, samples, quality, kPaletteSpeed, palette, error, threads, cancelled);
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

int webpTranslucentColours(int quality)
{
    return 1 + std::clamp(quality, 0, 100) / 45;
}

int webpPaletteColours(int quality)
{
    const int q = std::clamp(quality, 0, 100);
    return std::clamp(int(std::lround(16 * std::exp2(q / 25.0))), 16, 256);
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
    // times the bytes, or ten times better for at most 2.5 times; the quick palette comes out up
    // to a tenth larger and its error up to twice the full one's.
    const bool paletteMayWin =
        (probe.bytes * 100 <= lossyFirst.bytes * 165
         && (probe.error <= 0.5 * lossyFirst.error
             || (probe.error <= 2 * kHalfDecibel * lossyFirst.error
                 && probe.bytes * 10 <= lossyFirst.bytes * 11)))
        || (probe.error * 5 <= lossyFirst.error && probe.bytes * 100 <= lossyFirst.bytes * 275);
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
    // a quarter of the error) for at most half as many bytes again, or ten times closer (10 dB)
    // for at most 2.5 times the bytes: text and line art, whose sharp colour edges VP8's halved
    // colour resolution smears at any quality (a small logo on white: lossy 28 dB, the palette
    // 68 dB in 2.1 times the bytes, about what the GIF takes).
    WebpCoding lower = WebpCoding::Lossy;
    qint64 lowerBytes = lossyBytes;
    const bool lossyEverywhere = lossyAtOnce || !paletteWins || losslessMayWin;
    if (!lossyEverywhere) {
        lower = WebpCoding::Palette;
        lowerBytes = paletteBytes;
    } else if (paletteMayWin) {
        const bool smallerAndAsGood = paletteBytes < lossyBytes && paletteError <= lossyError * kHalfDecibel;
        const bool farBetter = (paletteError * 4 <= lossyError && paletteBytes * 2 <= lossyBytes * 3)
                               || (paletteError * 10 <= lossyError && paletteBytes * 2 <= lossyBytes * 5);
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
