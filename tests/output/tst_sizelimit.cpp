// A file that fits the size limit the user names: limits as people write them, the highest
// quality whose file fits, and a refusal that writes nothing and says what would fit.

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTest>

#include "base/runcontrol.h"
#include "output/estimate.h"
#include "output/sizelimit.h"
#include "output/writeanimation.h"
#include "fixtures.h"

using testutils::Sandbox;

namespace {

// Three kinds of picture, turning: a photo-like field of noise (many colours, large files), a
// flat logo (few colours) and a soft glow on transparent (alpha everywhere).
Animation turning(const QString& kind, int frames, int size, int fps = 20)
{
    QImage face(size, size, QImage::Format_ARGB32_Premultiplied);
    face.fill(Qt::transparent);
    {
        QPainter painter(&face);
        painter.setRenderHint(QPainter::Antialiasing);
        if (kind == QLatin1String("photo")) {
            QRandomGenerator random(7);
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    face.setPixel(x, y, qRgb((x * 3 + random.bounded(60)) % 256,
                                             (y * 2 + random.bounded(60)) % 256,
                                             (x + y + random.bounded(60)) % 256));
        } else if (kind == QLatin1String("logo")) {
            painter.setBrush(QColor(20, 90, 200));
            painter.setPen(Qt::NoPen);
            painter.drawRoundedRect(QRectF(size * 0.1, size * 0.3, size * 0.8, size * 0.4), 8, 8);
            painter.setPen(Qt::white);
            QFont font = painter.font();
            font.setPixelSize(size / 6);
            painter.setFont(font);
            painter.drawText(face.rect(), Qt::AlignCenter, QStringLiteral("Logo"));
        } else {
            QRadialGradient glow(size / 2.0, size / 2.0, size / 2.0);
            glow.setColorAt(0, QColor(255, 200, 40, 255));
            glow.setColorAt(1, QColor(255, 60, 0, 0));
            painter.fillRect(face.rect(), glow);
        }
    }
    Animation animation;
    animation.frameSize = size;
    animation.frameCount = frames;
    animation.fps = fps;
    animation.frame = [face, frames, size](int index) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.translate(size / 2.0, size / 2.0);
        painter.rotate(360.0 * index / frames);
        painter.translate(-size / 2.0, -size / 2.0);
        painter.drawImage(0, 0, face);
        return image;
    };
    return animation;
}

qint64 writtenSize(const Animation& animation, OutputOptions options, int quality,
                   const QString& path)
{
    options.quality = quality;
    options.maxBytes = 0;
    QString error;
    if (!writeAnimation(animation, options, path, &error))
        qWarning() << error;
    return QFileInfo(path).size();
}

} // namespace

class TestSizeLimit : public QObject
{
    Q_OBJECT

private slots:
    void limitsAsPeopleWriteThem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("bytes"); // -1: refused
        QTest::newRow("plain bytes") << "5000000" << qint64(5000000);
        QTest::newRow("k") << "256k" << qint64(256000);
        QTest::newRow("kB with a space") << "256 kB" << qint64(256000);
        QTest::newRow("KiB") << "256KiB" << qint64(262144);
        QTest::newRow("M") << "10M" << qint64(10000000);
        QTest::newRow("fraction of a MB") << "1.5 MB" << qint64(1500000);
        QTest::newRow("MiB, any case") << "2 mib" << qint64(2 * 1024 * 1024);
        QTest::newRow("G") << "1G" << qint64(1000000000);
        QTest::newRow("bytes word") << "900 bytes" << qint64(900);
        QTest::newRow("blanks around") << "  64k  " << qint64(64000);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("zero") << "0" << qint64(-1);
        QTest::newRow("below a byte") << "0.5" << qint64(-1);
        QTest::newRow("negative") << "-5k" << qint64(-1);
        QTest::newRow("unknown unit") << "5 parsecs" << qint64(-1);
        QTest::newRow("two numbers") << "5 5k" << qint64(-1);
        QTest::newRow("comma decimal") << "1,5M" << qint64(-1);
    }
    void limitsAsPeopleWriteThem()
    {
        QFETCH(QString, text);
        QFETCH(qint64, bytes);
        qint64 parsed = -1;
        const bool ok = parseByteLimit(text, &parsed);
        QCOMPARE(ok, bytes > 0);
        if (ok)
            QCOMPARE(parsed, bytes);
    }

    // The limit met from above and below, on several kinds of picture and both formats: the
    // file fits, the quality chosen is the one it was written at, and a quality a few steps
    // higher would not have fitted.
    void writesTheHighestQualityThatFits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("format");
        QTest::addColumn<double>("share"); // the limit as a share of the file at quality 100
        for (const char* kind : {"photo", "logo", "glow"}) {
            for (const int format : {int(OutputFormat::Gif), int(OutputFormat::WebP)}) {
                const QString name = QStringLiteral("%1 %2").arg(QLatin1String(kind),
                                                                 formatName(OutputFormat(format)));
                QTest::newRow(qPrintable(name + QStringLiteral(", roomy")))
                    << QString::fromLatin1(kind) << format << 1.5;
                QTest::newRow(qPrintable(name + QStringLiteral(", tight")))
                    << QString::fromLatin1(kind) << format << 0.6;
            }
        }
    }
    void writesTheHighestQualityThatFits()
    {
        QFETCH(QString, kind);
        QFETCH(int, format);
        QFETCH(double, share);
        Sandbox sandbox;
        const Animation animation = turning(kind, 16, 96);
        OutputOptions options;
        options.format = OutputFormat(format);
        const QString suffix = formatSuffix(options.format);
        const QString path = sandbox.filePath(QStringLiteral("fit.") + suffix);
        const qint64 best = writtenSize(animation, options, kMaxQuality,
                                        sandbox.filePath(QStringLiteral("best.") + suffix));
        const qint64 lowest = writtenSize(animation, options, kMinQuality,
                                          sandbox.filePath(QStringLiteral("lowest.") + suffix));
        QVERIFY(best > 0 && lowest > 0);
        options.maxBytes = std::max(qint64(best * share), lowest + lowest / 10);

        RunControl control;
        QString error;
        QVERIFY2(writeAnimation(animation, options, path, &error, &control), qPrintable(error));
        const qint64 size = QFileInfo(path).size();
        QVERIFY2(size <= options.maxBytes,
                 qPrintable(QStringLiteral("%1 over %2").arg(size).arg(options.maxBytes)));
        const int chosen = control.chosenQuality();
        QVERIFY(chosen >= kMinQuality && chosen <= kMaxQuality);
        // The file is the one that quality writes, byte for byte.
        const QString again = sandbox.filePath(QStringLiteral("again.") + suffix);
        QCOMPARE(writtenSize(animation, options, chosen, again), size);
        if (best <= options.maxBytes) {
            QCOMPARE(chosen, kMaxQuality);
        } else {
            // Not the highest possible quality by a wide margin: five steps up no longer fits.
            QVERIFY(chosen < kMaxQuality);
            const int higher = std::min(chosen + 5, kMaxQuality);
            QVERIFY2(writtenSize(animation, options, higher, again) > options.maxBytes,
                     qPrintable(QStringLiteral("quality %1 fits too").arg(higher)));
        }
    }

    // A limit not even the lowest quality reaches writes nothing (an old file stays as it was)
    // and names a frame rate and a frame size that would fit, with their estimated sizes.
    void anUnreachableLimitWritesNothingAndSaysWhatWouldFit()
    {
        Sandbox sandbox;
        const Animation animation = turning(QStringLiteral("photo"), 24, 160, 24);
        OutputOptions options;
        const qint64 lowest = writtenSize(animation, options, kMinQuality,
                                          sandbox.filePath(QStringLiteral("lowest.gif")));
        options.maxBytes = lowest / 3;
        const QString path = sandbox.filePath(QStringLiteral("old.gif"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old bytes") == 9);
        old.close();

        QString error;
        QVERIFY(!writeAnimation(animation, options, path, &error));
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("old bytes"));
        QVERIFY2(error.contains(QStringLiteral("over the %1 limit").arg(formatByteSize(options.maxBytes))),
                 qPrintable(error));
        const QRegularExpression fps(QStringLiteral("at (\\d+) fps \\(about ([^)]+)\\)"));
        const QRegularExpression edge(QStringLiteral("at (\\d+) \u00d7 \\1 pixels \\(about ([^)]+)\\)"));
        const QRegularExpressionMatch byFps = fps.match(error);
        const QRegularExpressionMatch byEdge = edge.match(error);
        QVERIFY2(byFps.hasMatch() && byEdge.hasMatch(), qPrintable(error));
        QVERIFY(byFps.captured(1).toInt() < animation.fps);
        QVERIFY(byEdge.captured(1).toInt() < animation.frameSize);
        QCOMPARE(testutils::entries(sandbox.path()).size(), 2); // lowest.gif and old.gif, no temporary left

        // What it names does fit, near enough: drawn at that frame rate, the lowest quality is
        // under the limit with the estimate's own slack.
        const int suggestedFps = byFps.captured(1).toInt();
        const Animation slower = turning(QStringLiteral("photo"),
                                         animation.frameCount * suggestedFps / animation.fps, 160,
                                         suggestedFps);
        OutputOptions plain;
        const qint64 slowerBytes = writtenSize(slower, plain, kMinQuality,
                                               sandbox.filePath(QStringLiteral("slower.gif")));
        QVERIFY2(slowerBytes <= options.maxBytes * 1.15,
                 qPrintable(QStringLiteral("%1 fps makes %2 bytes").arg(suggestedFps).arg(slowerBytes)));
    }

    // The window's estimate under a limit: the quality the run will choose, or none.
    void theEstimateFindsTheQualityToo()
    {
        const Animation animation = turning(QStringLiteral("logo"), 12, 96);
        OutputOptions options;
        qint64 atBest = 0;
        options.quality = kMaxQuality;
        QVERIFY(estimateFileSize(animation, options, &atBest, nullptr));
        QualityFit fit;
        QVERIFY(fitQualityToLimit(animation, options, atBest * 2, &fit, nullptr));
        QCOMPARE(fit.quality, kMaxQuality);
        QVERIFY(fitQualityToLimit(animation, options, 10, &fit, nullptr));
        QCOMPARE(fit.quality, -1);
        QVERIFY(fit.bytes > 10);
    }

    void resampledKeepsTheLoopLength()
    {
        const Animation animation = turning(QStringLiteral("logo"), 60, 128, 20);
        const Animation slower = resampledAnimation(animation, 5, 64);
        QCOMPARE(slower.frameCount, 15);
        QCOMPARE(slower.fps, 5);
        const QImage frame = slower.frame(3); // a quarter of the loop: frame 12 of the original
        QCOMPARE(frame.size(), QSize(64, 64));
        const QImage expected = animation.frame(12).scaled(64, 64, Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation);
        QCOMPARE(testutils::imageDifference(frame, expected.convertToFormat(frame.format())), QString());
    }
};

ROTOLOOP_TEST_MAIN(TestSizeLimit)
#include "tst_sizelimit.moc"
