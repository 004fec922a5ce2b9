// The GIFs the program writes, read back the way viewers read them: Qt's reader (the program's
// own preview), ImageMagick's -coalesce, ffmpeg's GIF decoder, Pillow and, where it is installed,
// Chromium (its ImageDecoder, each frame as a page shows it) must all show the frames that were
// drawn. Fully transparent pixels stay transparent, opaque ones opaque, colours within
// the palette's error; for an opaque photo and a soft-edged logo, on every background, for every
// motion, from the built-in encoder and from ImageMagick's. The built-in encoder leaves what does
// not change to the frame before: a pixel drawn the same in two frames must read the same too.

#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QStandardPaths>
#include <QPainter>
#include <QProcess>
#include <QRadialGradient>
#include <QTest>
#include <QUrl>

#include "output/gif/giflzw.h"
#include "output/imagemagick/giftransparency.h"
#include "output/imagemagick/imagemagick.h"
#include "render/generaterequest.h"
#include "codedgif.h"
#include "decoders.h"
#include "fixtures.h"

#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <numeric>

namespace {

constexpr int kSize = 64;
constexpr int kFps = 6;

// An opaque photo-like picture: smooth colour everywhere, no transparent pixel. Square, the
// GIF's first frame is opaque too; wider than high, it leaves bands of background above and
// below, which ImageMagick crops off, so its frames are opaque within their own rectangles.
QImage photo(int height = 96)
{
    QImage image(96, height, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(40 + x * 2, 200 - y, 90 + int(60 * std::sin(x * 0.2 + y * 0.1))));
    return image;
}

// A logo with a soft edge: an opaque disc whose rim fades out to nothing.
QImage softLogo()
{
    QImage image(80, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QRadialGradient gradient(40, 40, 36);
    gradient.setColorAt(0.0, QColor(250, 190, 20));
    gradient.setColorAt(0.7, QColor(220, 60, 30));
    gradient.setColorAt(1.0, QColor(220, 60, 30, 0));
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(40, 40), 36, 36);
    painter.end();
    return image;
}

struct Mismatch
{
    int alphaClass = 0; // pixels whose transparency differs from the drawn frame
    int colour = 0;     // opaque pixels further from the drawn colour than the palette allows
    QString first;
};

// Compares a decoded frame with the drawn one. The palette of at most 256 colours and its
// dithering move a colour by some steps; a frame read with wrong transparency or the wrong
// background is off by far more.
void compare(const QImage& decoded, const QImage& drawn, Mismatch* mismatch, int frame)
{
    const QImage a = decoded.convertToFormat(QImage::Format_ARGB32);
    const QImage b = drawn.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const QRgb want = b.pixel(x, y);
            const QRgb got = a.pixel(x, y);
            const bool wrongClass = (qAlpha(want) == 0 && qAlpha(got) != 0)
                                    || (qAlpha(want) == 255 && qAlpha(got) != 255);
            const bool wrongColour = qAlpha(want) == 255 && qAlpha(got) == 255
                                     && (std::abs(qRed(got) - qRed(want)) > 64
                                         || std::abs(qGreen(got) - qGreen(want)) > 64
                                         || std::abs(qBlue(got) - qBlue(want)) > 64);
            if ((wrongClass || wrongColour) && mismatch->first.isEmpty())
                mismatch->first = QStringLiteral("frame %1 pixel (%2, %3): #%4, drawn #%5")
                                      .arg(frame).arg(x).arg(y)
                                      .arg(got, 8, 16, QLatin1Char('0'))
                                      .arg(want, 8, 16, QLatin1Char('0'));
            mismatch->alphaClass += wrongClass;
            mismatch->colour += wrongColour;
        }
}

// A pixel as it is seen: every fully transparent pixel alike, whatever colour a decoder gives it.
QRgb shown(QRgb pixel)
{
    return qAlpha(pixel) == 0 ? 0 : pixel;
}

// Pixels drawn the same in every frame of the loop that a decoder does not show the same in
// every frame: a still area that flickers.
int flickering(const QList<QImage>& decoded, const Animation& drawn)
{
    const QImage first = drawn.frame(0).convertToFormat(QImage::Format_ARGB32);
    QImage still(first.size(), QImage::Format_Mono);
    still.fill(1);
    for (int i = 1; i < drawn.frameCount; ++i) {
        const QImage frame = drawn.frame(i).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < first.height(); ++y)
            for (int x = 0; x < first.width(); ++x)
                if (shown(frame.pixel(x, y)) != shown(first.pixel(x, y)))
                    still.setPixel(x, y, 0);
    }
    int count = 0;
    const QImage shownFirst = decoded.at(0).convertToFormat(QImage::Format_ARGB32);
    for (int i = 1; i < decoded.size(); ++i) {
        const QImage got = decoded.at(i).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < first.height(); ++y)
            for (int x = 0; x < first.width(); ++x)
                count += still.pixelIndex(x, y) == 1 && shown(got.pixel(x, y)) != shown(shownFirst.pixel(x, y));
    }
    return count;
}

// The frames a decoder `process` (started, writing numbered PNGs "f_000.png", ... into `dir`)
// made, once it has finished.
QList<QImage> decodedPngs(QProcess& process, const QString& dir, int frames, QString* failure)
{
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        *failure = process.program() + QStringLiteral(" failed: ")
                   + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    QList<QImage> images;
    for (int i = 0; i < frames; ++i) {
        const QImage frame(QDir(dir).filePath(QStringLiteral("f_%1.png").arg(i, 3, 10, QLatin1Char('0'))));
        if (frame.isNull()) {
            *failure = process.program() + QStringLiteral(": no frame %1").arg(i);
            return {};
        }
        images.append(frame);
    }
    return images;
}

// A decoder run as its own program, writing the frames of `gif` as numbered PNGs.
struct Decoder
{
    QString name;
    QString program;
    QStringList arguments;
    QString dir; // where it writes its frames
};

// ImageMagick's, ffmpeg's and Pillow's views of the whole animation `gif`, each into a folder of
// its own in `sandbox`.
QList<Decoder> outsideDecoders(const QString& gif, testutils::Sandbox& sandbox)
{
    QList<Decoder> decoders;
    decoders.append({QStringLiteral("ImageMagick"), findImageMagick(),
                     {gif, QStringLiteral("-coalesce"),
                      QStringLiteral("PNG32:") + sandbox.filePath(QStringLiteral("im/f_%03d.png"))},
                     sandbox.filePath(QStringLiteral("im"))});
    decoders.append({QStringLiteral("ffmpeg"), QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), gif,
                      QStringLiteral("-vsync"), QStringLiteral("passthrough"), QStringLiteral("-pix_fmt"),
                      QStringLiteral("rgba"), QStringLiteral("-start_number"), QStringLiteral("0"),
                      sandbox.filePath(QStringLiteral("ff/f_%03d.png"))},
                     sandbox.filePath(QStringLiteral("ff"))});
    decoders.append({QStringLiteral("Pillow"), decoders::pythonWithPillow(),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys\nfrom PIL import Image, ImageSequence\n"
                                     "for i, f in enumerate(ImageSequence.Iterator(Image.open(sys.argv[1]))):\n"
                                     "    f.convert('RGBA').save('%s/f_%03d.png' % (sys.argv[2], i))\n"),
                      gif, sandbox.filePath(QStringLiteral("pil"))},
                     sandbox.filePath(QStringLiteral("pil"))});
    return decoders;
}

// Starts every one of `decoders` at once, each writing into a folder of its own; false with the
// reason when one is not installed.
bool startDecoders(const QList<Decoder>& decoders, std::vector<std::unique_ptr<QProcess>>* processes,
                   QString* failure)
{
    for (const Decoder& decoder : decoders) {
        if (decoder.program.isEmpty()) {
            *failure = decoder.name + QStringLiteral(" is not installed");
            return false;
        }
        if (!QDir().mkpath(decoder.dir)) {
            *failure = QStringLiteral("cannot make ") + decoder.dir;
            return false;
        }
        processes->push_back(std::make_unique<QProcess>());
        processes->back()->start(decoder.program, decoder.arguments);
    }
    return true;
}

// Runs `program` and gives its standard output, or a null array when it failed.
QByteArray outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

// Whole numbers separated by anything else.
QList<int> numbersIn(const QByteArray& text)
{
    QList<int> numbers;
    for (const QByteArray& word : text.simplified().replace(',', ' ').replace('[', ' ').replace(']', ' ').split(' '))
        if (!word.isEmpty())
            numbers.append(word.toInt());
    return numbers;
}

QList<int> times(const QList<int>& values, int factor)
{
    QList<int> scaled;
    for (const int v : values)
        scaled.append(v * factor);
    return scaled;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestGifDecoders : public QObject
{
    Q_OBJECT

    // A GIF decodersSeeTheDrawnFrames wrote and checked, for the browser to read too.
    struct BrowserCase
    {
        QString name;
        QByteArray gif;
        Animation drawn;
        bool imageMagick = false;
    };
    QList<BrowserCase> m_browserCases;

private slots:
    void decodersSeeTheDrawnFrames_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<bool>("logo");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("background");
        QTest::addColumn<int>("fps");
        QTest::addColumn<bool>("imageMagick");
        QTest::addColumn<int>("size");
        for (const bool imageMagick : {false, true}) {
            const char* encoder = imageMagick ? "ImageMagick" : "built-in";
            for (const char* motion : {"spin", "yaw", "flip", "oscillate", "globe"})
                for (const bool logo : {false, true})
                    for (const char* background : {"transparent", "black", "white"})
                        QTest::newRow(qPrintable(QStringLiteral("%1: %2, %3, %4")
                                                     .arg(encoder, motion,
                                                          logo ? "soft logo" : "photo", background)))
                            << motion << logo << false << background << kFps << imageMagick << kSize;
        }
        // Nothing moves: every frame after the first is left to the one before.
        for (const char* background : {"transparent", "black"})
            QTest::newRow(qPrintable(QStringLiteral("built-in: still, soft logo, %1").arg(background)))
                << "still" << true << false << background << kFps << false << kSize;
        // Loops so short that no frame of an opaque photo has a transparent pixel of its own
        // rectangle: the background must still show through around the picture, in the bands
        // beside a wide photo too.
        for (const bool imageMagick : {false, true}) {
            const char* encoder = imageMagick ? "ImageMagick" : "built-in";
            for (const bool wide : {false, true}) {
                const char* picture = wide ? "wide photo" : "photo";
                for (const int fps : {1, 2, 4})
                    QTest::newRow(qPrintable(QStringLiteral("%1: spin of %2 frames, %3, transparent")
                                                 .arg(encoder).arg(fps).arg(picture)))
                        << "spin" << false << wide << "transparent" << fps << imageMagick << kSize;
                QTest::newRow(qPrintable(QStringLiteral("%1: flip of 1 frame, %2, transparent")
                                             .arg(encoder, picture)))
                    << "flip" << false << wide << "transparent" << 1 << imageMagick << kSize;
            }
        }
        // Frames large enough that the coder's dictionary fills up many times over in each.
        for (const char* motion : {"spin", "flip"})
            QTest::newRow(qPrintable(QStringLiteral("built-in: %1, photo, transparent, 160 px").arg(motion)))
                << motion << false << false << "transparent" << kFps << false << 160;
    }

    void decodersSeeTheDrawnFrames()
    {
        QFETCH(QString, motion);
        QFETCH(bool, logo);
        QFETCH(bool, wide);
        QFETCH(QString, background);
        QFETCH(int, fps);
        QFETCH(bool, imageMagick);
        QFETCH(int, size);
        QVERIFY2(!findImageMagick().isEmpty(), "ImageMagick (magick or convert) is not on PATH");
        testutils::Sandbox sandbox;
        testutils::ScopedCurrentDir cwd(sandbox.path());
        GenerateRequest request;
        request.frontPath = sandbox.saveImage(QStringLiteral("front.png"), logo ? softLogo() : photo(wide ? 60 : 96));
        request.outputPath = sandbox.filePath(QStringLiteral("out.gif"));
        request.fps = fps;
        request.output.encoder = imageMagick ? GifEncoder::ImageMagick : GifEncoder::BuiltIn;
        request.duration = 1.0;
        request.seconds = 1;
        request.size = size;
        request.background = background == QLatin1String("black")   ? QColor(Qt::black)
                             : background == QLatin1String("white") ? QColor(Qt::white)
                                                                     : QColor(Qt::transparent);
        request.spin = motion == QLatin1String("spin");
        request.yaw = motion == QLatin1String("yaw");
        request.flip = motion == QLatin1String("flip");
        request.oscillate = motion == QLatin1String("oscillate") || motion == QLatin1String("still");
        request.globe = motion == QLatin1String("globe");
        request.amplitude = motion == QLatin1String("still") ? 0.0 : 40.0;

        Animation drawn;
        QString error;
        QVERIFY2(prepareRequestedAnimation(request, nullptr, &drawn, &error), qPrintable(error));
        QVERIFY2(generateRequestedGif(request, nullptr, &error), qPrintable(error));

        // Qt's reader, as the preview plays it.
        // Frame count, delays on the loop's timeline and an endless loop come back too.
        QImageReader reader(request.outputPath);
        QCOMPARE(reader.imageCount(), drawn.frameCount);
        // (A single frame is a still picture: ImageMagick writes it without a loop.)
        if (drawn.frameCount > 1 || !imageMagick)
            QCOMPARE(reader.loopCount(), -1);
        const QList<int> delays = gifFrameDelays(fps, drawn.frameCount);
        Mismatch qt;
        QList<QImage> qtFrames;
        for (int i = 0; i < drawn.frameCount; ++i) {
            const QImage frame = reader.read();
            QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(reader.nextImageDelay(), delays.at(i) * 10);
            compare(frame, drawn.frame(i), &qt, i);
            qtFrames.append(frame);
        }
        // What stays the same is left to the frame before or, where the canvas is cleared around
        // a moving picture on Transparent (the axis of a flip), written again as it was shown:
        // still areas never flicker.
        if (!imageMagick)
            QVERIFY2(flickering(qtFrames, drawn) == 0,
                     qPrintable(QStringLiteral("Qt: %1 still pixels change").arg(flickering(qtFrames, drawn))));

        // ImageMagick's, ffmpeg's and Pillow's views of the whole animation.
        const QList<Decoder> decoders = outsideDecoders(request.outputPath, sandbox);
        QList<QPair<QString, Mismatch>> results{{QStringLiteral("Qt"), qt}};
        // The decoders run at once, each into a folder of its own.
        std::vector<std::unique_ptr<QProcess>> processes;
        QString notStarted;
        QVERIFY2(startDecoders(decoders, &processes, &notStarted), qPrintable(notStarted));
        for (size_t d = 0; d < processes.size(); ++d) {
            const Decoder& decoder = decoders.at(qsizetype(d));
            QString failure;
            const QList<QImage> frames = decodedPngs(*processes[d], decoder.dir, drawn.frameCount, &failure);
            QVERIFY2(!frames.isEmpty(), qPrintable(failure));
            Mismatch mismatch;
            for (int i = 0; i < drawn.frameCount; ++i)
                compare(frames.at(i), drawn.frame(i), &mismatch, i);
            results.append({decoder.name, mismatch});
            if (!imageMagick) {
                QVERIFY2(flickering(frames, drawn) == 0,
                         qPrintable(QStringLiteral("%1: %2 still pixels change")
                                        .arg(decoder.name).arg(flickering(frames, drawn))));
                // Every decoder shows every pixel of every frame as Qt does.
                QString differs;
                for (int i = 0; i < drawn.frameCount && differs.isEmpty(); ++i) {
                    const QImage a = frames.at(i).convertToFormat(QImage::Format_ARGB32);
                    const QImage b = qtFrames.at(i).convertToFormat(QImage::Format_ARGB32);
                    for (int y = 0; y < size && differs.isEmpty(); ++y)
                        for (int x = 0; x < size && differs.isEmpty(); ++x)
                            if (shown(a.pixel(x, y)) != shown(b.pixel(x, y)))
                                differs = QStringLiteral("%1 frame %2 pixel (%3, %4): #%5, Qt #%6")
                                              .arg(decoder.name).arg(i).arg(x).arg(y)
                                              .arg(a.pixel(x, y), 8, 16, QLatin1Char('0'))
                                              .arg(b.pixel(x, y), 8, 16, QLatin1Char('0'));
                }
                QVERIFY2(differs.isEmpty(), qPrintable(differs));
            }
        }

        // The palette's dithering may move a handful of soft-edge pixels across; a frame read
        // with the wrong transparency would be off by hundreds.
        const int pixels = drawn.frameCount * size * size;
        for (const auto& result : results)
            QVERIFY2(result.second.alphaClass * 1000 <= pixels && result.second.colour * 1000 <= pixels,
                     qPrintable(QStringLiteral("%1: %2 wrong transparency, %3 wrong colour; %4")
                                    .arg(result.first)
                                    .arg(result.second.alphaClass)
                                    .arg(result.second.colour)
                                    .arg(result.second.first)));
        // Chromium reads them all at once, after the last case: one browser instead of one a case.
        m_browserCases.append({QString::fromLatin1(QTest::currentDataTag()), readAll(request.outputPath),
                               drawn, imageMagick});
    }

    // Chromium, where it is installed, shows every GIF of decodersSeeTheDrawnFrames as drawn, as
    // the other decoders do: its ImageDecoder gives each frame as a page shows it.
    void chromiumSeesTheDrawnFrames()
    {
        const QString chromium = decoders::chromiumProgram();
        if (chromium.isEmpty())
            QSKIP("Chromium is not installed (Debian's chromium): not read in a browser here");
        if (m_browserCases.isEmpty())
            QSKIP("reads the GIFs decodersSeeTheDrawnFrames wrote: run it with that test");
        testutils::Sandbox sandbox;
        QList<QByteArray> gifs;
        for (const BrowserCase& c : m_browserCases)
            gifs.append(c.gif);
        bool ran = false;
        QString failure;
        const QList<QList<QImage>> decoded = decoders::readInChromium(chromium, gifs, QStringLiteral("image/gif"), sandbox.path(), &ran, &failure);
        if (!ran)
            QSKIP(qPrintable(QStringLiteral("Chromium could not run here: %1").arg(failure)));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        qsizetype read = 0;
        for (const QList<QImage>& frames : decoded)
            read += frames.size();
        qInfo("Chromium read %lld frames of %lld GIFs", qlonglong(read), qlonglong(decoded.size()));
        QStringList wrong;
        for (qsizetype c = 0; c < m_browserCases.size(); ++c) {
            const BrowserCase& browserCase = m_browserCases.at(c);
            const QList<QImage>& frames = decoded.at(c);
            if (frames.size() != browserCase.drawn.frameCount) {
                wrong << QStringLiteral("%1: %2 frames of %3")
                             .arg(browserCase.name)
                             .arg(frames.size())
                             .arg(browserCase.drawn.frameCount);
                continue;
            }
            Mismatch mismatch;
            for (int i = 0; i < browserCase.drawn.frameCount; ++i)
                compare(frames.at(i), browserCase.drawn.frame(i), &mismatch, i);
            const int pixels = browserCase.drawn.frameCount * browserCase.drawn.frameSize
                               * browserCase.drawn.frameSize;
            if (mismatch.alphaClass * 1000 > pixels || mismatch.colour * 1000 > pixels)
                wrong << QStringLiteral("%1: %2 wrong transparency, %3 wrong colour; %4")
                             .arg(browserCase.name)
                             .arg(mismatch.alphaClass)
                             .arg(mismatch.colour)
                             .arg(mismatch.first);
            const int flicker = browserCase.imageMagick ? 0 : flickering(frames, browserCase.drawn);
            if (flicker != 0)
                wrong << QStringLiteral("%1: %2 still pixels change").arg(browserCase.name).arg(flicker);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    // The frames a loop is made of follow the format: a GIF at most 50 a second, which is all
    // its players show, a WebP every rate the form offers, on the preview and estimate too.
    void frameRateFollowsTheFormat_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("motion");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("frames");
        for (const char* motion : {"spin", "oscillate", "globe"}) {
            QTest::newRow(qPrintable(QStringLiteral("GIF %1 at 30").arg(motion)))
                << int(OutputFormat::Gif) << motion << 30 << 30;
            QTest::newRow(qPrintable(QStringLiteral("GIF %1 at 60: 50").arg(motion)))
                << int(OutputFormat::Gif) << motion << 60 << 50;
            QTest::newRow(qPrintable(QStringLiteral("WebP %1 at 60").arg(motion)))
                << int(OutputFormat::WebP) << motion << 60 << 60;
        }
    }

    void frameRateFollowsTheFormat()
    {
        QFETCH(int, format);
        QFETCH(QString, motion);
        QFETCH(int, fps);
        QFETCH(int, frames);
        testutils::Sandbox sandbox;
        GenerateRequest request;
        request.frontPath = sandbox.saveImage(QStringLiteral("front.png"), photo());
        request.output.format = OutputFormat(format);
        request.outputPath = sandbox.filePath(QStringLiteral("out.") + formatSuffix(request.output.format));
        request.fps = fps;
        request.size = 32;
        request.spin = motion == QLatin1String("spin");
        request.oscillate = motion == QLatin1String("oscillate");
        request.globe = motion == QLatin1String("globe");
        Animation animation;
        QString error;
        QVERIFY2(prepareRequestedAnimation(request, nullptr, &animation, &error), qPrintable(error));
        QCOMPARE(animation.frameCount, frames);
        QCOMPARE(animation.fps, frames);
        QVERIFY2(generateRequestedGif(request, nullptr, &error), qPrintable(error));
        QImageReader reader(request.outputPath);
        QCOMPARE(reader.imageCount(), frames);
    }

    // A rest and a boomerang play on time in every decoder: Qt's, ImageMagick's, ffmpeg's and
    // Pillow's (the WebP in Qt's and Pillow's; ffmpeg reads no animated WebP). The built-in
    // encoders write a rest as one frame lasting the rest; ImageMagick is handed every frame.
    void restAndBoomerangPlayOnTime_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<int>("fps");
        QTest::addColumn<double>("hold");
        QTest::addColumn<bool>("boomerang");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("imageMagick");
        QTest::addColumn<int>("fileFrames");
        QTest::newRow("GIF: spin with a 1 s rest") << "spin" << 10 << 1.0 << false << "gif" << false << 21;
        QTest::newRow("GIF: globe with a 1 s rest") << "globe" << 10 << 1.0 << false << "gif" << false << 21;
        QTest::newRow("GIF: spin boomerang") << "spin" << 10 << 0.0 << true << "gif" << false << 30;
        QTest::newRow("GIF: spin boomerang at 15 fps") << "spin" << 15 << 0.0 << true << "gif" << false << 44;
        QTest::newRow("GIF: flip boomerang with a 0.5 s rest") << "flip" << 10 << 0.5 << true << "gif" << false << 20;
        QTest::newRow("ImageMagick GIF: spin with a 1 s rest") << "spin" << 10 << 1.0 << false << "gif" << true << 30;
        QTest::newRow("ImageMagick GIF: spin boomerang at 15 fps") << "spin" << 15 << 0.0 << true << "gif" << true << 44;
        QTest::newRow("WebP: spin with a 1 s rest") << "spin" << 10 << 1.0 << false << "webp" << false << 21;
        QTest::newRow("WebP: spin boomerang at 15 fps") << "spin" << 15 << 0.0 << true << "webp" << false << 44;
    }

    void restAndBoomerangPlayOnTime()
    {
        QFETCH(QString, motion);
        QFETCH(int, fps);
        QFETCH(double, hold);
        QFETCH(bool, boomerang);
        QFETCH(QString, output);
        QFETCH(bool, imageMagick);
        QFETCH(int, fileFrames);
        const bool gif = output == QLatin1String("gif");
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        const QString python = QStringLiteral("/usr/bin/python3");
        QVERIFY2(!ffprobe.isEmpty(), "ffprobe (ffmpeg) is not installed");
        QVERIFY2(!outputOf(python, {QStringLiteral("-c"), QStringLiteral("import PIL; print(PIL.__version__)")}).isEmpty(),
                 "Pillow (python3-pil) is not installed");
        QVERIFY2(!findImageMagick().isEmpty(), "ImageMagick (magick or convert) is not on PATH");

        testutils::Sandbox sandbox;
        testutils::ScopedCurrentDir cwd(sandbox.path());
        GenerateRequest request;
        request.frontPath = sandbox.saveImage(QStringLiteral("front.png"), photo());
        request.outputPath = sandbox.filePath(QStringLiteral("out.") + output);
        request.output.format = gif ? OutputFormat::Gif : OutputFormat::WebP;
        request.output.encoder = imageMagick ? GifEncoder::ImageMagick : GifEncoder::BuiltIn;
        request.fps = fps;
        request.duration = 3.0;
        request.seconds = 3;
        request.size = kSize;
        request.spin = motion == QLatin1String("spin");
        request.flip = motion == QLatin1String("flip");
        request.globe = motion == QLatin1String("globe");
        request.globeTurns = 1.0;
        request.timing.holdSeconds = hold;
        request.timing.boomerang = boomerang;

        Animation drawn;
        QString error;
        QVERIFY2(prepareRequestedAnimation(request, nullptr, &drawn, &error), qPrintable(error));
        QVERIFY2(generateRequestedGif(request, nullptr, &error), qPrintable(error));
        // What the file should say: the loop's timeline, each rest one frame for the built-in
        // encoders.
        const Animation file = imageMagick ? drawn : mergeRepeatedFrames(drawn);
        QCOMPARE(file.frameCount, fileFrames);
        const QList<int> ms = animationDelays(file, 1000);
        const QList<int> centis = animationDelays(file, 100);
        QCOMPARE(std::accumulate(ms.begin(), ms.end(), 0), 3000);
        QCOMPARE(std::accumulate(centis.begin(), centis.end(), 0), 300);
        if (hold > 0 && !imageMagick)
            QVERIFY(*std::max_element(centis.begin(), centis.end()) >= hold * 100);
        const QList<int> shown = gif ? times(centis, 10) : ms; // what players show, in ms

        QImageReader reader(request.outputPath);
        QCOMPARE(reader.imageCount(), fileFrames);
        QList<int> qt;
        for (int i = 0; i < fileFrames; ++i) {
            QVERIFY2(!reader.read().isNull(), qPrintable(reader.errorString()));
            qt.append(reader.nextImageDelay());
        }
        QCOMPARE(qt, shown);

        const QByteArray pillow = outputOf(python, {QStringLiteral("-c"), QStringLiteral(
            "import sys\n"
            "from PIL import Image, ImageSequence\n"
            "im = Image.open(sys.argv[1])\n"
            "durations = []\n"
            "for frame in ImageSequence.Iterator(im):\n"
            "    frame.load()  # a WebP frame's duration is known once it is read\n"
            "    durations.append(str(frame.info['duration']))\n"
            "print(' '.join(durations))\n"),
            request.outputPath});
        QVERIFY(!pillow.isNull());
        QCOMPARE(numbersIn(pillow), shown);
        if (!gif)
            return;

        const QByteArray magick = outputOf(findImageMagick(), {request.outputPath, QStringLiteral("-format"),
                                                               QStringLiteral("%T\n"), QStringLiteral("info:")});
        QVERIFY(!magick.isNull());
        QCOMPARE(numbersIn(magick), centis);
        const QByteArray ffmpeg = outputOf(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"),
                                                     QStringLiteral("-select_streams"), QStringLiteral("v"),
                                                     QStringLiteral("-show_entries"), QStringLiteral("packet=duration"),
                                                     QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                                                     request.outputPath});
        QVERIFY(!ffmpeg.isNull());
        QCOMPARE(numbersIn(ffmpeg), centis); // the GIF demuxer counts in hundredths
    }

    // A frame that is opaque within its rectangle and uses every one of its 256 colours gives up
    // the colour that is cheapest to move (its nearest neighbour takes its pixels) and is coded
    // again, long enough to fill the coder's table several times: the screen around it becomes
    // transparent and every other pixel keeps its colour.
    void fixUpRecodesAFullPalette()
    {
        const QString magick = findImageMagick();
        QVERIFY(!magick.isEmpty());
        testutils::Sandbox sandbox;
        QImage picture(120, 100, QImage::Format_RGB32);
        quint32 noise = 12345;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                noise = noise * 1103515245u + 12345u;
                const int index = (x + y * picture.width()) < 256 ? x + y * picture.width()
                                                                   : int((noise >> 16) & 255);
                // 256 colours, two of them only one step apart: that pair is the cheapest to join.
                picture.setPixel(x, y, index == 255 ? qRgb(10, 20, 31)
                                                    : qRgb(index == 254 ? 10 : index, index == 254 ? 20 : 255 - index,
                                                           index == 254 ? 30 : (index * 7) & 255));
            }
        QVERIFY(picture.save(sandbox.filePath(QStringLiteral("full.png"))));
        QProcess convert;
        convert.start(magick, {sandbox.filePath(QStringLiteral("full.png")), QStringLiteral("-repage"),
                               QStringLiteral("160x140+20+20"),
                               sandbox.filePath(QStringLiteral("full.gif"))});
        QVERIFY(convert.waitForFinished(60000));
        QCOMPARE(convert.exitCode(), 0);
        QByteArray bytes = readAll(sandbox.filePath(QStringLiteral("full.gif")));
        const QImage before = QImage::fromData(bytes).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(before.size(), QSize(160, 140));
        QCOMPARE(qAlpha(before.pixel(0, 0)), 255); // the corners show an opaque colour
        QVERIFY(giveGifTransparentBackground(&bytes));
        const QImage decoded = QImage::fromData(bytes).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(decoded.size(), QSize(160, 140));
        int moved = 0;
        QRgb from = 0;
        QRgb to = 0;
        for (int y = 0; y < decoded.height(); ++y)
            for (int x = 0; x < decoded.width(); ++x) {
                const QRgb got = decoded.pixel(x, y);
                if (!QRect(20, 20, 120, 100).contains(x, y)) {
                    QVERIFY2(qAlpha(got) == 0, qPrintable(QStringLiteral("(%1, %2) opaque").arg(x).arg(y)));
                    continue;
                }
                const QRgb want = before.pixel(x, y);
                if (got == want)
                    continue;
                // One colour only has moved, and to one colour, the nearest: the pair one step
                // apart.
                if (moved++ == 0) {
                    from = want;
                    to = got;
                }
                QVERIFY2(want == from && got == to,
                         qPrintable(QStringLiteral("(%1, %2): #%3, was #%4").arg(x).arg(y)
                                        .arg(got, 8, 16).arg(want, 8, 16)));
            }
        QVERIFY(moved > 0);
        QVERIFY2(std::abs(qRed(from) - qRed(to)) + std::abs(qGreen(from) - qGreen(to))
                         + std::abs(qBlue(from) - qBlue(to)) <= 3,
                 qPrintable(QStringLiteral("#%1 moved to #%2").arg(from, 8, 16).arg(to, 8, 16)));
    }

    // The coder's streams as every decoder reads them: noise of many colours fills the dictionary
    // every few thousand pixels and is coded with it reset at once; noise of few colours codes
    // shorter with the full dictionary kept on for a while.
    void codedPixelsReadTheSameEverywhere_data()
    {
        QTest::addColumn<int>("bits");
        QTest::newRow("256 colours") << 8;
        QTest::newRow("16 colours") << 4;
    }
    void codedPixelsReadTheSameEverywhere()
    {
        QFETCH(int, bits);
        constexpr int width = 300, height = 200;
        std::vector<uchar> pixels(size_t(width) * height);
        quint32 noise = 99;
        for (uchar& p : pixels) {
            noise = noise * 1103515245u + 12345u;
            p = uchar((noise >> 16) & ((1u << bits) - 1));
        }
        const QByteArray gif = testutils::oneFrameGif(pixels, width, height, bits);

        testutils::Sandbox sandbox;
        const QString path = sandbox.filePath(QStringLiteral("coded.gif"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(gif), qint64(gif.size()));
        file.close();
        QList<QPair<QString, QImage>> seen{{QStringLiteral("Qt"), QImage(path)}};
        const QList<Decoder> decoders = outsideDecoders(path, sandbox);
        std::vector<std::unique_ptr<QProcess>> processes;
        QString notStarted;
        QVERIFY2(startDecoders(decoders, &processes, &notStarted), qPrintable(notStarted));
        for (size_t d = 0; d < processes.size(); ++d) {
            QString failure;
            const QList<QImage> frames = decodedPngs(*processes[d], decoders.at(qsizetype(d)).dir, 1, &failure);
            QVERIFY2(!frames.isEmpty(), qPrintable(failure));
            seen.append({decoders.at(qsizetype(d)).name, frames.at(0)});
        }
        for (const auto& decoded : seen) {
            const QImage image = decoded.second.convertToFormat(QImage::Format_RGB32);
            QCOMPARE(image.size(), QSize(width, height));
            QString differs;
            for (int y = 0; y < height && differs.isEmpty(); ++y)
                for (int x = 0; x < width && differs.isEmpty(); ++x)
                    if (image.pixel(x, y) != testutils::indexColour(pixels[size_t(y) * width + x]))
                        differs = QStringLiteral("%1: pixel (%2, %3)").arg(decoded.first).arg(x).arg(y);
            QVERIFY2(differs.isEmpty(), qPrintable(differs));
        }
    }

    // The fix-up touches only what it must: a GIF on an opaque background, where no frame can
    // show the background, keeps ImageMagick's bytes; a transparent one keeps its size and
    // changes only the background index and the frames' control blocks.
    void fixUpLeavesOpaqueGifsAlone()
    {
        const QString magick = findImageMagick();
        QVERIFY(!magick.isEmpty());
        testutils::Sandbox sandbox;
        for (int i = 0; i < 4; ++i) {
            QImage frame(32, 32, QImage::Format_ARGB32);
            frame.fill(Qt::black);
            QPainter painter(&frame);
            painter.fillRect(4 + i * 4, 8, 10, 10, Qt::yellow);
            painter.end();
            QVERIFY(frame.save(sandbox.filePath(QStringLiteral("f%1.png").arg(i))));
        }
        QProcess convert;
        convert.start(magick, {QStringLiteral("-dispose"), QStringLiteral("Background"),
                               sandbox.filePath("f0.png"), sandbox.filePath("f1.png"),
                               sandbox.filePath("f2.png"), sandbox.filePath("f3.png"),
                               QStringLiteral("-layers"), QStringLiteral("Optimize"),
                               QStringLiteral("-loop"), QStringLiteral("0"),
                               sandbox.filePath(QStringLiteral("opaque.gif"))});
        QVERIFY(convert.waitForFinished(60000));
        QCOMPARE(convert.exitCode(), 0);
        QByteArray bytes = readAll(sandbox.filePath(QStringLiteral("opaque.gif")));
        const QByteArray before = bytes;
        QVERIFY(!giveGifTransparentBackground(&bytes));
        QCOMPARE(bytes, before);

        // Something that is no GIF, or a GIF cut short, is never touched either.
        QByteArray text("GIF89a but not really a GIF at all");
        QVERIFY(!giveGifTransparentBackground(&text));
        QByteArray cut = before.left(before.size() / 2);
        const QByteArray cutBefore = cut;
        QVERIFY(!giveGifTransparentBackground(&cut));
        QCOMPARE(cut, cutBefore);
    }
};

ROTOLOOP_TEST_MAIN(TestGifDecoders)
#include "tst_gifdecoders.moc"
