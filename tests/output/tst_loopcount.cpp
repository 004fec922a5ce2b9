// How many times an animation plays, as the decoders people use read it back: Qt's reader (the
// program's own preview), ImageMagick and Pillow. Each format keeps the count its own way (a GIF
// counts repeats and has no loop extension when it plays once; WebP and APNG count plays), so
// every count is checked in every reader, for every format that holds one.

#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "output/imagemagick/imagemagick.h"
#include "output/writeanimation.h"
#include "decoders.h"
#include "fixtures.h"

namespace {

constexpr int kSize = 32;
constexpr int kFrames = 5;
constexpr int kFps = 10;

// A small square that moves over a transparent canvas.
Animation movingSquare()
{
    Animation animation;
    animation.frameSize = kSize;
    animation.frameCount = kFrames;
    animation.fps = kFps;
    animation.frame = [](int index) {
        QImage frame(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        painter.fillRect(2 + 4 * index, 8, 10, 10, QColor(220, 60, 30));
        return frame;
    };
    return animation;
}

} // namespace

class TestLoopCount : public QObject
{
    Q_OBJECT

private slots:
    void everyReaderSeesTheCount_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("imageMagick");
        QTest::addColumn<int>("plays");
        for (const char* suffix : {"gif", "webp", "png"})
            for (const int plays : {0, 1, 2, 7})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2 plays").arg(suffix).arg(plays)))
                    << suffix << false << plays;
        for (const int plays : {0, 1, 3})
            QTest::newRow(qPrintable(QStringLiteral("ImageMagick's gif, %1 plays").arg(plays)))
                << "gif" << true << plays;
    }

    void everyReaderSeesTheCount()
    {
        QFETCH(QString, suffix);
        QFETCH(bool, imageMagick);
        QFETCH(int, plays);
        testutils::Sandbox sandbox;
        testutils::ScopedCurrentDir cwd(sandbox.path());
        const QString path = sandbox.filePath(QStringLiteral("loop.") + suffix);
        OutputOptions options;
        QVERIFY(formatFromPath(path, &options.format));
        options.loopCount = plays;
        if (imageMagick) {
            options.encoder = GifEncoder::ImageMagick;
            QString error;
            QVERIFY2(locateEncoder(&options, QStringLiteral("gif_combo_XXXXXX"),
                                   QStringLiteral("no ImageMagick"), &error),
                     qPrintable(error));
        }
        QString error;
        QVERIFY2(writeAnimation(movingSquare(), options, path, &error), qPrintable(error));

        const bool apng = suffix == QLatin1String("png");
        // Qt counts repeats after the first play, -1 for ever. Its PNG reader (Qt 6.4) shows an
        // APNG's first frame only, as a still picture.
        QImageReader reader(path);
        if (!apng) {
            QCOMPARE(reader.imageCount(), kFrames);
            QCOMPARE(reader.loopCount(), plays == 0 ? -1 : plays - 1);
        }

        // ImageMagick counts plays, 0 for ever. It reads an APNG's frames through FFmpeg, which
        // leaves the count behind.
        decoders::MagickView magick;
        QVERIFY2(decoders::readWithImageMagick(apng ? QStringLiteral("apng:") + path : path, &magick, &error),
                 qPrintable(error));
        QCOMPARE(magick.frames, kFrames);
        if (!apng)
            QCOMPARE(magick.iterations, plays);

        // Pillow: a GIF's "loop" is the NETSCAPE count (repeats), absent when it plays once; a
        // WebP's and an APNG's are the plays.
        decoders::PillowView pillow;
        QVERIFY2(decoders::readWithPillow(path, &pillow, &error), qPrintable(error));
        QCOMPARE(pillow.frames, kFrames);
        const int pillowLoop = suffix == QLatin1String("gif") ? (plays == 0 ? 0 : plays - 1) : plays;
        QCOMPARE(pillow.loop, suffix == QLatin1String("gif") && plays == 1 ? -1 : pillowLoop);
    }
};

ROTOLOOP_TEST_MAIN(TestLoopCount)
#include "tst_loopcount.moc"
