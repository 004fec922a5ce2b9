// APNG, MP4 and WebM as the programs people use read them back: Pillow, Qt's reader, ImageMagick
// and ffmpeg (ffprobe for the stream, ffmpeg for the decoded frames), and Chromium for a WebM's
// alpha over a page where it can be started. Frame count, delays, loop count, size and alpha are
// checked in each reader that knows them, and the decoded frames against the frames drawn.

#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>
#include <QUrl>

#include "output/timeline.h"
#include "output/writeanimation.h"
#include "decoders.h"
#include "fixtures.h"

#include <atomic>
#include <cmath>

namespace {

constexpr int kFps = 12;

// A disc whose rim fades out to nothing, moving across the frame over `background`: soft edges,
// fully transparent corners on a transparent background, and motion between every two frames.
Animation softDisc(int size, int frames, const QColor& background, std::atomic<int>* drawn = nullptr)
{
    Animation animation;
    animation.frameSize = size;
    animation.frameCount = frames;
    animation.fps = kFps;
    animation.background = background;
    animation.frame = [size, frames, background, drawn](int index) {
        if (drawn)
            drawn->fetch_add(1);
        QImage frame(size, size, QImage::Format_ARGB32_Premultiplied);
        frame.fill(background);
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(size * (0.3 + 0.4 * index / frames), size * 0.5);
        const double radius = size * 0.3;
        QRadialGradient gradient(centre, radius);
        gradient.setColorAt(0.0, QColor(250, 190, 20));
        gradient.setColorAt(0.6, QColor(220, 60, 30));
        gradient.setColorAt(1.0, QColor(220, 60, 30, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(centre, radius, radius);
        return frame;
    };
    return animation;
}

// The drawn frame as a viewer shows it over `under`, in straight ARGB.
QImage over(const QImage& frame, const QColor& under)
{
    QImage shown(frame.size(), QImage::Format_ARGB32);
    shown.fill(under);
    QPainter painter(&shown);
    painter.drawImage(0, 0, frame);
    return shown;
}

// The peak signal-to-noise ratio of `decoded` against `drawn` over their colour channels (the
// top-left drawn.width() x drawn.height() of `decoded`), both shown over black.
double psnr(const QImage& decoded, const QImage& drawn)
{
    const QImage a = over(decoded, Qt::black);
    const QImage b = over(drawn, Qt::black);
    double sum = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += d * d;
        }
    const double mse = sum / (3.0 * b.width() * b.height());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The mean difference of the alpha of `decoded` from the drawn frame's, 0 to 255.
double alphaError(const QImage& decoded, const QImage& drawn)
{
    const QImage a = decoded.convertToFormat(QImage::Format_ARGB32);
    const QImage b = drawn.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x)
            sum += std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y)));
    return sum / (double(b.width()) * b.height());
}

int softPixels(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            count += qAlpha(argb.pixel(x, y)) > 0 && qAlpha(argb.pixel(x, y)) < 255;
    return count;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The top-level boxes of an MP4, in file order ("ftyp", "moov", "mdat", ...).
QStringList mp4Boxes(const QByteArray& bytes)
{
    QStringList boxes;
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        const auto byte = [&bytes](qint64 i) { return quint64(uchar(bytes.at(i))); };
        quint64 length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        boxes << QString::fromLatin1(bytes.mid(at + 4, 4));
        if (length == 1 && at + 16 <= bytes.size()) {
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = length << 8 | byte(at + 8 + i);
        }
        if (length < 8)
            break;
        at += qint64(length);
    }
    return boxes;
}

QString writeWith(const Animation& animation, const QString& path, int quality, int plays,
                  QString* error)
{
    OutputOptions options;
    if (!formatFromPath(path, &options.format)) {
        *error = QStringLiteral("no format for %1").arg(path);
        return QString();
    }
    options.quality = quality;
    options.loopCount = plays;
    options.threads = 4;
    return writeAnimation(animation, options, path, error) ? path : QString();
}

} // namespace

class TestAvFormats : public QObject
{
    Q_OBJECT

private slots:
    // An APNG keeps its soft edges: lossless at quality 100, one shared palette with alpha below.
    void apngInEveryReader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("plays");
        QTest::addColumn<double>("leastPsnr");
        QTest::newRow("lossless, for ever") << "a.png" << 100 << 0 << 99.0;
        QTest::newRow("palette at 80, once") << "a.apng" << 80 << 1 << 30.0;
        QTest::newRow("palette at 20, three plays") << "a.png" << 20 << 3 << 24.0;
    }
    void apngInEveryReader()
    {
        QFETCH(QString, name);
        QFETCH(int, quality);
        QFETCH(int, plays);
        QFETCH(double, leastPsnr);
        testutils::Sandbox sandbox;
        const Animation animation = softDisc(64, 9, Qt::transparent);
        QString error;
        const QString path = writeWith(animation, sandbox.filePath(name), quality, plays, &error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        const QList<int> delays = frameDelaysMs(kFps, animation.frameCount);

        // Pillow plays it: frames, delays, plays, and soft edges in every frame.
        decoders::PillowView pillow;
        QVERIFY2(decoders::readWithPillow(path, &pillow, &error), qPrintable(error));
        QCOMPARE(pillow.format, QStringLiteral("PNG"));
        QCOMPARE(pillow.frames, animation.frameCount);
        QCOMPARE(pillow.width, 64);
        QCOMPARE(pillow.height, 64);
        QCOMPARE(pillow.loop, plays);
        QCOMPARE(pillow.delays, delays);
        for (int i = 0; i < pillow.frames; ++i) {
            QVERIFY2(pillow.softPixels.at(i) > 100, qPrintable(QString::number(pillow.softPixels.at(i))));
            QVERIFY(pillow.clearPixels.at(i) > 1000);
        }

        // ffmpeg: the APNG stream, the delays, and every decoded frame close to the drawn one.
        decoders::FfprobeView probe;
        QVERIFY2(decoders::readWithFfprobe(path, &probe, &error), qPrintable(error));
        QCOMPARE(probe.codec, QStringLiteral("apng"));
        // The file's own header: RGBA (colour type 6) when lossless, else a palette (3).
        QCOMPARE(int(readAll(path).at(25)), quality >= 100 ? 6 : 3);
        QCOMPARE(probe.durations.size(), animation.frameCount);
        for (int i = 0; i < animation.frameCount; ++i)
            QCOMPARE(qRound(probe.durations.at(i) * 1000), delays.at(i));
        QList<QImage> frames;
        QVERIFY2(decoders::decodeWithFfmpeg(path, sandbox.filePath("ffmpeg"), &frames, &error),
                 qPrintable(error));
        QCOMPARE(frames.size(), animation.frameCount);
        for (int i = 0; i < animation.frameCount; ++i) {
            const QImage drawn = animation.frame(i);
            if (quality >= 100)
                QCOMPARE(testutils::imageDifference(frames.at(i), drawn.convertToFormat(QImage::Format_ARGB32)),
                         QString());
            QVERIFY2(psnr(frames.at(i), drawn) >= leastPsnr,
                     qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(psnr(frames.at(i), drawn))));
            QVERIFY2(alphaError(frames.at(i), drawn) < 2.0,
                     qPrintable(QStringLiteral("frame %1: alpha off by %2").arg(i).arg(alphaError(frames.at(i), drawn))));
            QVERIFY(softPixels(frames.at(i)) > softPixels(drawn) / 2);
        }

        // Qt's PNG reader shows the file's default image, the first frame, with its soft edges.
        QImageReader reader(path);
        const QImage first = reader.read();
        QVERIFY2(!first.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(first.size(), QSize(64, 64));
        QVERIFY(first.hasAlphaChannel());
        QVERIFY(psnr(first, animation.frame(0)) >= leastPsnr);

        // ImageMagick reads the animation through its APNG reader: every frame, at its size.
        decoders::MagickView magick;
        QVERIFY2(decoders::readWithImageMagick(QStringLiteral("apng:") + path, &magick, &error),
                 qPrintable(error));
        QCOMPARE(magick.frames, animation.frameCount);
        QCOMPARE(magick.width, 64);
        QCOMPARE(magick.height, 64);
    }

    // An MP4 a social site takes: H.264 in yuv420p at an even size, the index in front, the
    // frames as drawn over the chosen background.
    void mp4InEveryReader_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<int>("quality");
        QTest::newRow("64 px on black") << 64 << QColor(Qt::black) << 80;
        QTest::newRow("65 px on white: padded to 66") << 65 << QColor(Qt::white) << 80;
        QTest::newRow("lowest quality") << 64 << QColor(Qt::white) << 0;
    }
    void mp4InEveryReader()
    {
        QFETCH(int, size);
        QFETCH(QColor, background);
        QFETCH(int, quality);
        testutils::Sandbox sandbox;
        const Animation animation = softDisc(size, 24, background);
        QString error;
        const QString path = writeWith(animation, sandbox.filePath("a.mp4"), quality, 0, &error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        const int coded = (size + 1) / 2 * 2;

        const QStringList boxes = mp4Boxes(readAll(path));
        QVERIFY2(boxes.indexOf("moov") >= 0 && boxes.indexOf("moov") < boxes.indexOf("mdat"),
                 qPrintable(boxes.join(' ')));

        decoders::FfprobeView probe;
        QVERIFY2(decoders::readWithFfprobe(path, &probe, &error), qPrintable(error));
        QCOMPARE(probe.codec, QStringLiteral("h264"));
        QCOMPARE(probe.pixelFormat, QStringLiteral("yuv420p"));
        QCOMPARE(probe.width, coded);
        QCOMPARE(probe.height, coded);
        QCOMPARE(probe.frameRate, QStringLiteral("%1/1").arg(kFps));
        QCOMPARE(probe.durations.size(), animation.frameCount);

        QList<QImage> frames;
        QVERIFY2(decoders::decodeWithFfmpeg(path, sandbox.filePath("ffmpeg"), &frames, &error),
                 qPrintable(error));
        QCOMPARE(frames.size(), animation.frameCount);
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(frames.at(i).size(), QSize(coded, coded));
            const double closeness = psnr(frames.at(i), over(animation.frame(i), background));
            QVERIFY2(closeness >= (quality >= 80 ? 32.0 : 18.0),
                     qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(closeness)));
            // The added column and row repeat the edge: the background's colour there.
            if (coded > size)
                QVERIFY(testutils::sameColour(frames.at(i).pixel(coded - 1, coded - 1), background, 12));
        }
    }

    // MP4 holds no alpha: a transparent background is refused before any frame is drawn, with
    // the backgrounds it takes named, and nothing is written.
    void mp4RefusesTransparency()
    {
        testutils::Sandbox sandbox;
        std::atomic<int> drawn{0};
        QString error;
        const QString path = sandbox.filePath("a.mp4");
        QVERIFY(writeWith(softDisc(64, 6, Qt::transparent, &drawn), path, 80, 0, &error).isEmpty());
        QVERIFY2(error.contains("Black") && error.contains("White"), qPrintable(error));
        QCOMPARE(drawn.load(), 0);
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(testutils::entries(sandbox.path()), QStringList());
    }

    // A WebM keeps alpha on a transparent background (ffmpeg reads it with libvpx) and has none
    // on an opaque one.
    void webmInEveryReader_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<int>("quality");
        QTest::newRow("transparent") << QColor(Qt::transparent) << 80;
        QTest::newRow("transparent, lowest quality") << QColor(Qt::transparent) << 0;
        QTest::newRow("black") << QColor(Qt::black) << 80;
        QTest::newRow("white, odd size") << QColor(Qt::white) << 80;
    }
    void webmInEveryReader()
    {
        QFETCH(QColor, background);
        QFETCH(int, quality);
        testutils::Sandbox sandbox;
        const bool alpha = background.alpha() < 255;
        const int size = background == QColor(Qt::white) ? 65 : 64;
        const Animation animation = softDisc(size, 24, background);
        QString error;
        const QString path = writeWith(animation, sandbox.filePath("a.webm"), quality, 0, &error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));

        decoders::FfprobeView probe;
        QVERIFY2(decoders::readWithFfprobe(path, &probe, &error), qPrintable(error));
        QCOMPARE(probe.codec, QStringLiteral("vp9"));
        QCOMPARE(probe.width, size);
        QCOMPARE(probe.height, size);
        QCOMPARE(probe.alphaMode, alpha ? QStringLiteral("1") : QString());
        QCOMPARE(probe.durations.size(), animation.frameCount);
        for (int i = 0; i < animation.frameCount; ++i)
            QVERIFY(std::abs(probe.starts.at(i) - double(i) / kFps) < 0.002);

        QList<QImage> frames;
        QVERIFY2(decoders::decodeWithFfmpeg(path, sandbox.filePath("ffmpeg"), &frames, &error,
                                            QStringLiteral("libvpx-vp9")),
                 qPrintable(error));
        QCOMPARE(frames.size(), animation.frameCount);
        for (int i = 0; i < frames.size(); ++i) {
            const QImage drawn = animation.frame(i);
            const double closeness = psnr(frames.at(i), drawn);
            QVERIFY2(closeness >= (quality >= 80 ? 30.0 : 18.0),
                     qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(closeness)));
            QVERIFY2(alphaError(frames.at(i), drawn) < (quality >= 80 ? 3.0 : 8.0),
                     qPrintable(QStringLiteral("frame %1: alpha off by %2").arg(i).arg(alphaError(frames.at(i), drawn))));
            // Clear corners stay clear (within what the coarsest alpha coding leaves), opaque
            // ones opaque; the disc's alpha where it is soft as drawn.
            const int corner = qAlpha(frames.at(i).pixel(0, 0));
            QVERIFY2(alpha ? corner <= (quality >= 80 ? 0 : 4) : corner == 255, qPrintable(QString::number(corner)));
            const QPoint middle(size / 2, size / 2);
            QVERIFY(std::abs(qAlpha(frames.at(i).pixel(middle)) - qAlpha(over(drawn, Qt::transparent).pixel(middle)))
                    <= (quality >= 80 ? 8 : 40));
        }
    }

    // Chromium plays a WebM with alpha over the page behind it: the page's colour shows through
    // the clear parts, the disc covers it; a WebM on black hides the page everywhere.
    void webmAlphaOverAPageInChromium_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::newRow("transparent") << QColor(Qt::transparent);
        QTest::newRow("black") << QColor(Qt::black);
    }
    void webmAlphaOverAPageInChromium()
    {
        QFETCH(QColor, background);
        const QString chromium = decoders::chromiumProgram();
        if (chromium.isEmpty())
            QSKIP("Chromium is not installed (Debian's chromium): a WebM's alpha over a page is "
                  "not checked in a browser here");
        testutils::Sandbox sandbox;
        QString error;
        const QString video = writeWith(softDisc(64, 12, background), sandbox.filePath("a.webm"), 80, 0, &error);
        QVERIFY2(!video.isEmpty(), qPrintable(error));
        QFile page(sandbox.filePath("page.html"));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!DOCTYPE html><html><body style=\"margin:0;background:#ff00ff\">"
                   "<video src=\"a.webm\" muted autoplay loop "
                   "style=\"display:block;width:64px;height:64px\"></video></body></html>");
        page.close();
        const QString shot = sandbox.filePath("shot.png");
        QByteArray out;
        // A profile of the test's own, in its sandbox.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), sandbox.filePath("config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), sandbox.filePath("cache"));
        // The page is the test's own: the browser's sandbox, which needs namespaces this test
        // may not have, is not needed for it.
        if (!decoders::runTool(chromium,
                               {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"), QStringLiteral("--hide-scrollbars"),
                                QStringLiteral("--window-size=128,128"),
                                QStringLiteral("--virtual-time-budget=3000"),
                                QStringLiteral("--screenshot=") + shot,
                                QUrl::fromLocalFile(page.fileName()).toString()},
                               &out, &error, QByteArray(), environment)
            || !QFileInfo::exists(shot))
            QSKIP(qPrintable(QStringLiteral("Chromium could not be started here: %1").arg(error)));
        const QImage screen = QImage(shot).convertToFormat(QImage::Format_RGB32);
        QVERIFY(screen.width() >= 64 && screen.height() >= 64);
        int page_ = 0;
        int disc = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const QRgb p = screen.pixel(x, y);
                page_ += qRed(p) > 230 && qGreen(p) < 30 && qBlue(p) > 230;
                disc += qRed(p) > 200 && qGreen(p) > 40 && qBlue(p) < 90;
            }
        QVERIFY2(disc > 200, qPrintable(QString::number(disc)));
        if (background.alpha() < 255)
            QVERIFY2(page_ > 1000, qPrintable(QString::number(page_)));
        else
            QCOMPARE(page_, 0);
        // Beyond the video the page is the page.
        QVERIFY(testutils::sameColour(screen.pixel(100, 100), QColor(255, 0, 255), 4));
    }
};

ROTOLOOP_TEST_MAIN(TestAvFormats)
#include "tst_avformats.moc"
