#include <QColor>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include "render/rotation.h"
#include "fixtures.h"

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Coverage of one pixel row: the summed alpha of the row in pixels, so an antialiased edge
// counts by how much of it is covered.
double drawnWidth(const QImage& frame, int y)
{
    const QImage image = frame.convertToFormat(QImage::Format_ARGB32);
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    double width = 0.0;
    for (int x = 0; x < image.width(); ++x)
        width += qAlpha(row[x]) / 255.0;
    return width;
}

// Frame rate 18 over 3 s: 54 frames.
CardMotion motion54(bool spin, bool yaw, bool flip, double yawTurns = 1.0, int flipCycles = 1)
{
    return makeCardMotion(54, 3, 120.0, yawTurns, spin, yaw, flip, flipCycles);
}

CardFaces colouredFaces(int size)
{
    return makeCardFaces(testutils::solidImage(size, size, Qt::red),
                         testutils::solidImage(size, size, Qt::blue), size, Qt::transparent,
                         false, false);
}

} // namespace

class TestRotation : public QObject
{
    Q_OBJECT

private slots:
    void frameSize_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        QTest::newRow("20 is replaced") << 20 << 256;
        QTest::newRow("31 is replaced") << 31 << 256;
        QTest::newRow("0 is replaced") << 0 << 256;
        QTest::newRow("32 stays") << 32 << 32;
        QTest::newRow("64 stays") << 64 << 64;
        QTest::newRow("2048 stays") << 2048 << 2048;
    }
    void frameSize()
    {
        QFETCH(int, requested);
        QFETCH(int, expected);
        QCOMPARE(rotationFrameSize(requested), expected);
    }

    void squashFactorRange()
    {
        QCOMPARE(squashFactor(1.0), 1.0);
        QCOMPARE(squashFactor(-1.0), 1.0);
        QCOMPARE(squashFactor(0.0), 0.08);
        QCOMPARE(squashFactor(-0.5), 0.54);
    }

    // 54 frames at 120 degrees per second over 3 s: frame k turns k * 6 2/3 degrees, the last
    // 353 1/3, and every frame shows the front face at full size.
    void spinAngles()
    {
        const CardMotion motion = motion54(true, false, false);
        for (int k = 0; k < 54; ++k) {
            const CardFrameGeometry g = cardFrameGeometry(motion, k);
            QVERIFY2(qAbs(g.spinAngle - k * 20.0 / 3.0) < 1e-9, qPrintable(QString::number(k)));
            QCOMPARE(g.face, CardFace::Front);
            QCOMPARE(g.horizontalFactor, 1.0);
            QCOMPARE(g.verticalFactor, 1.0);
        }
        QVERIFY(qAbs(cardFrameGeometry(motion, 53).spinAngle - 1060.0 / 3.0) < 1e-9);
    }

    // A positive angle turns clockwise on screen: at 90 degrees the red top-left quadrant is
    // at the top right.
    void spinTurnsClockwise()
    {
        const CardFaces faces = makeCardFaces(testutils::quadrantImage(64, 64), QImage(), 64,
                                              Qt::transparent, false, false);
        const CardMotion motion = makeCardMotion(4, 1, 360.0, 0.0, true, false, false, 1);
        QCOMPARE(cardFrameGeometry(motion, 1).spinAngle, 90.0);
        const QImage frame = renderCardFrame(faces, motion, 1);
        QVERIFY(testutils::sameColour(frame.pixel(48, 16), Qt::red));
        QVERIFY(testutils::sameColour(frame.pixel(48, 48), Qt::green));
        QVERIFY(testutils::sameColour(frame.pixel(16, 48), Qt::yellow));
        QVERIFY(testutils::sameColour(frame.pixel(16, 16), Qt::blue));
    }

    // One yaw turn over 54 frames: the back shows for frames 14 to 40; frames 13 and 14 are
    // nearly edge-on (0.92 * cos(2 pi * 13 / 54) + 0.08, about 0.13).
    void yawOneTurnGeometry()
    {
        const CardMotion motion = motion54(false, true, false);
        const double edge = 0.92 * std::cos(6.283185307179586 * 13.0 / 54.0) + 0.08;
        QVERIFY(qAbs(edge - 0.1335) < 1e-3);
        for (int k = 0; k < 54; ++k) {
            const CardFrameGeometry g = cardFrameGeometry(motion, k);
            const bool back = k >= 14 && k <= 40;
            QVERIFY2(g.face == (back ? CardFace::Back : CardFace::Front),
                     qPrintable(QString::number(k)));
            QCOMPARE(g.backByYaw, back);
            QCOMPARE(g.verticalFactor, 1.0);
            QCOMPARE(g.spinAngle, 0.0);
        }
        QCOMPARE(cardFrameGeometry(motion, 0).horizontalFactor, 1.0);
        QVERIFY(qAbs(cardFrameGeometry(motion, 13).horizontalFactor - edge) < 1e-12);
        QVERIFY(qAbs(cardFrameGeometry(motion, 14).horizontalFactor - edge) < 1e-12);
        QCOMPARE(cardFrameGeometry(motion, 27).horizontalFactor, 1.0);
    }

    // The same frames drawn: a red front and a blue back on a transparent background, measured
    // along the middle row.
    void yawOneTurnDrawn_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("width");
        QTest::addColumn<QColor>("colour");
        const double edge = (0.92 * std::cos(6.283185307179586 * 13.0 / 54.0) + 0.08) * 256.0;
        QTest::newRow("frame 0 full front") << 0 << 256.0 << QColor(Qt::red);
        QTest::newRow("frame 13 edge-on front") << 13 << edge << QColor(Qt::red);
        QTest::newRow("frame 14 edge-on back") << 14 << edge << QColor(Qt::blue);
        QTest::newRow("frame 27 full back") << 27 << 256.0 << QColor(Qt::blue);
        QTest::newRow("frame 41 front again") << 41 << -1.0 << QColor(Qt::red);
    }
    void yawOneTurnDrawn()
    {
        QFETCH(int, index);
        QFETCH(double, width);
        QFETCH(QColor, colour);
        const QImage frame = renderCardFrame(colouredFaces(256), motion54(false, true, false), index);
        QCOMPARE(frame.size(), QSize(256, 256));
        QCOMPARE(frame.format(), QImage::Format_ARGB32_Premultiplied);
        if (width > 0)
            QVERIFY2(qAbs(drawnWidth(frame, 128) - width) < 1.0,
                     qPrintable(QStringLiteral("drawn %1, expected %2")
                                    .arg(drawnWidth(frame, 128)).arg(width)));
        QVERIFY(testutils::sameColour(frame.pixel(128, 128), colour));
        // Squashed horizontally only: the full height is covered at the centre column.
        QVERIFY(testutils::sameColour(frame.pixel(128, 0), colour));
        QVERIFY(testutils::sameColour(frame.pixel(128, 255), colour));
    }

    // Where the squashed face does not reach, the frame shows its own background.
    void uncoveredAreaShowsBackground_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::newRow("transparent") << QColor(Qt::transparent);
        QTest::newRow("white") << QColor(Qt::white);
        QTest::newRow("black") << QColor(Qt::black);
    }
    void uncoveredAreaShowsBackground()
    {
        QFETCH(QColor, background);
        const CardFaces faces = makeCardFaces(testutils::solidImage(64, 64, Qt::red), QImage(),
                                              64, background, false, false);
        const QImage frame = renderCardFrame(faces, motion54(false, true, true), 13);
        QCOMPARE(frame.pixel(0, 0), background.rgba());
        QCOMPARE(frame.pixel(63, 63), background.rgba());
        QCOMPARE(frame.pixel(0, 32), background.rgba());
        QCOMPARE(frame.pixel(32, 0), background.rgba());
    }

    // The loop is a closed cycle: the step from the last frame back to the first turns by exactly
    // the angle every other step turns by, whatever duration and turn count the form allows. The
    // phase of "frame N" is 1, the end of the loop, which must look like frame 0 again.
    void loopClosesAtTheSeam_data()
    {
        QTest::addColumn<double>("duration"); // the form's duration; the loop lasts ceil(duration) s
        QTest::addColumn<double>("yawTurns");
        QTest::addColumn<double>("spinTurns"); // whole turns the spin must make
        QTest::addColumn<double>("yawWhole");  // whole turns the yaw must make
        QTest::newRow("3 s, 1 turn") << 3.0 << 1.0 << 1.0 << 1.0;
        QTest::newRow("2.5 s, 2.5 turns") << 2.5 << 2.5 << 1.0 << 3.0;
        QTest::newRow("0.5 s, 0.4 turns") << 0.5 << 0.4 << 2.0 << 1.0;
        QTest::newRow("0.3 s, 1.4 turns") << 0.3 << 1.4 << 3.0 << 1.0;
        QTest::newRow("1.6 s, 0.1 turns") << 1.6 << 0.1 << 1.0 << 1.0;
        QTest::newRow("24.9 s, 24.9 turns") << 24.9 << 24.9 << 1.0 << 25.0;
        QTest::newRow("yaw turns 0 still turns once") << 1.0 << 0.0 << 1.0 << 1.0;
        QTest::newRow("negative yaw turns count as none") << 1.0 << -2.0 << 1.0 << 1.0;
    }

    void loopClosesAtTheSeam()
    {
        QFETCH(double, duration);
        QFETCH(double, yawTurns);
        QFETCH(double, spinTurns);
        QFETCH(double, yawWhole);
        const int seconds = int(std::ceil(duration));
        const int frames = 18 * seconds;
        const CardMotion motion =
            makeCardMotion(frames, seconds, 360.0 / duration, yawTurns, true, true, true, 3);
        QCOMPARE(motion.spinDegrees, spinTurns * 360.0);
        QCOMPARE(motion.yawRadians, yawWhole * 2.0 * M_PI);

        const CardFrameGeometry first = cardFrameGeometry(motion, 0);
        const CardFrameGeometry second = cardFrameGeometry(motion, 1);
        const CardFrameGeometry last = cardFrameGeometry(motion, frames - 1);
        const CardFrameGeometry end = cardFrameGeometry(motion, frames);
        QVERIFY(qFuzzyCompare(end.spinAngle - last.spinAngle, second.spinAngle - first.spinAngle));
        QCOMPARE(std::fmod(end.spinAngle, 360.0), 0.0);
        QVERIFY(std::abs(end.horizontalFactor - first.horizontalFactor) < 1e-9);
        QVERIFY(std::abs(end.verticalFactor - first.verticalFactor) < 1e-9);
        QCOMPARE(end.face, first.face);
    }

    // Flip cycles below 2 count as one flip; above, each cycle shows the flip-back face once.
    void flipCycles_data()
    {
        QTest::addColumn<int>("cycles");
        QTest::addColumn<int>("backStretches");
        QTest::newRow("-1") << -1 << 1;
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("2") << 2 << 2;
        QTest::newRow("3") << 3 << 3;
    }
    void flipCycles()
    {
        QFETCH(int, cycles);
        QFETCH(int, backStretches);
        const CardMotion motion = motion54(false, false, true, 1.0, cycles);
        const CardMotion one = motion54(false, false, true, 1.0, 1);
        int stretches = 0;
        bool wasBack = false;
        for (int k = 0; k < 54; ++k) {
            const CardFrameGeometry g = cardFrameGeometry(motion, k);
            QCOMPARE(g.horizontalFactor, 1.0);
            QCOMPARE(g.face, g.backByFlip ? CardFace::FlipBack : CardFace::Front);
            if (g.backByFlip && !wasBack)
                ++stretches;
            wasBack = g.backByFlip;
            if (cycles < 2) {
                const CardFrameGeometry o = cardFrameGeometry(one, k);
                QCOMPARE(g.verticalFactor, o.verticalFactor);
                QCOMPARE(g.backByFlip, o.backByFlip);
            }
        }
        QCOMPARE(stretches, backStretches);
    }

    // One yaw turn and one flip cycle: both cosines agree, so the front shows throughout,
    // squashed equally both ways.
    void yawAndFlipTogetherShowFront()
    {
        const CardMotion motion = motion54(false, true, true, 1.0, 1);
        const CardFaces faces = colouredFaces(128);
        for (int k = 0; k < 54; ++k) {
            const CardFrameGeometry g = cardFrameGeometry(motion, k);
            QCOMPARE(g.face, CardFace::Front);
            QCOMPARE(g.horizontalFactor, g.verticalFactor);
            QCOMPARE(g.backByYaw, g.backByFlip);
        }
        const QImage frame = renderCardFrame(faces, motion, 27);
        QVERIFY(testutils::sameColour(frame.pixel(64, 64), Qt::red));
        QCOMPARE(chooseCardFace(true, true), CardFace::Front);
        QCOMPARE(chooseCardFace(true, false), CardFace::Back);
        QCOMPARE(chooseCardFace(false, true), CardFace::FlipBack);
    }

    // Spin with yaw squashes along the face's own axis and then turns: at 90 degrees of spin a
    // horizontal squash shows as a narrow vertical band turned on its side, i.e. a short, wide
    // face.
    void spinTurnsTheSquashedFace()
    {
        const CardFaces faces = colouredFaces(128);
        // 4 frames, 1 s, 360 degrees per second, 1 yaw turn: frame 1 is spun 90 degrees and
        // edge-on (cos(pi / 2) ~ 0).
        const CardMotion motion = makeCardMotion(4, 1, 360.0, 1.0, true, true, false, 1);
        const CardFrameGeometry g = cardFrameGeometry(motion, 1);
        QCOMPARE(g.spinAngle, 90.0);
        QVERIFY(qAbs(g.horizontalFactor - 0.08) < 1e-9);
        const QImage frame = renderCardFrame(faces, motion, 1);
        QVERIFY(drawnWidth(frame, 64) > 120.0);
        QVERIFY(qAlpha(frame.pixel(64, 10)) == 0);
    }

    // Without a back picture the back face is the front itself, not mirrored; upside-down turns
    // the flip-back face by 180 degrees.
    void facesWithoutBackPicture_data()
    {
        QTest::addColumn<bool>("upsideDown");
        QTest::newRow("normal") << false;
        QTest::newRow("upside-down") << true;
    }
    void facesWithoutBackPicture()
    {
        QFETCH(bool, upsideDown);
        const QImage picture = testutils::quadrantImage(64, 64);
        const CardFaces faces = makeCardFaces(picture, QImage(), 64, Qt::transparent, false,
                                              upsideDown);
        COMPARE_IMAGES(faces.front, picture);
        COMPARE_IMAGES(faces.back, picture);
        COMPARE_IMAGES(faces.flipBack, upsideDown ? picture.mirrored(true, true) : picture);

        // Half way through one flip the flip-back face is shown face-on.
        const CardMotion motion = makeCardMotion(4, 1, 0.0, 0.0, false, false, true, 1);
        const QImage frame = renderCardFrame(faces, motion, 2);
        QVERIFY(testutils::sameColour(frame.pixel(16, 16), upsideDown ? Qt::yellow : Qt::red));
        QVERIFY(testutils::sameColour(frame.pixel(48, 48), upsideDown ? Qt::red : Qt::yellow));
        // Upside-down is for the flip only: the yaw back is not turned.
        const CardMotion yaw = makeCardMotion(4, 1, 0.0, 1.0, false, true, false, 1);
        QVERIFY(testutils::sameColour(renderCardFrame(faces, yaw, 2).pixel(16, 16), Qt::red));
    }

    void facesWithBackPicture()
    {
        const QImage picture = testutils::quadrantImage(64, 32);
        const CardFaces faces = makeCardFaces(picture, testutils::solidImage(10, 10, Qt::blue),
                                              128, Qt::white, false, true);
        QCOMPARE(faces.front.size(), QSize(128, 128));
        QCOMPARE(faces.back.size(), QSize(128, 128));
        QCOMPARE(faces.front.format(), QImage::Format_ARGB32_Premultiplied);
        // The wide picture is fitted with white bands above and below.
        QCOMPARE(faces.front.pixel(64, 10), QColor(Qt::white).rgba());
        QVERIFY(testutils::sameColour(faces.front.pixel(10, 40), Qt::red));
        QCOMPARE(faces.back.pixel(64, 64), QColor(Qt::blue).rgba());
        COMPARE_IMAGES(faces.flipBack, faces.back.mirrored(true, true));
    }

    // Crop to Content trims a transparent margin, and a plain border of an opaque picture.
    void cropTrimsFacePicture_data()
    {
        QTest::addColumn<QColor>("margin");
        QTest::newRow("transparent margin") << QColor(Qt::transparent);
        QTest::newRow("opaque white border") << QColor(Qt::white);
    }
    void cropTrimsFacePicture()
    {
        QFETCH(QColor, margin);
        QImage picture = testutils::solidImage(100, 60, margin);
        QPainter(&picture).fillRect(40, 20, 20, 20, Qt::red);
        const CardFaces cropped = makeCardFaces(picture, picture, 64, Qt::black, true, false);
        const CardFaces whole = makeCardFaces(picture, picture, 64, Qt::black, false, false);
        for (const QImage& face : { cropped.front, cropped.back }) {
            QVERIFY(testutils::sameColour(face.pixel(0, 0), Qt::red));
            QVERIFY(testutils::sameColour(face.pixel(63, 63), Qt::red));
        }
        QVERIFY(!testutils::sameColour(whole.front.pixel(0, 0), Qt::red));
        QVERIFY(!testutils::sameColour(whole.back.pixel(0, 0), Qt::red));
    }

    // The card is drawn with smooth, antialiased painting: turned by 45 degrees its edges have
    // partly covered pixels, and a squashed face blends across a sharp boundary instead of
    // jumping from one colour to the next.
    void drawingIsSmooth()
    {
        QImage halves(64, 64, QImage::Format_ARGB32_Premultiplied);
        halves.fill(Qt::red);
        QPainter painter(&halves);
        painter.fillRect(40, 0, 24, 64, Qt::blue); // lands off the pixel grid when squashed
        painter.end();
        const CardFaces faces = makeCardFaces(halves, QImage(), 64, Qt::transparent, false, false);

        const CardMotion spin = makeCardMotion(8, 1, 360.0, 1.0, true, false, false, 1);
        QCOMPARE(cardFrameGeometry(spin, 1).spinAngle, 45.0);
        const QImage turned = renderCardFrame(faces, spin, 1);
        int partlyCovered = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (qAlpha(turned.pixel(x, y)) > 0 && qAlpha(turned.pixel(x, y)) < 255)
                    ++partlyCovered;
        QVERIFY2(partlyCovered > 64, qPrintable(QString::number(partlyCovered)));

        // Yaw at 60 degrees: the face is drawn at 0.92 x 0.5 + 0.08 = 0.54 of its width.
        const CardMotion yaw = makeCardMotion(6, 1, 0.0, 1.0, false, true, false, 1);
        const QImage squashed = renderCardFrame(faces, yaw, 1);
        bool blended = false;
        for (int x = 0; x < 64; ++x) {
            const QColor c = QColor::fromRgba(squashed.pixel(x, 32));
            blended = blended || (c.alpha() == 255 && c.red() > 40 && c.blue() > 40);
        }
        QVERIFY(blended);
    }

    // The pipeline draws frames on several plain threads at once; every frame must come out as
    // the plain loop draws it.
    void framesArePureAcrossThreads()
    {
        const CardFaces faces = makeCardFaces(testutils::quadrantImage(96, 64),
                                              testutils::solidImage(8, 8, Qt::cyan), 96,
                                              Qt::transparent, false, true);
        const CardMotion motion = makeCardMotion(54, 3, 120.0, 2.0, true, true, true, 3);
        std::vector<QImage> parallel(54);
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&, w] {
                for (int k = w; k < 54; k += 6)
                    parallel[size_t(k)] = renderCardFrame(faces, motion, k);
            });
        for (std::thread& worker : workers)
            worker.join();
        for (int k = 0; k < 54; ++k)
            COMPARE_IMAGES(parallel[size_t(k)], renderCardFrame(faces, motion, k));
    }
};

ROTOLOOP_TEST_MAIN(TestRotation)
#include "tst_rotation.moc"
