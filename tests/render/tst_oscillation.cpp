/*
 * Tests the swinging picture from its parts up to a finished GIF: the frame size, the sine behind
 * each frame's angle, the drawing of one turned frame, the refusal of bad input and a real encode
 * read back. The drawing tests work in memory, passing a canvas from fitToSquareCanvas and an
 * angle to renderOscillationFrame. The tests of generateOscillationGif write into a sandbox made
 * anew for each run, so no row sees another's files. A slot ending in _data fills the table from
 * which Qt Test runs the slot of the same name once per row.
 */
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QtTest>

#include "render/imageprep.h"
#include "render/oscillation.h"
#include "fixtures.h"

class TestOscillation : public QObject
{
    Q_OBJECT

private slots:
    void frameSize_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        // Sizes below 32 are raised to it, negative ones included; 32 itself is the boundary and
        // has to pass through unchanged.
        QTest::newRow("20 is raised") << 20 << 32;
        QTest::newRow("-5 is raised") << -5 << 32;
        QTest::newRow("32 stays") << 32 << 32;
        QTest::newRow("64 stays") << 64 << 64;
    }
    void frameSize()
    {
        QFETCH(int, requested);
        QFETCH(int, expected);
        QCOMPARE(oscillationFrameSize(requested), expected);
    }

    // Frame rate 4 over 2 s with 30 degrees: one sine period over 8 frames.
    void angles_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("angle");
        // Frame i stands at 30 * sin(360 * i / 8 degrees): frame 1 is at 45 degrees, 30 * 0.70711
        // = 21.2132, and frame 2 is at the peak. A frame 8 would equal frame 0, so the loop ends
        // one step before it and no pose shows twice at the seam.
        const double values[] = { 0, 21.2132, 30, 21.2132, 0, -21.2132, -30, -21.2132 };
        for (int i = 0; i < 8; ++i)
            QTest::addRow("frame %d", i) << i << values[i];
    }
    void angles()
    {
        QFETCH(int, index);
        QFETCH(double, angle);
        // The table is rounded to four decimals, so the tolerance has to be wider than that
        // rounding; an exact comparison would fail at 21.2132.
        QVERIFY2(qAbs(oscillationAngle(index, 8, 30.0) - angle) < 1e-4,
                 qPrintable(QString::number(oscillationAngle(index, 8, 30.0))));
    }

    // Amplitude 0: every frame is the canvas itself.
    void zeroAmplitudeFrameIsCanvas_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::newRow("transparent") << QColor(Qt::transparent);
        QTest::newRow("white") << QColor(Qt::white);
    }
    void zeroAmplitudeFrameIsCanvas()
    {
        QFETCH(QColor, background);
        const QImage canvas = fitToSquareCanvas(testutils::quadrantImage(80, 40), 64, background);
        // The sine is negative in frames 5 to 7, so their angle comes out as -0.0; that too must
        // leave the canvas as it is.
        for (int i = 0; i < 8; ++i) {
            const QImage frame = renderOscillationFrame(canvas, background,
                                                        oscillationAngle(i, 8, 0.0));
            // Checked apart from the pixels, so a frame that looks right but comes in another
            // format still fails.
            QCOMPARE(frame.format(), QImage::Format_ARGB32_Premultiplied);
            COMPARE_IMAGES(frame, canvas);
        }
    }

    // A positive angle turns clockwise on screen, about the centre.
    void positiveAngleTurnsClockwise()
    {
        // The source is as large as the canvas, so it has no margins and each quadrant fills a
        // quarter. The points read below, at 16 and 48, are the middles of those quarters, well
        // away from the blended seams.
        const QImage canvas = fitToSquareCanvas(testutils::quadrantImage(64, 64), 64, Qt::black);
        const QImage frame = renderOscillationFrame(canvas, Qt::black, 90.0);
        // Red starts at the top left: a clockwise quarter turn takes it to the top right, and the
        // turn by -90 below takes it to the bottom left. Checking all four quarters also rules out
        // a mirrored picture.
        QVERIFY(testutils::sameColour(frame.pixel(48, 16), Qt::red));
        QVERIFY(testutils::sameColour(frame.pixel(48, 48), Qt::green));
        QVERIFY(testutils::sameColour(frame.pixel(16, 48), Qt::yellow));
        QVERIFY(testutils::sameColour(frame.pixel(16, 16), Qt::blue));
        const QImage back = renderOscillationFrame(canvas, Qt::black, -90.0);
        QVERIFY(testutils::sameColour(back.pixel(16, 48), Qt::red));
    }

    // The corners the turned canvas leaves uncovered keep the background.
    void cornersShowBackground_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::newRow("transparent") << QColor(Qt::transparent);
        QTest::newRow("black") << QColor(Qt::black);
        QTest::newRow("white") << QColor(Qt::white);
    }
    void cornersShowBackground()
    {
        QFETCH(QColor, background);
        const QImage canvas = fitToSquareCanvas(testutils::solidImage(64, 64, Qt::red), 64,
                                                background);
        const QImage frame = renderOscillationFrame(canvas, background, 30.0);
        // The middle of a corner pixel lies 31.5 from the centre on both axes. Turned back by 30
        // degrees, one of these becomes 31.5 * (0.866 + 0.5) = 43, beyond the canvas's half width
        // of 32, so the picture can't reach it and the match can be exact.
        for (const QPoint& corner : { QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63) })
            QCOMPARE(frame.pixel(corner), background.rgba());
        QVERIFY(testutils::sameColour(frame.pixel(32, 32), Qt::red));
    }

    // Each check in its order, before any file or workspace is made.
    void checks_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("withMagick");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("builtIn");
        const QString missing = QStringLiteral("missing.png");
        const QString picture = QStringLiteral("picture.png");
        const QString text = QStringLiteral("notes.txt");
        // Rows with two faults at once pin the order of the checks: only the message of the
        // earlier check may appear. Here the file is missing and the rate is 0, and the missing
        // file wins.
        QTest::newRow("missing file before fps 0")
            << missing << 0 << 2 << true << "Source image does not exist." << false;
        QTest::newRow("missing file before no ImageMagick")
            << missing << 4 << 2 << false << "Source image does not exist." << false;
        QTest::newRow("fps 0 before no ImageMagick")
            << picture << 0 << 2 << false << "FPS and duration must be > 0." << false;
        QTest::newRow("fps 0") << picture << 0 << 2 << true << "FPS and duration must be > 0." << false;
        QTest::newRow("fps negative") << picture << -3 << 2 << true
                                      << "FPS and duration must be > 0." << false;
        QTest::newRow("duration 0") << picture << 4 << 0 << true << "FPS and duration must be > 0." << false;
        // The text file would fail to load as well, so this message shows that the program is
        // looked for before the picture is decoded.
        QTest::newRow("no ImageMagick before loading")
            << text << 4 << 2 << false << "ImageMagick not found (sudo apt install imagemagick)." << false;
        QTest::newRow("not a picture") << text << 4 << 2 << true
                                       << "Failed to load source image. It is not a picture (text)." << false;
        QTest::newRow("zero bytes") << QStringLiteral("empty.png") << 4 << 2 << true
                                    << "Failed to load source image. The file is empty." << false;
        QTest::newRow("directory") << QStringLiteral("folder") << 4 << 2 << true
                                   << "Failed to load source image. It is a folder." << false;
        QTest::newRow("truncated PNG") << QStringLiteral("cut.png") << 4 << 2 << true
                                       << "Failed to load source image. The PNG is cut short." << false;
        QTest::newRow("truncated JPEG") << QStringLiteral("cut.jpg") << 4 << 2 << true
                                        << "Failed to load source image. The JPEG is cut short." << false;
        // Same source and same lack of ImageMagick as in the row above that stops at the program;
        // with the built-in encoder the run gets on to the loading error.
        QTest::newRow("built-in encoder needs no ImageMagick")
            << text << 4 << 2 << false << "Failed to load source image. It is not a picture (text)." << true;
    }

    void checks()
    {
        QFETCH(QString, source);
        QFETCH(int, fps);
        QFETCH(int, seconds);
        QFETCH(bool, withMagick);
        QFETCH(QString, message);
        QFETCH(bool, builtIn);
        testutils::Sandbox sandbox;
        sandbox.saveImage(QStringLiteral("picture.png"), testutils::quadrantImage(16, 16));
        sandbox.writeFile(QStringLiteral("notes.txt"), "not a picture\n");
        sandbox.writeFile(QStringLiteral("empty.png"), QByteArray());
        sandbox.writeFile(QStringLiteral("cut.png"), testutils::truncatedPicture("PNG"));
        sandbox.writeFile(QStringLiteral("cut.jpg"), testutils::truncatedPicture("JPEG"));
        QDir(sandbox.path()).mkdir(QStringLiteral("folder"));
        // An existing directory without programs, used as the whole PATH, hides an ImageMagick
        // installed on the machine.
        QDir(sandbox.path()).mkdir(QStringLiteral("empty-bin"));
        // A stand-in that would write the GIF: no check may get that far.
        sandbox.writeScript(QStringLiteral("magick"), testutils::fakeMagickPrologue() + "writeRunGif\n");
        const QByteArray path = QFile::encodeName(
            withMagick ? sandbox.binDir() : sandbox.filePath(QStringLiteral("empty-bin")));
        testutils::ScopedEnv pathEnv("PATH", path);
        testutils::ScopedCurrentDir cwd(sandbox.path());

        // The ImageMagick encoder looks for ImageMagick among the checks; the built-in one
        // needs none, so the same checks run without that step.
        OutputOptions encoder;
        encoder.encoder = builtIn ? GifEncoder::BuiltIn : GifEncoder::ImageMagick;
        const QString output = sandbox.filePath(QStringLiteral("out.gif"));
        // A starting text that matches no expected message, so the comparison below passes only if
        // the failing call replaced it.
        QString error = QStringLiteral("untouched");
        // Size 64 and 30 degrees are valid in every row, which leaves the row's own values as the
        // cause of the failure.
        QVERIFY(!generateOscillationGif(sandbox.filePath(source), output, fps, seconds, 64, 30.0,
                                        Qt::transparent, &error, nullptr, encoder));
        QCOMPARE(error, message);
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(testutils::workspaces(sandbox.path()).isEmpty());

        // Without an error text the result alone reports the failure.
        QVERIFY(!generateOscillationGif(sandbox.filePath(source), output, fps, seconds, 64, 30.0,
                                        Qt::transparent, nullptr, nullptr, encoder));
        QVERIFY(!QFileInfo::exists(output));
    }

    // A real GIF through ImageMagick: 4 fps over 2 s is 8 frames of 1/4 s, looping forever;
    // size 20 is raised to 32.
    void writesLoopingGif()
    {
        testutils::Sandbox sandbox;
        const QString source = sandbox.saveImage(QStringLiteral("rose.png"),
                                                 testutils::quadrantImage(70, 46));
        const QString output = sandbox.filePath(QStringLiteral("swing.gif"));
        testutils::ScopedCurrentDir cwd(sandbox.path());
        QString error;
        QVERIFY2(generateOscillationGif(source, output, 4, 2, 20, 30.0, Qt::white, &error),
                 qPrintable(error));
        QVERIFY(error.isEmpty());
        QVERIFY(testutils::workspaces(sandbox.path()).isEmpty());

        QImageReader reader(output);
        QCOMPARE(reader.format(), QByteArray("gif"));
        QCOMPARE(reader.imageCount(), 8);
        // Qt reports an endless loop as -1, whereas 0 would mean that the animation plays once.
        QCOMPARE(reader.loopCount(), -1); // forever
        QCOMPARE(reader.size(), QSize(32, 32));
        int frames = 0;
        for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read()) {
            QCOMPARE(frame.size(), QSize(32, 32));
            // GIF delays are whole hundredths of a second. At 4 fps a frame lasts exactly 25 of
            // them, so every frame has the same 250 ms and none is evened out by rounding.
            QCOMPARE(reader.nextImageDelay(), 250);
            // White background: the corners stay opaque white however far the picture swings.
            QVERIFY(testutils::sameColour(frame.pixel(0, 0), Qt::white, 8));
            ++frames;
        }
        // The loop above ends at the first null image, which a decoding error also gives; the
        // count shows that all frames were really read.
        QCOMPARE(frames, 8);
    }
};

// The .moc include has to follow the class, because a Q_OBJECT class declared in a .cpp file gets
// its meta-object code from there.
ROTOLOOP_TEST_MAIN(TestOscillation)
#include "tst_oscillation.moc"
