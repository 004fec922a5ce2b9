// How a motion runs through its loop: direction, a rest after each turn, easing, boomerang and a
// start angle, each against its formula at chosen frames, for every motion; the loop's seam, the
// boomerang's turning points, the frames a rest or the way back repeat, a spin that keeps its
// corners, a background of any colour; and every default exactly as the frames were before.

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include "render/generaterequest.h"
#include "render/motiontiming.h"
#include "render/oscillation.h"
#include "render/rotation.h"
#include "fixtures.h"

#include <array>
#include <cmath>
#include <numeric>

Q_DECLARE_METATYPE(MotionTiming)

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

MotionTiming timingOf(bool reverse, double hold, bool ease, bool boomerang, double start)
{
    MotionTiming timing;
    timing.reverse = reverse;
    timing.holdSeconds = hold;
    timing.easing = ease ? Easing::Ease : Easing::Linear;
    timing.boomerang = boomerang;
    timing.startDegrees = start;
    return timing;
}

double eased(double q)
{
    return (1.0 - std::cos(kPi * q)) / 2.0;
}

// 54 frames over 3 s (18 fps), one turn of each card motion.
CardMotion cardMotion(bool spin, bool yaw, bool flip, const MotionTiming& timing)
{
    CardMotion motion = makeCardMotion(54, 3, 120.0, 1.0, spin, yaw, flip, 1);
    motion.timing = timing;
    motion.loopSeconds = 3.0;
    return motion;
}

// A request of small frames for the generator `motion`, on `background`.
GenerateRequest smallRequest(const QString& front, const QString& motion, const MotionTiming& timing,
                             int fps = 10, int seconds = 3)
{
    GenerateRequest request;
    request.frontPath = front;
    request.fps = fps;
    request.duration = seconds;
    request.seconds = seconds;
    request.size = 64;
    request.spin = motion == QLatin1String("spin");
    request.yaw = motion == QLatin1String("yaw");
    request.flip = motion == QLatin1String("flip");
    request.oscillate = motion == QLatin1String("oscillate");
    request.globe = motion == QLatin1String("globe");
    request.yawTurns = 1.0;
    request.flipCycles = 1;
    request.globeTurns = 1.0;
    request.amplitude = 40.0;
    request.timing = timing;
    return request;
}

// Opaque pixels of a frame, counting partly covered ones by their coverage.
double coverage(const QImage& frame)
{
    const QImage image = frame.convertToFormat(QImage::Format_ARGB32);
    double sum = 0.0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            sum += qAlpha(row[x]) / 255.0;
    }
    return sum;
}

} // namespace

class TestMotionTiming : public QObject
{
    Q_OBJECT

private slots:
    // The share of the way gone at a frame, for each option and some together.
    void progressFormula_data()
    {
        QTest::addColumn<MotionTiming>("timing");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("cycles");
        QTest::addColumn<double>("expected");
        const MotionTiming steady;
        const MotionTiming hold1 = timingOf(false, 1.0, false, false, 0);
        const MotionTiming hold05 = timingOf(false, 0.5, false, false, 0);
        const MotionTiming ease = timingOf(false, 0, true, false, 0);
        const MotionTiming boomerang = timingOf(false, 0, false, true, 0);
        // Loops of 3 s throughout.
        QTest::newRow("steady: i / N") << steady << 7 << 30 << 1.0 << 7.0 / 30.0;
        QTest::newRow("1 s rest: half-way through the 2 s turn") << hold1 << 10 << 30 << 1.0 << 0.5;
        QTest::newRow("1 s rest: the turn ends at 2 s") << hold1 << 20 << 30 << 1.0 << 1.0;
        QTest::newRow("1 s rest: resting") << hold1 << 27 << 30 << 1.0 << 1.0;
        QTest::newRow("1 s rest: the turn starts again") << hold1 << 0 << 30 << 1.0 << 0.0;
        // Three turns of 1 s each, turning 0.5 s and resting 0.5 s.
        QTest::newRow("0.5 s rest, 3 turns: in the second turn")
            << hold05 << 12 << 30 << 3.0 << (1.0 + 0.4) / 3.0;
        QTest::newRow("0.5 s rest, 3 turns: resting after the second")
            << hold05 << 18 << 30 << 3.0 << 2.0 / 3.0;
        QTest::newRow("ease: a quarter of the turn") << ease << 10 << 40 << 1.0 << eased(0.25);
        QTest::newRow("ease: the middle at full speed") << ease << 20 << 40 << 1.0 << 0.5;
        QTest::newRow("ease, 2 turns: a quarter of the first")
            << ease << 5 << 40 << 2.0 << eased(0.25) / 2.0;
        QTest::newRow("ease, 2 turns: a quarter of the second")
            << ease << 25 << 40 << 2.0 << (1.0 + eased(0.25)) / 2.0;
        QTest::newRow("boomerang: on the way there") << boomerang << 10 << 30 << 1.0 << 10.0 / 15.0;
        QTest::newRow("boomerang: the far end") << boomerang << 15 << 30 << 1.0 << 1.0;
        QTest::newRow("boomerang: on the way back") << boomerang << 20 << 30 << 1.0 << 10.0 / 15.0;
        QTest::newRow("boomerang: back home") << boomerang << 29 << 30 << 1.0 << 1.0 / 15.0;
        // There and back in 1.5 s each: a turn of 1 s and a rest of 0.5 s on the way there.
        QTest::newRow("boomerang with a rest: turning")
            << timingOf(false, 0.5, false, true, 0) << 5 << 30 << 1.0 << 0.5;
        QTest::newRow("boomerang with a rest: resting at the far end")
            << timingOf(false, 0.5, false, true, 0) << 12 << 30 << 1.0 << 1.0;
        QTest::newRow("rest and ease: half-way through the turn")
            << timingOf(false, 1.0, true, false, 0) << 10 << 30 << 1.0 << 0.5;
        QTest::newRow("rest and ease: a quarter through the turn")
            << timingOf(false, 1.0, true, false, 0) << 5 << 30 << 1.0 << eased(0.25);
    }
    void progressFormula()
    {
        QFETCH(MotionTiming, timing);
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(double, cycles);
        QFETCH(double, expected);
        const double progress = motionProgress(timing, index, count, cycles, 3.0);
        QVERIFY2(std::abs(progress - expected) < 1e-12,
                 qPrintable(QStringLiteral("%1, expected %2").arg(progress, 0, 'g', 17).arg(expected, 0, 'g', 17)));
    }

    // Every motion's angle at chosen frames against start + direction * progress * its angle.
    void anglesOfEveryMotion_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<MotionTiming>("timing");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("expected"); // degrees
        // 54 frames over 3 s, one turn (the swing one period of 40 degrees each way).
        const MotionTiming reverse = timingOf(true, 0, false, false, 0);
        const MotionTiming start90 = timingOf(false, 0, false, false, 90);
        const MotionTiming reverseFrom45 = timingOf(true, 0, false, false, 45);
        const MotionTiming hold = timingOf(false, 1.0, false, false, 0);
        const MotionTiming ease = timingOf(false, 0, true, false, 0);
        const MotionTiming boomerang = timingOf(false, 0, false, true, 0);
        for (const char* motion : {"spin", "yaw", "flip", "globe", "oscillate"}) {
            const bool swing = QLatin1String(motion) == QLatin1String("oscillate");
            // The name is a QByteArray the row call keeps alive to the end of its statement.
            const auto row = [motion](const char* what) {
                return QStringLiteral("%1: %2").arg(QLatin1String(motion), QLatin1String(what)).toUtf8();
            };
            QTest::newRow(row("reverse, frame 9").constData()) << motion << reverse << 9 << -60.0;
            QTest::newRow(row("start 90, frame 0").constData()) << motion << start90 << 0 << 90.0;
            QTest::newRow(row("start 90, frame 27").constData()) << motion << start90 << 27 << 270.0;
            QTest::newRow(row("reverse from 45, frame 27").constData()) << motion << reverseFrom45 << 27 << -135.0;
            QTest::newRow(row("ease, frame 9").constData()) << motion << ease << 9 << (swing ? 60.0 : 360.0 * eased(1.0 / 6.0));
            QTest::newRow(row("boomerang, frame 9").constData()) << motion << boomerang << 9 << 120.0;
            QTest::newRow(row("boomerang, frame 36").constData()) << motion << boomerang << 36 << 240.0;
            // A rest leaves the swing alone; the turns stop at 2 s.
            QTest::newRow(row("1 s rest, frame 18").constData()) << motion << hold << 18 << (swing ? 120.0 : 180.0);
            QTest::newRow(row("1 s rest, frame 45").constData()) << motion << hold << 45 << (swing ? 300.0 : 360.0);
        }
    }
    void anglesOfEveryMotion()
    {
        QFETCH(QString, motion);
        QFETCH(MotionTiming, timing);
        QFETCH(int, index);
        QFETCH(double, expected);
        const double radians = expected * kPi / 180.0;
        if (motion == QLatin1String("globe")) {
            double want = std::fmod(expected, 360.0);
            if (want < 0)
                want += 360.0;
            const double angle = loopAngle(timing, index, 54, 1.0, 360.0, 3.0);
            QVERIFY2(std::abs(angle - want) < 1e-9 || std::abs(angle - want) > 360 - 1e-9,
                     qPrintable(QString::number(angle)));
        } else if (motion == QLatin1String("oscillate")) {
            QVERIFY(std::abs(oscillationAngle(timing, index, 54, 40.0) - std::sin(radians) * 40.0) < 1e-9);
        } else if (motion == QLatin1String("spin")) {
            const CardFrameGeometry g = cardFrameGeometry(cardMotion(true, false, false, timing), index);
            QVERIFY2(std::abs(g.spinAngle - expected) < 1e-9, qPrintable(QString::number(g.spinAngle)));
            QCOMPARE(g.horizontalFactor, 1.0);
        } else {
            const bool yaw = motion == QLatin1String("yaw");
            const CardFrameGeometry g = cardFrameGeometry(cardMotion(false, yaw, !yaw, timing), index);
            const double factor = yaw ? g.horizontalFactor : g.verticalFactor;
            QVERIFY2(std::abs(factor - squashFactor(std::cos(radians))) < 1e-9, qPrintable(QString::number(factor)));
            QCOMPARE(yaw ? g.backByYaw : g.backByFlip, std::cos(radians) < 0.0);
            QCOMPARE(g.spinAngle, 0.0);
        }
    }

    // A coin started edge-on is at its thinnest in frame 0; a reversed yaw from there widens onto
    // the other side first.
    void startAngleAndDirectionShowOnTheCard()
    {
        const CardFrameGeometry edge = cardFrameGeometry(cardMotion(false, true, false, timingOf(false, 0, false, false, 90)), 0);
        QVERIFY(std::abs(edge.horizontalFactor - 0.08) < 1e-9);
        const CardMotion forward = cardMotion(false, true, false, timingOf(false, 0, false, false, 60));
        const CardMotion back = cardMotion(false, true, false, timingOf(true, 0, false, false, 60));
        // Forward goes to 90 (edge-on), back to 30 (wider).
        QVERIFY(cardFrameGeometry(forward, 4).horizontalFactor < cardFrameGeometry(forward, 0).horizontalFactor);
        QVERIFY(cardFrameGeometry(back, 4).horizontalFactor > cardFrameGeometry(back, 0).horizontalFactor);
    }

    // The defaults are the frames as they were, to the bit: the steady formulas, no repeats, an
    // even timeline.
    void defaultsUnchanged()
    {
        const MotionTiming none;
        for (const auto& flags : {std::array<bool, 3>{true, false, false}, {false, true, false},
                                  {false, false, true}, {true, true, true}}) {
            const CardMotion motion = makeCardMotion(54, 3, 120.0, 2.0, flags[0], flags[1], flags[2], 3);
            CardMotion timed = motion;
            timed.timing = none;
            timed.loopSeconds = 3.0;
            for (int i = 0; i < 54; ++i) {
                const double t = double(i) / double(54);
                const CardFrameGeometry g = cardFrameGeometry(timed, i);
                QCOMPARE(g.spinAngle, flags[0] ? t * motion.spinDegrees : 0.0);
                QCOMPARE(g.horizontalFactor, flags[1] ? squashFactor(std::cos(motion.yawRadians * t)) : 1.0);
                QCOMPARE(g.verticalFactor, flags[2] ? squashFactor(std::cos(motion.flipRadians * t)) : 1.0);
                QCOMPARE(g.scale, 1.0);
            }
        }
        for (int i = 0; i < 45; ++i) {
            QCOMPARE(oscillationAngle(none, i, 45, 180.0), oscillationAngle(i, 45, 180.0));
            QCOMPARE(oscillationAngle(none, i, 45, 180.0), std::sin(double(i) / double(45) * kTwoPi) * 180.0);
            QCOMPARE(loopAngle(none, i, 45, 3.0, 360.0, 3.0), std::fmod(i * (3.0 * 360.0 / 45), 360.0));
            QCOMPARE(loopAngle(none, i, 45, 4.0, 720.0, 3.0), std::fmod(i * (4.0 * 360.0 / 45), 720.0));
        }

        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(40, 24));
        for (const char* motion : {"spin", "yaw", "flip", "oscillate", "globe"}) {
            Animation animation;
            QString error;
            QVERIFY2(prepareRequestedAnimation(smallRequest(front, QLatin1String(motion), none, 15), {},
                                               &animation, &error),
                     qPrintable(error));
            QCOMPARE(animation.frameCount, 45);
            QVERIFY(animation.samePicture.isEmpty());
            QVERIFY(animation.timeline.isEven());
            QCOMPARE(animationDelays(animation, 100), gifFrameDelays(15, 45));
            const Animation written = mergeRepeatedFrames(animation);
            QCOMPARE(written.frameCount, 45);
        }
    }

    // The step across the loop's seam is no larger than the largest step inside the loop, with
    // every option and for every card motion.
    void seamHasNoJump_data()
    {
        QTest::addColumn<MotionTiming>("timing");
        QTest::newRow("ease") << timingOf(false, 0, true, false, 0);
        QTest::newRow("ease, reversed from 30") << timingOf(true, 0, true, false, 30);
        QTest::newRow("rest") << timingOf(false, 0.5, false, false, 0);
        QTest::newRow("rest and ease") << timingOf(false, 0.5, true, false, 0);
        QTest::newRow("boomerang") << timingOf(false, 0, false, true, 0);
        QTest::newRow("boomerang and ease") << timingOf(false, 0, true, true, 0);
    }
    void seamHasNoJump()
    {
        QFETCH(MotionTiming, timing);
        // Two spin turns over 3 s, 54 frames.
        CardMotion motion = makeCardMotion(54, 3, 240.0, 1.0, true, false, false, 1);
        motion.timing = timing;
        motion.loopSeconds = 3.0;
        double largest = 0.0;
        for (int i = 1; i < 54; ++i)
            largest = std::max(largest, std::abs(cardFrameGeometry(motion, i).spinAngle
                                                 - cardFrameGeometry(motion, i - 1).spinAngle));
        // The frame after the last is frame 0 again, the whole turns further on (or back home).
        const double last = cardFrameGeometry(motion, 53).spinAngle;
        const double first = cardFrameGeometry(motion, 0).spinAngle;
        const double ahead = timing.boomerang ? first : first + timing.direction() * motion.spinDegrees;
        const double seam = std::abs(ahead - last);
        QVERIFY2(seam <= largest + 1e-9, qPrintable(QStringLiteral("seam %1, largest %2").arg(seam).arg(largest)));
        QVERIFY(largest > 0.0);
    }

    // A boomerang's way back shows the way there's pictures, and neither turning point shows one
    // picture twice in a row; an odd loop is drawn as one picture fewer over the same length.
    void boomerangTurningPoints_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<int>("fps");
        for (const char* motion : {"spin", "yaw", "flip", "oscillate", "globe"})
            for (const int fps : {10, 15})
                QTest::newRow(qPrintable(QStringLiteral("%1 at %2 fps").arg(QLatin1String(motion)).arg(fps)))
                    << QString::fromLatin1(motion) << fps;
    }
    void boomerangTurningPoints()
    {
        QFETCH(QString, motion);
        QFETCH(int, fps);
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(40, 24));
        Animation animation;
        QString error;
        QVERIFY2(prepareRequestedAnimation(smallRequest(front, motion, timingOf(false, 0, false, true, 0), fps),
                                           {}, &animation, &error),
                 qPrintable(error));
        const int loop = fps * 3;
        const int count = animation.frameCount;
        QCOMPARE(count, loop % 2 == 0 ? loop : loop - 1);
        QCOMPARE(animation.samePicture.size(), count);
        const int half = count / 2;
        for (int i = 1; i < count; ++i) {
            const int same = animation.samePicture.at(i);
            if (i > half) {
                QCOMPARE(same, animation.samePicture.at(count - i));
            } else if (same != i) {
                // Only a pose equal to the one before (a yaw's squash is the same either side
                // of edge-on) is taken for it.
                QCOMPARE(same, animation.samePicture.at(i - 1));
                COMPARE_IMAGES(animation.frame(i), animation.frame(i - 1));
            }
        }
        // Drawn once: the way back's pictures are the way there's, pixel for pixel.
        for (const int i : {1, half - 1})
            COMPARE_IMAGES(animation.frame(count - i), animation.frame(i));
        // No picture twice in a row at either turning point, the seam included.
        for (const auto& [a, b] : {std::pair<int, int>{half - 1, half}, {half, half + 1},
                                   {count - 1, 0}, {0, 1}})
            QVERIFY2(!testutils::imageDifference(animation.frame(a), animation.frame(b)).isEmpty(),
                     qPrintable(QStringLiteral("frames %1 and %2").arg(a).arg(b)));
        // The loop keeps its length, in hundredths and in milliseconds, and no file frame repeats.
        const QList<int> centis = animationDelays(animation, 100);
        const QList<int> millis = animationDelays(animation, 1000);
        QCOMPARE(std::accumulate(centis.begin(), centis.end(), 0), 300);
        QCOMPARE(std::accumulate(millis.begin(), millis.end(), 0), 3000);
        const Animation file = mergeRepeatedFrames(animation);
        const QList<int> fileDelays = animationDelays(file, 100);
        QCOMPARE(std::accumulate(fileDelays.begin(), fileDelays.end(), 0), 300);
        QVERIFY(file.frameCount >= count - 2);
    }

    // After every turn of spin, yaw, flip and the globe the picture rests: the rest's frames are one
    // picture, written as one frame lasting the rest.
    void restIsOneLongFrame_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<double>("hold");
        QTest::addColumn<int>("written");
        QTest::addColumn<QList<int>>("restDelays"); // hundredths, of the written frames that rest
        // 30 frames over 3 s, one turn: a 1 s rest turns in frames 0 to 19 and rests from 20.
        for (const char* motion : {"spin", "yaw", "flip", "globe"})
            QTest::newRow(motion) << QString::fromLatin1(motion) << 1.0 << 21 << QList<int>{100};
        // The swing has no turns and never rests.
        QTest::newRow("oscillate") << QStringLiteral("oscillate") << 1.0 << 30 << QList<int>{};
    }
    void restIsOneLongFrame()
    {
        QFETCH(QString, motion);
        QFETCH(double, hold);
        QFETCH(int, written);
        QFETCH(QList<int>, restDelays);
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(40, 24));
        Animation animation;
        QString error;
        QVERIFY2(prepareRequestedAnimation(smallRequest(front, motion, timingOf(false, hold, false, false, 0)),
                                           {}, &animation, &error),
                 qPrintable(error));
        QCOMPARE(animation.frameCount, 30);
        const Animation file = mergeRepeatedFrames(animation);
        QCOMPARE(file.frameCount, written);
        const QList<int> delays = animationDelays(file, 100);
        QCOMPARE(std::accumulate(delays.begin(), delays.end(), 0), 300);
        QCOMPARE(delays.mid(written - restDelays.size()), restDelays);
        if (!restDelays.isEmpty()) {
            // The resting picture is the face-on one the turn ends at, frame 0's pose.
            COMPARE_IMAGES(file.frame(written - 1), animation.frame(25));
            QCOMPARE(animation.samePicture.at(29), 20);
        }
    }

    // A rest that leaves a turn no time is refused with the reason, not drawn as a still.
    void restLongerThanTurnRefused()
    {
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(40, 24));
        for (const char* motion : {"spin", "yaw", "globe"}) {
            GenerateRequest request = smallRequest(front, QLatin1String(motion), timingOf(false, 3.0, false, false, 0));
            Animation animation;
            QString error;
            QVERIFY(!prepareRequestedAnimation(request, {}, &animation, &error));
            QCOMPARE(error, QStringLiteral("A rest of 3.0 s leaves no time to turn: each turn has 3.00 s of the loop."));
        }
    }

    // Fitting the turn: at 45 degrees a square picture keeps its whole area (so no corner is cut);
    // without it the corners go.
    void fitTurnKeepsCorners()
    {
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::solidImage(64, 64, Qt::red));
        // 8 frames over 1 s: frame 1 stands at 45 degrees.
        GenerateRequest request = smallRequest(front, QStringLiteral("spin"), MotionTiming(), 8, 1);
        Animation cut;
        Animation fitted;
        QVERIFY(prepareRequestedAnimation(request, {}, &cut, nullptr));
        request.fitTurn = true;
        QVERIFY(prepareRequestedAnimation(request, {}, &fitted, nullptr));
        const double upright = coverage(fitted.frame(0));
        const double turned = coverage(fitted.frame(1));
        // Scaled to 1/sqrt(2): half the frame, upright or turned.
        QVERIFY2(std::abs(upright - 64 * 64 / 2.0) < 64, qPrintable(QString::number(upright)));
        QVERIFY2(std::abs(turned - upright) < 40, qPrintable(QStringLiteral("%1 against %2").arg(turned).arg(upright)));
        // The corners reach the middle of each edge, and nothing is drawn beyond the circle.
        const QImage frame = fitted.frame(1).convertToFormat(QImage::Format_ARGB32);
        for (const QPoint& corner : {QPoint(32, 1), QPoint(1, 32), QPoint(62, 32), QPoint(32, 62)})
            QVERIFY2(qAlpha(frame.pixel(corner)) > 0, qPrintable(QStringLiteral("%1,%2").arg(corner.x()).arg(corner.y())));
        QCOMPARE(qAlpha(frame.pixel(4, 4)), 0);
        // Without it the square fills the frame upright and loses its corners turned.
        QVERIFY(coverage(cut.frame(1)) < coverage(cut.frame(0)) * 0.9);
        // A photo's own diagonal: 1600 x 1000 fitted into 256 is 256 x 160.
        QVERIFY(std::abs(wholeTurnScale(QImage(1600, 1000, QImage::Format_RGB32), 256)
                         - 256.0 / std::hypot(256.0, 160.0)) < 1e-12);
        QCOMPARE(wholeTurnScale(QImage(), 256), 1.0);
        // Without a spin there is nothing to fit.
        GenerateRequest yaw = smallRequest(front, QStringLiteral("yaw"), MotionTiming(), 8, 1);
        Animation plain;
        Animation yawFitted;
        QVERIFY(prepareRequestedAnimation(yaw, {}, &plain, nullptr));
        yaw.fitTurn = true;
        QVERIFY(prepareRequestedAnimation(yaw, {}, &yawFitted, nullptr));
        COMPARE_IMAGES(yawFitted.frame(1), plain.frame(1));
    }

    // A background of the user's own colour fills every motion's frame as black and white do: the
    // card's margins and its back face, the swing's corners, the globe where the picture is clear.
    void customBackgroundInThePixels_data()
    {
        QTest::addColumn<QString>("motion");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("frame");
        QTest::addColumn<double>("shade");
        QTest::newRow("spin, a corner turned 45 degrees") << "spin" << QPoint(1, 1) << 1 << 1.0;
        QTest::newRow("yaw, the back face's margin") << "yaw" << QPoint(32, 2) << 4 << 1.0;
        QTest::newRow("flip, the squashed face's edge") << "flip" << QPoint(32, 1) << 2 << 1.0;
        QTest::newRow("oscillate, a corner") << "oscillate" << QPoint(1, 1) << 2 << 1.0;
        // The texture's clear top rows seen at the sphere's top, darkened by the shading.
        QTest::newRow("globe, the clear part of the texture") << "globe" << QPoint(32, 3) << 0 << -1.0;
    }
    void customBackgroundInThePixels()
    {
        QFETCH(QString, motion);
        QFETCH(QPoint, pixel);
        QFETCH(int, frame);
        QFETCH(double, shade);
        const QColor colour(0x33, 0x66, 0x99);
        testutils::Sandbox sandbox;
        // A wide picture with a transparent band over its top.
        QImage picture = testutils::solidImage(64, 40, Qt::yellow);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 64; ++x)
                picture.setPixel(x, y, qRgba(0, 0, 0, 0));
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), picture);
        GenerateRequest request = smallRequest(front, motion, MotionTiming(), 8, 1);
        request.background = colour;
        request.backPath = sandbox.saveImage(QStringLiteral("back.png"), testutils::solidImage(64, 20, Qt::green));
        Animation animation;
        QString error;
        QVERIFY2(prepareRequestedAnimation(request, {}, &animation, &error), qPrintable(error));
        const QRgb got = animation.frame(frame).convertToFormat(QImage::Format_ARGB32).pixel(pixel);
        QCOMPARE(qAlpha(got), 255);
        if (shade > 0) {
            QVERIFY2(testutils::sameColour(got, colour), qPrintable(QString::number(got, 16)));
        } else {
            // Shaded like the picture: each channel scaled by the same factor, 0.75 to 1.
            const double k = qBlue(got) / 153.0;
            QVERIFY2(k >= 0.74 && k <= 1.0, qPrintable(QString::number(got, 16)));
            QVERIFY(std::abs(qRed(got) - 0x33 * k) <= 1.5 && std::abs(qGreen(got) - 0x66 * k) <= 1.5);
        }
    }

    // Every encoder treats a colour of one's own as it treats black and white: an opaque frame of
    // that colour around the picture, within the palette's error.
    void customBackgroundInEveryEncoder_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("imageMagick");
        QTest::newRow("built-in GIF") << "gif" << false;
        QTest::newRow("ImageMagick GIF") << "gif" << true;
        QTest::newRow("WebP") << "webp" << false;
    }
    void customBackgroundInEveryEncoder()
    {
        QFETCH(QString, output);
        QFETCH(bool, imageMagick);
        testutils::Sandbox sandbox;
        testutils::ScopedCurrentDir cwd(sandbox.path());
        const QColor colour(0x33, 0x66, 0x99);
        GenerateRequest request = smallRequest(
            sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(40, 24)),
            QStringLiteral("spin"), MotionTiming(), 4, 1);
        request.background = colour;
        request.outputPath = sandbox.filePath(QStringLiteral("out.") + output);
        request.output.format = output == QLatin1String("gif") ? OutputFormat::Gif : OutputFormat::WebP;
        request.output.encoder = imageMagick ? GifEncoder::ImageMagick : GifEncoder::BuiltIn;
        QString error;
        QVERIFY2(generateRequestedGif(request, {}, &error), qPrintable(error));
        QImageReader reader(request.outputPath);
        QCOMPARE(reader.imageCount(), 4);
        for (int i = 0; i < 4; ++i) {
            const QImage frame = reader.read().convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
            for (const QPoint& p : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)})
                QVERIFY2(testutils::sameColour(frame.pixel(p), colour, 6),
                         qPrintable(QStringLiteral("frame %1 (%2, %3): #%4").arg(i).arg(p.x()).arg(p.y())
                                        .arg(frame.pixel(p), 8, 16, QLatin1Char('0'))));
        }
    }
};

ROTOLOOP_TEST_MAIN(TestMotionTiming)
#include "tst_motiontiming.moc"
