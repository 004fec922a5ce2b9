// The size a run's file will have, told before the run: a spread of frames encoded by the real
// encoder and scaled to the whole loop; and sizes written as people read them.

#include <QFileInfo>
#include <QtMath>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include "base/ownermark.h"
#include "output/encoder.h"
#include "output/estimate.h"
#include "output/imagemagick/workspace.h"
#include "output/imagemagick/imagemagick.h"
#include "output/writeanimation.h"
#include "fixtures.h"

#include <atomic>
#include <cmath>
#include <utility>

using testutils::Sandbox;

namespace {

// A turning gradient bar on transparent (changes a lot from frame to frame), the same bar
// flipping like a card (next to nothing to code when edge-on), or a small dot moving over a busy
// still background (changes little); `turns` turns or flips in the loop.
Animation animationOf(const QString& kind, int frames, int size, int turns = 1)
{
    Animation animation;
    animation.frameSize = size;
    animation.frameCount = frames;
    animation.fps = 20;
    animation.frame = [kind, frames, size, turns](int index) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const double angle = 360.0 * turns * index / frames;
        if (kind == QLatin1String("bar") || kind == QLatin1String("card")) {
            painter.translate(size / 2.0, size / 2.0);
            if (kind == QLatin1String("bar"))
                painter.rotate(angle);
            else
                painter.scale(std::cos(qDegreesToRadians(angle)), 1.0);
            QLinearGradient gradient(-size / 2.0, 0, size / 2.0, 0);
            gradient.setColorAt(0, Qt::red);
            gradient.setColorAt(1, Qt::blue);
            painter.fillRect(QRectF(-size * 0.45, -size * 0.15, size * 0.9, size * 0.3), gradient);
        } else if (kind == QLatin1String("spark")) {
            // A soft glow but for one frame of noise in each turn.
            const int phase = index % (frames / turns);
            if (phase == 2) {
                QRandomGenerator random(7);
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x)
                        image.setPixel(x, y, 0xff000000u | (random.generate() & 0xffffffu));
            } else {
                QRadialGradient glow(QPointF(size / 2.0 + phase, size / 2.0), size / 2.0);
                glow.setColorAt(0, QColor(255, 240, 180));
                glow.setColorAt(1, QColor(40, 90, 160));
                painter.fillRect(image.rect(), glow);
            }
        } else {
            for (int y = 0; y < size; y += 4)
                for (int x = 0; x < size; x += 4)
                    painter.fillRect(x, y, 4, 4, QColor::fromHsv((x * 7 + y * 3) % 360, 120, 200));
            painter.setBrush(Qt::white);
            painter.drawEllipse(QPointF(size * index / double(frames), size / 2.0), 6, 6);
        }
        return image;
    };
    return animation;
}

// Empty when the estimate of `animation` comes within `share` of the file `options` write to
// `path`; else what went wrong, or both sizes.
QString estimateMiss(const Animation& animation, const OutputOptions& options, const QString& path,
                     double share)
{
    QString error;
    qint64 estimate = -1;
    if (!estimateFileSize(animation, options, &estimate, &error))
        return QStringLiteral("estimate: ") + error;
    if (!writeAnimation(animation, options, path, &error))
        return QStringLiteral("write: ") + error;
    const qint64 real = QFileInfo(path).size();
    if (std::abs(double(estimate) / double(real) - 1.0) > share)
        return QStringLiteral("estimate %1, real %2").arg(estimate).arg(real);
    return QString();
}

} // namespace

class TestEstimate : public QObject
{
    Q_OBJECT

private slots:
    void withinAQuarterOfTheRealSize_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("frames");
        QTest::addColumn<QString>("name");
        QTest::newRow("turning bar, 60 frames") << "bar" << 60 << "out.gif";
        QTest::newRow("still background, 45 frames") << "dots" << 45 << "out.gif";
        // The formats coded in order, each frame from the ones before: measured on runs of
        // consecutive frames, and on loops longer than those runs.
        for (const char* name : {"out.png", "out.mp4", "out.webm"}) {
            QTest::newRow(qPrintable(QStringLiteral("turning bar, 90 frames, %1").arg(name)))
                << "bar" << 90 << name;
            QTest::newRow(qPrintable(QStringLiteral("still background, 120 frames, %1").arg(name)))
                << "dots" << 120 << name;
        }
        QTest::newRow("turning bar, 20 frames, all measured, out.mp4") << "bar" << 20 << "out.mp4";
    }

    // Where the estimate codes only the first turns of a loop, the encoder follows the whole
    // loop's decisions: the GIF's palette is chosen as the whole loop's first sample decides
    // (a soft glow here, a frame of noise the part's own first sample).
    void partOfALoopCodedAsTheRun()
    {
        const Animation whole = animationOf(QStringLiteral("spark"), 54, 96, 3);
        Animation part = whole;
        part.frameCount = 36;
        const FrameSampler ofWhole = [&](const QList<int>& indices, QList<QImage>* frames, QString*) {
            frames->clear();
            for (const int index : indices)
                frames->append(whole.frame(index));
            return true;
        };
        // The part's bytes, coded as the estimate codes them, after the encoder has been shown
        // `lead` (a loop of that many frames) or nothing.
        const auto coded = [&](const Animation* lead) {
            const std::unique_ptr<FrameEncoder> encoder = makeFrameEncoder(OutputFormat::Gif);
            QString error;
            if (lead && !encoder->followWholeLoop(encoderSetup(*lead, 80), ofWhole, &error))
                return QByteArray("follow: ") + error.toUtf8();
            QByteArray bytes;
            if (!encoder->begin(encoderSetup(part, 80), ofWhole, &bytes, &error))
                return QByteArray("begin: ") + error.toUtf8();
            for (int i = 0; i < part.frameCount; ++i) {
                QByteArray chunk;
                if (!encoder->encodeFrame(i, part.frame(i), &chunk, &error)
                    || !encoder->takeInOrder(i, &chunk, &error))
                    return QByteArray("frame: ") + error.toUtf8();
                bytes += chunk;
            }
            return bytes;
        };
        const QByteArray alone = coded(nullptr);
        QVERIFY(alone.startsWith("GIF89a"));
        // The part as a loop of its own leads to the same choice as no lead at all.
        QCOMPARE(coded(&part), alone);
        QVERIFY(coded(&whole) != alone);
    }
    void withinAQuarterOfTheRealSize()
    {
        QFETCH(QString, kind);
        QFETCH(int, frames);
        QFETCH(QString, name);
        Sandbox sandbox;
        Animation animation = animationOf(kind, frames, 96);
        const QString path = sandbox.filePath(name);
        OutputOptions options;
        QVERIFY(formatFromPath(path, &options.format));
        if (options.format == OutputFormat::Mp4) {
            // An MP4 is shown over an opaque background.
            animation.background = Qt::black;
        }
        const QString miss = estimateMiss(animation, options, path, 0.25);
        QVERIFY2(miss.isEmpty(), qPrintable(miss));
    }

    // A loop of several turns or flips is measured on its first repeats: what one more repeat adds
    // is told from the frames before the last (the last is laid out against the first). These
    // come within about 1 %; counting the last frame into a repeat made them up to 8 % over.
    void periodicLoopWithinAFew_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("turns");
        QTest::newRow("bar, 3 turns") << "bar" << 3;
        QTest::newRow("bar, 6 turns") << "bar" << 6;
        QTest::newRow("card, 4 flips") << "card" << 4;
        QTest::newRow("card, 6 flips") << "card" << 6;
    }
    void periodicLoopWithinAFew()
    {
        QFETCH(QString, kind);
        QFETCH(int, turns);
        Sandbox sandbox;
        const Animation animation = animationOf(kind, 54, 96, turns);
        const QString path = sandbox.filePath(QStringLiteral("out.gif"));
        OutputOptions options;
        const QString miss = estimateMiss(animation, options, path, 0.03);
        QVERIFY2(miss.isEmpty(), qPrintable(miss));
    }

    // ImageMagick ignores the quality, so its estimate does too, and stays near what it writes.
    void imageMagickEstimateIgnoresQuality()
    {
        const QString magick = findImageMagick();
        QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
        Sandbox sandbox;
        testutils::ScopedCurrentDir cwd(sandbox.path());
        const Animation animation = animationOf(QStringLiteral("bar"), 30, 96);
        OutputOptions options;
        options.encoder = GifEncoder::ImageMagick;
        options.magick = magick;
        options.workspaceTemplate = QStringLiteral("gif_combo_XXXXXX");
        QString error;
        QList<qint64> estimates;
        for (const int quality : {0, 20, 80, 100}) {
            options.quality = quality;
            qint64 estimate = -1;
            QVERIFY2(estimateFileSize(animation, options, &estimate, &error), qPrintable(error));
            estimates.append(estimate);
        }
        QCOMPARE(estimates, QList<qint64>(4, estimates.first()));
        const QString path = sandbox.filePath(QStringLiteral("magick.gif"));
        QVERIFY2(writeAnimation(animation, options, path, &error), qPrintable(error));
        const qint64 real = QFileInfo(path).size();
        QVERIFY2(std::abs(double(estimates.first()) / double(real) - 1.0) <= 0.25,
                 qPrintable(QStringLiteral("estimate %1, real %2").arg(estimates.first()).arg(real)));
    }

    // ImageMagick's GIF measured by ImageMagick: whole when the loop is short, from pairs of
    // neighbouring frames when it is long, also where a frame's bytes vary with the phase.
    void imageMagickEstimateWithinATenth_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("turns");
        QTest::addColumn<int>("size");
        QTest::newRow("turning bar, whole loop") << "bar" << 30 << 1 << 96;
        QTest::newRow("bar, 3 turns, sampled") << "bar" << 150 << 3 << 64;
        QTest::newRow("card, 3 flips, sampled") << "card" << 150 << 3 << 64;
        QTest::newRow("card, 4 flips, sampled") << "card" << 150 << 4 << 64;
        QTest::newRow("still background, sampled") << "dots" << 150 << 1 << 64;
    }
    void imageMagickEstimateWithinATenth()
    {
        QFETCH(QString, kind);
        QFETCH(int, frames);
        QFETCH(int, turns);
        QFETCH(int, size);
        const QString magick = findImageMagick();
        QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
        testutils::TempLocation temp;
        testutils::ScopedCurrentDir cwd(temp.sandbox.path());
        const Animation animation = animationOf(kind, frames, size, turns);
        OutputOptions options;
        options.encoder = GifEncoder::ImageMagick;
        options.workspaceTemplate = QStringLiteral("gif_combo_XXXXXX");
        QString error;
        // Found on PATH, as the window's estimate finds it.
        qint64 estimate = -1;
        QVERIFY2(estimateFileSize(animation, options, &estimate, &error), qPrintable(error));
        // Its frames went through a workspace of its own, gone with it.
        QCOMPARE(temp.privateEntries(), QStringList());
        options.magick = magick;
        const QString path = temp.sandbox.filePath(QStringLiteral("magick.gif"));
        QVERIFY2(writeAnimation(animation, options, path, &error), qPrintable(error));
        const qint64 real = QFileInfo(path).size();
        QVERIFY2(std::abs(double(estimate) / double(real) - 1.0) <= 0.10,
                 qPrintable(QStringLiteral("estimate %1, real %2").arg(estimate).arg(real)));
    }

    // Cancelled while its frames are drawn, or while ImageMagick works on them: it stops, without
    // a message and without a file left.
    void cancelledImageMagickEstimateLeavesNothing_data()
    {
        QTest::addColumn<bool>("duringAssembly");
        QTest::newRow("while drawing") << false;
        QTest::newRow("while ImageMagick runs") << true;
    }
    void cancelledImageMagickEstimateLeavesNothing()
    {
        QFETCH(bool, duringAssembly);
        QVERIFY2(!findImageMagick().isEmpty(), "ImageMagick (magick or convert) is not on PATH");
        testutils::TempLocation temp;
        std::atomic<bool> cancelled{false};
        Animation animation = animationOf(QStringLiteral("bar"), 40, 64);
        const FrameFunction draw = animation.frame;
        std::atomic<int> drawn{0};
        animation.frame = [&, draw](int index) {
            // The last frame drawn cancels: the pipeline has then handed every frame out.
            if (++drawn == (duringAssembly ? animation.frameCount : 3))
                cancelled = true;
            return draw(index);
        };
        OutputOptions options;
        options.encoder = GifEncoder::ImageMagick;
        options.threads = 1;
        qint64 estimate = -1;
        QString error;
        QVERIFY(!estimateFileSize(animation, options, &estimate, &error, &cancelled));
        QCOMPARE(estimate, qint64(-1));
        QCOMPARE(error, QString());
        QCOMPARE(temp.privateEntries(), QStringList());
    }

    // What an estimate killed outright left in the private folder goes with the next run; a
    // workspace of an estimate still going stays.
    void staleEstimateWorkspaceCleared()
    {
        testutils::TempLocation temp;
        testutils::ScopedCurrentDir cwd(temp.sandbox.path());
        QProcess ended;
        ended.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
        QVERIFY(ended.waitForFinished());
        const QByteArray deadMark = ended.readAllStandardOutput().trimmed() + "-1\n";
        for (const auto& [name, mark] : {std::pair<QString, QByteArray>{QStringLiteral("gif_estimate_Dead01"), deadMark},
                                         {QStringLiteral("gif_estimate_Alive1"), processMark().toLatin1() + "\n"}}) {
            QVERIFY(QDir().mkpath(QDir(temp.privateFolder()).filePath(name + QStringLiteral("/frames"))));
            QFile file(QDir(temp.privateFolder()).filePath(name + QLatin1Char('/') + workspaceMarkName()));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(mark) == mark.size());
        }
        QString error;
        QVERIFY2(writeAnimation(animationOf(QStringLiteral("bar"), 4, 32), OutputOptions(),
                                temp.sandbox.filePath(QStringLiteral("out.gif")), &error),
                 qPrintable(error));
        QCOMPARE(temp.privateEntries(), QStringList{QStringLiteral("gif_estimate_Alive1")});
    }

    // Without ImageMagick the estimate is told from the built-in encoder's, still whatever the
    // quality.
    void imageMagickEstimateWithoutImageMagick()
    {
        Sandbox sandbox;
        testutils::ScopedEnv path("PATH", QFile::encodeName(sandbox.path()));
        const Animation animation = animationOf(QStringLiteral("bar"), 30, 64);
        OutputOptions options;
        options.encoder = GifEncoder::ImageMagick;
        QList<qint64> estimates;
        for (const int quality : {0, 100}) {
            options.quality = quality;
            qint64 estimate = -1;
            QString error;
            QVERIFY2(estimateFileSize(animation, options, &estimate, &error), qPrintable(error));
            QVERIFY(estimate > 0);
            estimates.append(estimate);
        }
        QCOMPARE(estimates.at(0), estimates.at(1));
    }

    void cancelledEstimateStops()
    {
        const std::atomic<bool> cancelled{true};
        qint64 estimate = -1;
        QString error = QStringLiteral("untouched");
        QVERIFY(!estimateFileSize(animationOf(QStringLiteral("bar"), 30, 64), OutputOptions(),
                                  &estimate, &error, &cancelled));
        QCOMPARE(estimate, qint64(-1));
    }

    void byteSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << qint64(812) << "812 bytes";
        QTest::newRow("kilobytes") << qint64(612400) << "612 kB";
        QTest::newRow("just under a megabyte") << qint64(999499) << "999 kB";
        QTest::newRow("rounds up to a megabyte") << qint64(999600) << "1.0 MB";
        QTest::newRow("megabytes with a decimal") << qint64(1430000) << "1.4 MB";
        QTest::newRow("tens of megabytes") << qint64(23400000) << "23 MB";
    }
    void byteSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteSize(bytes), text);
    }

    void savedLine()
    {
        QCOMPARE(savedFileText(QStringLiteral("logo_anim.webp"), 54, 256, 612000),
                 QStringLiteral("Saved logo_anim.webp: 54 frames, 256 \u00d7 256, 612 kB"));
    }
};

ROTOLOOP_TEST_MAIN(TestEstimate)
#include "tst_estimate.moc"
