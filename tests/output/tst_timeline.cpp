// The loop's timeline: each frame's delay, frames spread over a loop longer than their count, and
// runs of frames that show one picture written as one frame lasting the run.

#include <QImage>
#include <QtTest>

#include "output/animation.h"
#include "output/timeline.h"
#include "fixtures.h"

#include <atomic>
#include <numeric>

namespace {

int sum(const QList<int>& values)
{
    return std::accumulate(values.begin(), values.end(), 0);
}

} // namespace

class TestTimeline : public QObject
{
    Q_OBJECT

private slots:
    // Spread over their own count the frames keep the even timeline to the unit.
    void spreadOverItsOwnLengthIsEven_data()
    {
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("frames");
        QTest::newRow("18 fps, 3 s") << 18 << 54;
        QTest::newRow("15 fps, 3 s") << 15 << 45;
        QTest::newRow("50 fps, 25 s") << 50 << 1250;
        QTest::newRow("60 fps, as a WebP keeps it") << 60 << 120;
        QTest::newRow("7 fps, 1 s") << 7 << 7;
    }
    void spreadOverItsOwnLengthIsEven()
    {
        QFETCH(int, fps);
        QFETCH(int, frames);
        const LoopTimeline timeline = spreadTimeline(fps, frames, frames);
        QCOMPARE(timelineDelays(timeline, fps, frames, 1000), frameDelaysMs(fps, frames));
        const LoopTimeline even = explicitTimeline(LoopTimeline(), fps, frames);
        QCOMPARE(timelineDelays(even, fps, frames, 1000), frameDelaysMs(fps, frames));
        // Hundredths are a GIF's, whose rate is at most 50.
        if (fps > kMaxGifFrameRate)
            return;
        QCOMPARE(timelineDelays(timeline, fps, frames, 100), gifFrameDelays(fps, frames));
        QCOMPARE(timelineDelays(even, fps, frames, 100), gifFrameDelays(fps, frames));
    }

    // 44 pictures over a loop of 45 frames at 15 fps: each a little longer, the loop 3 s.
    void spreadOverALongerLoop()
    {
        const LoopTimeline timeline = spreadTimeline(15, 44, 45);
        const QList<int> centis = timelineDelays(timeline, 15, 44, 100);
        const QList<int> millis = timelineDelays(timeline, 15, 44, 1000);
        QCOMPARE(centis.size(), 44);
        QCOMPARE(sum(centis), 300);
        QCOMPARE(sum(millis), 3000);
        for (const int d : centis)
            QVERIFY2(d == 6 || d == 7, qPrintable(QString::number(d)));
        for (const int d : millis)
            QVERIFY2(d == 68 || d == 69, qPrintable(QString::number(d)));
    }

    // Neighbouring frames with one picture become one frame whose delay is the run's; a picture
    // repeated further on stays a frame of its own that says whose picture it shows.
    void runsOfOnePictureMerge()
    {
        std::atomic<int> drawn{0};
        Animation animation;
        animation.frameSize = 8;
        animation.frameCount = 8;
        animation.fps = 10;
        animation.samePicture = {0, 1, 1, 1, 4, 5, 5, 1};
        animation.frame = [&drawn](int index) {
            ++drawn;
            return testutils::solidImage(8, 8, QColor::fromHsv(index * 40, 255, 255));
        };
        const Animation merged = mergeRepeatedFrames(animation);
        QCOMPARE(merged.frameCount, 5);
        QCOMPARE(animationDelays(merged, 100), (QList<int>{10, 30, 10, 20, 10}));
        QCOMPARE(animationDelays(merged, 1000), (QList<int>{100, 300, 100, 200, 100}));
        QCOMPARE(merged.samePicture, (QList<int>{0, 1, 2, 3, 1}));
        // Each written frame is drawn as its run's picture.
        COMPARE_IMAGES(merged.frame(1), animation.frame(1));
        COMPARE_IMAGES(merged.frame(3), animation.frame(5));
        COMPARE_IMAGES(merged.frame(4), animation.frame(1));

        // Without repeats, or with a list that does not fit, the animation stays as it is.
        animation.samePicture = {0, 1, 2, 3, 4, 5, 6, 1};
        QCOMPARE(mergeRepeatedFrames(animation).frameCount, 8);
        animation.samePicture = {0, 0};
        QCOMPARE(mergeRepeatedFrames(animation).frameCount, 8);
        QCOMPARE(animationDelays(mergeRepeatedFrames(animation), 100), gifFrameDelays(10, 8));
    }

    // A run on an uneven timeline adds up the uneven delays.
    void runsOnASpreadTimeline()
    {
        Animation animation;
        animation.frameSize = 8;
        animation.frameCount = 44;
        animation.fps = 15;
        animation.timeline = spreadTimeline(15, 44, 45);
        for (int i = 0; i < 44; ++i)
            animation.samePicture.append(i >= 30 ? 30 : i);
        animation.frame = [](int) { return testutils::solidImage(8, 8, Qt::red); };
        const QList<int> whole = animationDelays(animation, 1000);
        const Animation merged = mergeRepeatedFrames(animation);
        QCOMPARE(merged.frameCount, 31);
        const QList<int> delays = animationDelays(merged, 1000);
        QCOMPARE(delays.mid(0, 30), whole.mid(0, 30));
        QCOMPARE(delays.last(), sum(whole.mid(30)));
        QCOMPARE(sum(delays), 3000);
    }
};

ROTOLOOP_TEST_MAIN(TestTimeline)
#include "tst_timeline.moc"
