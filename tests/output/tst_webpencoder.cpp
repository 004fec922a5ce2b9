#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>
#include <QThread>

#include "output/timeline.h"
#include "output/webp/webpcheck.h"
#include "output/webp/webpcoding.h"
#include "output/writeanimation.h"
#include "decoders.h"
#include "fixtures.h"

#include <webp/demux.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <vector>

using testutils::LiveFrames;
using testutils::Sandbox;

namespace {

constexpr int kFrameSize = 96;

// A photograph stand-in: smooth gradients with fine detail in every channel, no flat areas.
QImage photoPicture()
{
    QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(int(127 + 120 * std::sin(x * 0.21 + y * 0.05)),
                                      int(127 + 120 * std::cos(y * 0.17 - x * 0.04)),
                                      int(127 + 120 * std::sin(x * 0.09 + y * 0.13))));
    return image;
}

// A flat badge with a bar across it, every pixel transparent or opaque (no anti-aliasing): what
// the palette coding is for.
QImage drawFlatFrame(int index)
{
    QImage frame(kFrameSize, kFrameSize, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    painter.translate(kFrameSize / 2.0, kFrameSize / 2.0);
    painter.rotate(index * 37.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 176, 0));
    painter.drawEllipse(QPointF(0, 0), 40, 40);
    painter.setBrush(QColor(30, 90, 168));
    painter.drawRect(QRectF(-30, -9, 60, 18));
    for (int k = 0; k < 6; ++k)
        painter.fillRect(QRectF(-24 + k * 8, -4, 4, 8), QColor(255, 255, 255));
    return frame;
}

// Frame i of a picture turning: the opaque photo as a card, or a flat logo whose edge fades out
// over several pixels (a radial gradient to transparent) around a crisp bar, on `background`.
QImage drawFrame(int index, bool logo, const QColor& background)
{
    QImage frame(kFrameSize, kFrameSize, QImage::Format_ARGB32_Premultiplied);
    frame.fill(background);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(kFrameSize / 2.0, kFrameSize / 2.0);
    painter.rotate(index * 37.0);
    if (logo) {
        QRadialGradient glow(QPointF(0, 0), 40);
        glow.setColorAt(0.0, QColor(240, 176, 0));
        glow.setColorAt(0.7, QColor(240, 176, 0));
        glow.setColorAt(1.0, QColor(240, 176, 0, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(QPointF(0, 0), 40, 40);
        painter.setBrush(QColor(30, 90, 168));
        painter.drawRoundedRect(QRectF(-30, -9, 60, 18), 6, 6);
    } else {
        static const QImage photo = photoPicture();
        painter.drawImage(QRectF(-36, -27, 72, 54), photo);
    }
    return frame;
}

Animation makeAnimation(int frameCount, int fps, const FrameFunction& frame)
{
    Animation animation;
    animation.frameSize = kFrameSize;
    animation.frameCount = frameCount;
    animation.fps = fps;
    animation.frame = frame;
    return animation;
}

struct Decoded
{
    std::vector<QImage> frames; // Format_ARGB32, as decoded
    QList<int> delays;
    int loopCount = -2;
    int width = 0;
    int height = 0;
};

// libwebp's own animation decoder (what browsers and most tools build on).
Decoded decodeWithLibwebp(const QByteArray& file)
{
    Decoded decoded;
    const WebPData data{reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size())};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder)
        return decoded;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    decoded.loopCount = int(info.loop_count);
    decoded.width = int(info.canvas_width);
    decoded.height = int(info.canvas_height);
    int previous = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp))
            break;
        decoded.frames.push_back(QImage(pixels, decoded.width, decoded.height, decoded.width * 4,
                                        QImage::Format_RGBA8888)
                                     .convertToFormat(QImage::Format_ARGB32));
        decoded.delays.append(timestamp - previous);
        previous = timestamp;
    }
    WebPAnimDecoderDelete(decoder);
    return decoded;
}

// Qt's reader (the WebP plug-in of qt6-image-formats-plugins), as Rotoloop's own preview reads.
Decoded decodeWithQt(const QString& path)
{
    Decoded decoded;
    QImageReader reader(path, "webp");
    decoded.loopCount = reader.loopCount();
    decoded.width = reader.size().width();
    decoded.height = reader.size().height();
    QImage image;
    while (reader.read(&image)) {
        decoded.frames.push_back(image.convertToFormat(QImage::Format_ARGB32));
        decoded.delays.append(reader.nextImageDelay());
    }
    return decoded;
}

struct Comparison
{
    double psnr = INFINITY; // RGB over the pixels opaque in the drawn frame
    int maxAlphaError = 0;
    double meanAlphaError = 0;
    bool exact = true;      // every pixel the same once both are premultiplied
};

Comparison compare(const QImage& drawn, const QImage& decoded)
{
    Comparison result;
    const QImage expected = drawn.convertToFormat(QImage::Format_ARGB32);
    const QImage expectedPremultiplied = drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage gotPremultiplied = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double squared = 0;
    double alpha = 0;
    qint64 samples = 0;
    for (int y = 0; y < expected.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
        const QRgb* ap = reinterpret_cast<const QRgb*>(expectedPremultiplied.constScanLine(y));
        const QRgb* bp = reinterpret_cast<const QRgb*>(gotPremultiplied.constScanLine(y));
        for (int x = 0; x < expected.width(); ++x) {
            if (ap[x] != bp[x])
                result.exact = false;
            const int da = std::abs(qAlpha(a[x]) - qAlpha(b[x]));
            result.maxAlphaError = std::max(result.maxAlphaError, da);
            alpha += da;
            if (qAlpha(a[x]) != 255)
                continue;
            const int dr = qRed(a[x]) - qRed(b[x]);
            const int dg = qGreen(a[x]) - qGreen(b[x]);
            const int db = qBlue(a[x]) - qBlue(b[x]);
            squared += dr * dr + dg * dg + db * db;
            samples += 3;
        }
    }
    if (squared > 0)
        result.psnr = 10 * std::log10(255.0 * 255.0 * double(samples) / squared);
    result.meanAlphaError = alpha / double(expected.width() * expected.height());
    return result;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}


// What the file says of each frame: where it lies on the canvas and how it is put there.
struct FramePlacement
{
    QRect rect;
    bool blend = false;
    bool dispose = false;
};

QList<FramePlacement> framePlacements(const QByteArray& file)
{
    QList<FramePlacement> placements;
    const auto le24 = [&](qsizetype at) {
        return int(uchar(file.at(at))) | int(uchar(file.at(at + 1))) << 8 | int(uchar(file.at(at + 2))) << 16;
    };
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const qsizetype length = le24(at + 4) | qsizetype(uchar(file.at(at + 7))) << 24;
        if (file.mid(at, 4) == "ANMF" && at + 24 <= file.size()) {
            FramePlacement p;
            p.rect = QRect(2 * le24(at + 8), 2 * le24(at + 11), le24(at + 14) + 1, le24(at + 17) + 1);
            p.blend = !(file.at(at + 23) & 0x02);
            p.dispose = file.at(at + 23) & 0x01;
            placements.append(p);
        }
        at += 8 + length + (length & 1);
    }
    return placements;
}

// Frames made to catch a wrong rectangle, blend or disposal: a card on `background` that moves
// `step` pixels a frame (0: a still loop), with a soft shadow whose alpha changes when `fading`.
QImage drawMovingCard(int index, const QColor& background, int step, bool fading)
{
    QImage frame(kFrameSize, kFrameSize, QImage::Format_ARGB32_Premultiplied);
    frame.fill(background);
    QPainter painter(&frame);
    painter.setPen(Qt::NoPen);
    if (fading) {
        // Translucent and changing in place: only replacing the rectangle shows it.
        painter.setBrush(QColor(20, 40, 160, 40 + 30 * (index % 5)));
        painter.drawEllipse(QRectF(50, 50, 30, 30));
    }
    // An odd edge and an odd step put the changed rectangle's corner on odd pixels.
    const int x = 9 + step * index;
    painter.fillRect(QRect(x, 13, 21, 17), QColor(230, 120, 30));
    painter.fillRect(QRect(x + 4, 17, 5, 5), QColor(250, 250, 250));
    painter.fillRect(QRect(71, 77, 3, 3), QColor(0, 140, 70)); // never moves
    return frame;
}

bool writeWebp(const Animation& animation, int quality, const QString& path, QString* error,
               int threads = 0)
{
    OutputOptions options;
    options.format = OutputFormat::WebP;
    options.quality = quality;
    options.threads = threads;
    return writeAnimation(animation, options, path, error);
}

} // namespace

class TestWebpEncoder : public QObject
{
    Q_OBJECT

private slots:
    void decodersShowTheDrawnFrames_data();
    void decodersShowTheDrawnFrames();
    void codingFollowsThePicture_data();
    void codingFollowsThePicture();
    void manyFramesKeepOnlyAWindow();
    void checkRefusesWhatTheRunDidNotMake_data();
    void checkRefusesWhatTheRunDidNotMake();
    void everyRateOnTheMillisecondTimeline_data();
    void everyRateOnTheMillisecondTimeline();
    void sizeGrowsWithQuality_data();
    void sizeGrowsWithQuality();
    void paletteKeepsAlphaWithinItsStep_data();
    void paletteKeepsAlphaWithinItsStep();
    void framesLaidOverTheCanvas_data();
    void framesLaidOverTheCanvas();
    void chromiumShowsTheFramesLaidOver();

private:
    // Files framesLaidOverTheCanvas wrote, with their drawn frames, for Chromium to read at once.
    struct BrowserCase
    {
        QString name;
        QByteArray file;
        std::vector<QImage> drawn;
        bool exact = false;
    };
    QList<BrowserCase> m_browserCases;
};

void TestWebpEncoder::decodersShowTheDrawnFrames_data()
{
    QTest::addColumn<bool>("logo");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<int>("quality");
    QTest::addColumn<double>("minPsnr");

    // Bounds from the PSNR measured on these small frames (where edges are a large share of the
    // pixels), with a margin: at quality 50 lossy VP8 gives the photo 30.8-32.5 dB, the soft logo
    // takes the palette, which keeps its sharp colour edges. A frame put in the wrong place, a
    // channel swapped or alpha taken as colour gives under 15 dB.
    for (const bool logo : {false, true})
        for (const QColor& background : {QColor(Qt::transparent), QColor(Qt::white)}) {
            const QString name = QStringLiteral("%1 on %2").arg(logo ? "soft logo" : "photo",
                                                                background.alpha() ? "white" : "transparent");
            QTest::newRow(qPrintable(name + " q50")) << logo << background << 50 << 25.0;
            QTest::newRow(qPrintable(name + " q80")) << logo << background << 80 << 30.0;
            QTest::newRow(qPrintable(name + " q100 lossless")) << logo << background << 100 << 0.0;
        }
}

void TestWebpEncoder::decodersShowTheDrawnFrames()
{
    QFETCH(bool, logo);
    QFETCH(QColor, background);
    QFETCH(int, quality);
    QFETCH(double, minPsnr);
    Sandbox sandbox;
    const QString path = sandbox.filePath("turn.webp");
    const int frameCount = 6;
    const int fps = 12; // 83, 84, 83, 83, 84, 83 ms: an uneven timeline shows whether it is kept
    const Animation animation =
        makeAnimation(frameCount, fps, [&](int i) { return drawFrame(i, logo, background); });
    QString error;
    QVERIFY2(writeWebp(animation, quality, path, &error), qPrintable(error));

    const QByteArray file = readAll(path);
    const QList<int> delays = frameDelaysMs(fps, frameCount);
    bool translucent = false;
    for (int i = 0; i < frameCount; ++i)
        translucent = translucent || drawFrame(i, logo, background).pixelColor(0, 0).alpha() < 255;
    // The alpha flag tells readers whether any frame shows what is behind it.
    // (Pixels a frame leaves to the canvas are transparent in its picture too.)
    bool blended = false;
    for (const FramePlacement& p : framePlacements(file))
        blended = blended || p.blend;
    QCOMPARE(bool(file.at(20) & 0x10), translucent || blended);

    const Decoded fromLibwebp = decodeWithLibwebp(file);
    const Decoded fromQt = decodeWithQt(path);
    for (const Decoded* decoded : {&fromLibwebp, &fromQt}) {
        const char* reader = decoded == &fromQt ? "Qt" : "libwebp";
        QVERIFY2(int(decoded->frames.size()) == frameCount, reader);
        QCOMPARE(decoded->width, kFrameSize);
        QCOMPARE(decoded->height, kFrameSize);
        QCOMPARE(decoded->delays, delays);
        for (int i = 0; i < frameCount; ++i) {
            const Comparison c = compare(drawFrame(i, logo, background), decoded->frames[size_t(i)]);
            const QString where = QStringLiteral("%1, frame %2: PSNR %3 dB, alpha off by up to %4 (mean %5)")
                                      .arg(reader).arg(i).arg(c.psnr, 0, 'f', 2)
                                      .arg(c.maxAlphaError).arg(c.meanAlphaError, 0, 'f', 3);
            if (quality == 100) {
                QVERIFY2(c.exact, qPrintable(where));
                continue;
            }
            QVERIFY2(c.psnr >= minPsnr, qPrintable(where));
            // Soft alpha stays soft: exact in lossy VP8, within half the quality's alpha step in
            // the palette coding (the GIF of the soft-edged benchmark logo, alpha cut at one
            // half, is off by 3.7 on average).
            QVERIFY2(c.maxAlphaError <= webpAlphaStep(quality) / 2, qPrintable(where));
        }
        // Both readers lay the frames over the canvas alike.
        if (decoded == &fromQt)
            for (int i = 0; i < frameCount; ++i)
                QVERIFY2(compare(fromLibwebp.frames[size_t(i)], fromQt.frames[size_t(i)]).exact,
                         qPrintable(QStringLiteral("frame %1 differs between Qt and libwebp").arg(i)));
    }
    // Looping forever: libwebp reads loop count 0, Qt says -1.
    QCOMPARE(fromLibwebp.loopCount, 0);
    QCOMPARE(fromQt.loopCount, -1);
}

void TestWebpEncoder::codingFollowsThePicture_data()
{
    QTest::addColumn<int>("picture"); // 0 photo, 1 soft logo, 2 flat badge
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("expected");

    // One coding along the whole scale below 100, so a lower quality never switches to a coding
    // that makes a larger file.
    QTest::newRow("photo q80: lossy") << 0 << 80 << int(WebpCoding::Lossy);
    QTest::newRow("photo q0: lossy") << 0 << 0 << int(WebpCoding::Lossy);
    QTest::newRow("soft logo q80: palette") << 1 << 80 << int(WebpCoding::Palette);
    QTest::newRow("soft logo q20: palette") << 1 << 20 << int(WebpCoding::Palette);
    QTest::newRow("flat badge q80: lossless") << 2 << 80 << int(WebpCoding::Lossless);
    QTest::newRow("flat badge q30: lossless") << 2 << 30 << int(WebpCoding::Lossless);
    QTest::newRow("photo q100: lossless") << 0 << 100 << int(WebpCoding::Lossless);
    QTest::newRow("soft logo q100: lossless") << 1 << 100 << int(WebpCoding::Lossless);
}

void TestWebpEncoder::codingFollowsThePicture()
{
    QFETCH(int, picture);
    QFETCH(int, quality);
    QFETCH(int, expected);
    QList<QImage> samples;
    for (int i = 0; i < 4; ++i)
        samples.append(picture == 2 ? drawFlatFrame(i) : drawFrame(i, picture == 1, Qt::transparent));
    // The same choice whether the samples are coded one after the other or all at once (which
    // codes some that one at a time leaves out).
    for (const int threads : {1, 8}) {
        WebpCoding coding = WebpCoding::Lossless;
        QString error;
        QList<QByteArray> coded;
        QVERIFY2(chooseWebpCoding(samples, quality, threads, &coding, &error, nullptr, &coded),
                 qPrintable(error));
        QCOMPARE(webpCodingName(coding), webpCodingName(WebpCoding(expected)));
        if (coding == WebpCoding::Lossless && quality == 100)
            continue;
        // What the choice hands back for the run to reuse is each sample as the chosen coding
        // makes it at the reference quality, byte for byte.
        QCOMPARE(coded.size(), samples.size());
        for (qsizetype k = 0; k < samples.size(); ++k) {
            QByteArray file;
            QVERIFY2(encodeWebpStill(samples.at(k), coding, kWebpReferenceQuality, &file, &error),
                     qPrintable(error));
            QVERIFY2(coded.at(k) == file, qPrintable(QStringLiteral("sample %1").arg(k)));
        }
    }
}

void TestWebpEncoder::manyFramesKeepOnlyAWindow()
{
    // 300 frames on four workers: nothing the encoder holds keeps a frame beyond its call but the
    // frame the next one is laid over, so at most the stream's window (two per worker) and that
    // one are ever alive, and none when the run is over.
    Sandbox sandbox;
    const QString path = sandbox.filePath("long.webp");
    LiveFrames frames;
    Animation animation = makeAnimation(300, 50, [&](int i) {
        QImage image = frames.make(32);
        image.fill(QColor(i % 256, 80, 160, 200));
        return image;
    });
    animation.frameSize = 32;
    QString error;
    QVERIFY2(writeWebp(animation, 80, path, &error, 4), qPrintable(error));
    QCOMPARE(frames.live.load(), 0);
    QVERIFY2(frames.peak.load() <= 9, qPrintable(QStringLiteral("%1 frames alive").arg(frames.peak)));
    const Decoded decoded = decodeWithLibwebp(readAll(path));
    QCOMPARE(int(decoded.frames.size()), 300);
    QCOMPARE(decoded.delays, frameDelaysMs(50, 300));
}

void TestWebpEncoder::checkRefusesWhatTheRunDidNotMake_data()
{
    QTest::addColumn<int>("cut");       // bytes taken off the end (negative: zero bytes added)
    QTest::addColumn<int>("patchAt");   // a byte overwritten (-1: none)
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<int>("frameCount");
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("message"); // empty: the file passes

    QTest::newRow("the file as written") << 0 << -1 << kFrameSize << 3 << 10 << QString();
    QTest::newRow("cut short") << 100 << -1 << kFrameSize << 3 << 10 << QString("ends early");
    QTest::newRow("cut to its head") << 1 << -1 << kFrameSize << 3 << 10 << QString("damaged");
    QTest::newRow("RIFF length too long") << 0 << 6 << kFrameSize << 3 << 10 << QString("ends early");
    QTest::newRow("bytes past the RIFF length") << -2 << -1 << kFrameSize << 3 << 10 << QString("RIFF length");
    QTest::newRow("other frame count") << 0 << -1 << kFrameSize << 4 << 10 << QString("3 frames, not 4");
    QTest::newRow("other size") << 0 << -1 << 64 << 3 << 10 << QString("not 64 x 64");
    QTest::newRow("other timeline") << 0 << -1 << kFrameSize << 3 << 12 << QString("lasts 100 ms, not 83 ms");
}

void TestWebpEncoder::checkRefusesWhatTheRunDidNotMake()
{
    QFETCH(int, cut);
    QFETCH(int, patchAt);
    QFETCH(int, frameSize);
    QFETCH(int, frameCount);
    QFETCH(int, fps);
    QFETCH(QString, message);
    Sandbox sandbox;
    const QString path = sandbox.filePath("check.webp");
    QString error;
    QVERIFY2(writeWebp(makeAnimation(3, 10, [](int i) { return drawFrame(i, true, Qt::transparent); }),
                       80, path, &error),
             qPrintable(error));
    QByteArray bytes = readAll(path);
    if (cut < 0)
        bytes.append(-cut, '\0');
    else
        bytes.chop(cut == 1 ? bytes.size() - 30 : cut);
    if (patchAt >= 0)
        bytes[patchAt] = char(bytes.at(patchAt) ^ 0x40);
    const QString damaged = sandbox.writeFile("damaged.webp", bytes);
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::ReadOnly));
    error.clear();
    const bool passed = checkWebpAnimation(file.handle(), frameSize, frameCount, fps, &error);
    if (message.isEmpty()) {
        QVERIFY2(passed, qPrintable(error));
        return;
    }
    QVERIFY(!passed);
    QVERIFY2(error.contains(message), qPrintable(error));
}


// A WebP keeps its delays in milliseconds, so it plays every rate the form offers: 60 fps makes
// 60 frames a second of 16 or 17 ms; only a GIF, whose players cannot show more, is made at 50.
void TestWebpEncoder::everyRateOnTheMillisecondTimeline_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("frames");
    QTest::newRow("WebP 24 fps") << int(OutputFormat::WebP) << 24 << 48;
    QTest::newRow("WebP 50 fps") << int(OutputFormat::WebP) << 50 << 100;
    QTest::newRow("WebP 60 fps") << int(OutputFormat::WebP) << 60 << 120;
    QTest::newRow("GIF 60 fps made at 50") << int(OutputFormat::Gif) << 60 << 100;
}

void TestWebpEncoder::everyRateOnTheMillisecondTimeline()
{
    QFETCH(int, format);
    QFETCH(int, fps);
    QFETCH(int, frames);
    const int rate = frameRateFor(OutputFormat(format), fps);
    QCOMPARE(rate * 2, frames);
    if (OutputFormat(format) != OutputFormat::WebP)
        return;
    Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("out.webp"));
    const Animation animation =
        makeAnimation(frames, rate, [](int i) { return drawFrame(i, false, Qt::white); });
    QString error;
    QVERIFY2(writeWebp(animation, 50, path, &error), qPrintable(error));
    const Decoded decoded = decodeWithLibwebp(readAll(path));
    QCOMPARE(int(decoded.frames.size()), frames);
    QCOMPARE(std::accumulate(decoded.delays.begin(), decoded.delays.end(), 0), 2000);
    for (const int delay : decoded.delays)
        QVERIFY2(std::abs(delay * fps - 1000) < fps, qPrintable(QString::number(delay)));
}

// Lowering the quality never makes a larger file: the coding is chosen once for the whole
// scale, and each coding's files grow with the quality.
void TestWebpEncoder::sizeGrowsWithQuality_data()
{
    QTest::addColumn<int>("picture"); // 0 photo, 1 soft logo, 2 flat badge
    QTest::newRow("photo") << 0;
    QTest::newRow("soft logo") << 1;
    QTest::newRow("flat badge") << 2;
}

void TestWebpEncoder::sizeGrowsWithQuality()
{
    QFETCH(int, picture);
    Sandbox sandbox;
    const Animation animation = makeAnimation(4, 10, [picture](int i) {
        return picture == 2 ? drawFlatFrame(i) : drawFrame(i, picture == 1, Qt::transparent);
    });
    qint64 previous = 0;
    int previousQuality = -1;
    for (int quality = 0; quality <= 100; quality += 10) {
        const QString path = sandbox.filePath(QStringLiteral("q%1.webp").arg(quality));
        QString error;
        QVERIFY2(writeWebp(animation, quality, path, &error), qPrintable(error));
        const qint64 size = QFileInfo(path).size();
        QVERIFY2(size >= previous, qPrintable(QStringLiteral("quality %1: %2 bytes, quality %3: %4")
                                                   .arg(quality).arg(size).arg(previousQuality)
                                                   .arg(previous)));
        previous = size;
        previousQuality = quality;
    }
}

// The palette keeps every pixel's alpha to within half the quality's alpha step, soft edges
// staying soft (translucent pixels in the decoded frame), at every quality.
void TestWebpEncoder::paletteKeepsAlphaWithinItsStep_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("soft");
    for (const int quality : {0, 40, 70, 80, 90})
        for (const bool soft : {false, true})
            QTest::newRow(qPrintable(QStringLiteral("%1 q%2").arg(soft ? "soft logo" : "flat badge")
                                         .arg(quality)))
                << quality << soft;
}

void TestWebpEncoder::paletteKeepsAlphaWithinItsStep()
{
    QFETCH(int, quality);
    QFETCH(bool, soft);
    const QImage frame = soft ? drawFrame(1, true, Qt::transparent) : drawFlatFrame(1);
    QByteArray file;
    QString error;
    QVERIFY2(encodeWebpStill(frame, WebpCoding::Palette, quality, &file, &error), qPrintable(error));
    const QImage decoded = QImage::fromData(file, "webp").convertToFormat(QImage::Format_ARGB32);
    const Comparison c = compare(frame, decoded);
    QVERIFY2(c.maxAlphaError <= webpAlphaStep(quality) / 2,
             qPrintable(QStringLiteral("alpha off by %1").arg(c.maxAlphaError)));
    if (!soft)
        QVERIFY2(c.maxAlphaError == 0, "a frame of transparent and opaque pixels keeps them so");
    bool translucent = false;
    for (int y = 0; y < decoded.height() && !translucent; ++y)
        for (int x = 0; x < decoded.width() && !translucent; ++x)
            translucent = qAlpha(decoded.pixel(x, y)) % 255 != 0;
    QCOMPARE(translucent, soft);
    // The colours stay close enough to be the picture's own.
    QVERIFY2(c.psnr >= 30, qPrintable(QStringLiteral("%1 dB").arg(c.psnr)));
}

// Each frame is cut to what changed and laid over the canvas; every reader must build the drawn
// frames from that: libwebp's own animation decoder (which Pillow and most tools use), Qt's and
// Pillow's, and Chromium's in chromiumShowsTheFramesLaidOver. What stays the same in the drawn
// frames stays the same on the canvas: it does not flicker.
void TestWebpEncoder::framesLaidOverTheCanvas_data()
{
    QTest::addColumn<QColor>("background");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("fading");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("blended"); // frames after the first blended over the canvas
    QTest::addColumn<int>("largest");  // the widest a later frame may be

    for (const int quality : {80, 100}) {
        const QString q = QStringLiteral(" q%1").arg(quality);
        // A card moving on a background: what it uncovers is opaque, so blending shows it and
        // the pixels between stay on the canvas.
        QTest::newRow(qPrintable("card moving on white" + q)) << QColor(Qt::white) << 3 << false << quality << true << 26;
        // What it uncovers turns transparent, which only replacing the rectangle can show.
        QTest::newRow(qPrintable("card moving on transparent" + q)) << QColor(Qt::transparent) << 3 << false << quality << false << 26;
        // Translucent pixels change in place: replaced too, the card's rectangle with them.
        QTest::newRow(qPrintable("shadow fading under a card" + q)) << QColor(Qt::transparent) << 2 << true << quality << false << 80;
        // Nothing changes: one transparent pixel a frame.
        QTest::newRow(qPrintable("still loop" + q)) << QColor(Qt::transparent) << 0 << false << quality << true << 1;
    }
    QTest::newRow("still loop of a photo q80") << QColor(Qt::white) << 0 << false << -1 << true << 1;
    QTest::newRow("card moving over a photo q80") << QColor(Qt::white) << 3 << false << -1 << true << 32;
}

void TestWebpEncoder::framesLaidOverTheCanvas()
{
    QFETCH(QColor, background);
    QFETCH(int, step);
    QFETCH(bool, fading);
    QFETCH(int, quality);
    QFETCH(bool, blended);
    QFETCH(int, largest);
    // Quality -1: the card over a photo, which takes lossy VP8, at 80.
    const bool overPhoto = quality < 0;
    const int frameCount = 6;
    std::vector<QImage> drawn;
    for (int i = 0; i < frameCount; ++i) {
        QImage frame = drawMovingCard(i, background, step, fading);
        if (overPhoto) {
            QImage photo = drawFrame(0, false, Qt::white);
            QPainter(&photo).drawImage(0, 0, frame.copy(0, 0, kFrameSize, 40));
            frame = photo;
        }
        drawn.push_back(frame);
    }
    Sandbox sandbox;
    const QString path = sandbox.filePath("laid.webp");
    QString error;
    QVERIFY2(writeWebp(makeAnimation(frameCount, 10, [&](int i) { return drawn[size_t(i)]; }),
                       overPhoto ? 80 : quality, path, &error),
             qPrintable(error));
    const QByteArray file = readAll(path);

    const QList<FramePlacement> placements = framePlacements(file);
    QCOMPARE(placements.size(), frameCount);
    QCOMPARE(placements.at(0).rect, QRect(0, 0, kFrameSize, kFrameSize));
    QVERIFY(!placements.at(0).blend);
    for (int i = 1; i < frameCount; ++i) {
        const FramePlacement& p = placements.at(i);
        const QString where = QStringLiteral("frame %1 at %2,%3 %4 x %5").arg(i).arg(p.rect.x())
                                  .arg(p.rect.y()).arg(p.rect.width()).arg(p.rect.height());
        QVERIFY2(!p.dispose, qPrintable(where));
        QVERIFY2(p.blend == blended, qPrintable(where));
        QVERIFY2(p.rect.width() <= largest, qPrintable(where));
        // Every pixel that changed lies inside the frame.
        for (int y = 0; y < kFrameSize; ++y)
            for (int x = 0; x < kFrameSize; ++x)
                if (drawn[size_t(i)].pixel(x, y) != drawn[size_t(i - 1)].pixel(x, y))
                    QVERIFY2(p.rect.contains(x, y), qPrintable(where + QStringLiteral(": %1,%2 changed").arg(x).arg(y)));
    }

    QList<QImage> pillow;
    QVERIFY2(decoders::decodeWithPillow(path, sandbox.filePath("pillow"), &pillow, &error), qPrintable(error));
    const Decoded fromLibwebp = decodeWithLibwebp(file);
    const Decoded fromQt = decodeWithQt(path);
    const std::vector<QImage> fromPillow(pillow.begin(), pillow.end());
    const bool exact = quality == 100;
    for (const auto& [reader, frames] : {std::make_pair("libwebp", &fromLibwebp.frames),
                                         std::make_pair("Qt", &fromQt.frames),
                                         std::make_pair("Pillow", &fromPillow)}) {
        QVERIFY2(int(frames->size()) == frameCount, reader);
        for (int i = 0; i < frameCount; ++i) {
            const Comparison c = compare(drawn[size_t(i)], frames->at(size_t(i)));
            const QString where = QStringLiteral("%1, frame %2: PSNR %3 dB, alpha off by up to %4")
                                      .arg(reader).arg(i).arg(c.psnr, 0, 'f', 2).arg(c.maxAlphaError);
            if (exact)
                QVERIFY2(c.exact, qPrintable(where));
            QVERIFY2(c.psnr >= 30 && c.maxAlphaError <= webpAlphaStep(80) / 2, qPrintable(where));
            if (i == 0)
                continue;
            // Still pixels show what they showed: outside the frame's rectangle always, inside
            // it too where the coding is lossless (lossy VP8 codes a replaced rectangle anew).
            const QImage now = frames->at(size_t(i)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage then = frames->at(size_t(i - 1)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage a = drawn[size_t(i - 1)].convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage b = drawn[size_t(i)].convertToFormat(QImage::Format_ARGB32_Premultiplied);
            for (int y = 0; y < kFrameSize; ++y)
                for (int x = 0; x < kFrameSize; ++x)
                    if (a.pixel(x, y) == b.pixel(x, y) && (!overPhoto || !placements.at(i).rect.contains(x, y)))
                        QVERIFY2(now.pixel(x, y) == then.pixel(x, y),
                                 qPrintable(where + QStringLiteral(": %1,%2 flickers").arg(x).arg(y)));
        }
    }
    m_browserCases.append({QString::fromLatin1(QTest::currentDataTag()), file, drawn, exact});
}

// Chromium, where it is installed, builds every file of framesLaidOverTheCanvas as drawn too.
void TestWebpEncoder::chromiumShowsTheFramesLaidOver()
{
    const QString chromium = decoders::chromiumProgram();
    if (chromium.isEmpty())
        QSKIP("Chromium is not installed (Debian's chromium): not read in a browser here");
    if (m_browserCases.isEmpty())
        QSKIP("reads the files framesLaidOverTheCanvas wrote: run it with that test");
    Sandbox sandbox;
    QList<QByteArray> files;
    for (const BrowserCase& c : m_browserCases)
        files.append(c.file);
    bool ran = false;
    QString failure;
    const QList<QList<QImage>> decoded =
        decoders::readInChromium(chromium, files, QStringLiteral("image/webp"), sandbox.path(), &ran, &failure);
    if (!ran)
        QSKIP(qPrintable(QStringLiteral("Chromium could not run here: %1").arg(failure)));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    for (qsizetype k = 0; k < m_browserCases.size(); ++k) {
        const BrowserCase& c = m_browserCases.at(k);
        QVERIFY2(decoded.at(k).size() == qsizetype(c.drawn.size()), qPrintable(c.name));
        for (size_t i = 0; i < c.drawn.size(); ++i) {
            const Comparison r = compare(c.drawn[i], decoded.at(k).at(qsizetype(i)).convertToFormat(QImage::Format_ARGB32));
            const QString where = QStringLiteral("%1, frame %2: PSNR %3 dB, alpha off by up to %4")
                                      .arg(c.name).arg(i).arg(r.psnr, 0, 'f', 2).arg(r.maxAlphaError);
            // The browser's canvas keeps colours premultiplied, so a translucent pixel may come
            // back a step off; opaque and transparent pixels are exact.
            QVERIFY2(r.psnr >= (c.exact ? 99 : 30) && r.maxAlphaError <= webpAlphaStep(80) / 2, qPrintable(where));
        }
    }
}

ROTOLOOP_TEST_MAIN(TestWebpEncoder)
#include "tst_webpencoder.moc"
