// The frames a palette or a size estimate is chosen from: distinct, in order, as many as asked,
// and spread over the phases of any periodic motion rather than landing on a few of them.

#include <QImage>
#include <QSet>
#include <QTest>

#include "output/framesamples.h"
#include "fixtures.h"

class TestFrameSamples : public QObject
{
    Q_OBJECT

private slots:
    void distinctAndInOrder_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("count");
        QTest::newRow("fewer frames than samples") << 5 << 12;
        QTest::newRow("as many") << 12 << 12;
        QTest::newRow("default loop") << 54 << 12;
        QTest::newRow("long loop") << 1250 << 48;
        QTest::newRow("one frame") << 1 << 12;
        QTest::newRow("none asked") << 30 << 0;
    }
    void distinctAndInOrder()
    {
        QFETCH(int, frames);
        QFETCH(int, count);
        const QList<int> indices = sampleFrameIndices(frames, count);
        QCOMPARE(int(indices.size()), std::min(frames, count));
        for (qsizetype k = 0; k < indices.size(); ++k) {
            QVERIFY(indices.at(k) >= 0 && indices.at(k) < frames);
            if (k > 0)
                QVERIFY(indices.at(k) > indices.at(k - 1));
        }
    }

    // A loop of 3 flips in 54 frames repeats every 18 frames, and a flip looks alike every half
    // turn (face-on, edge-on): twelve evenly spaced samples (every 4.5 frames) see 2 pictures
    // only. The samples must see most of the phases whatever the period.
    void samplesSeeEveryPhase_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("period");
        for (const int period : {2, 3, 4, 6, 9, 12, 13, 18, 27})
            QTest::newRow(qPrintable(QStringLiteral("54 frames, period %1").arg(period))) << 54 << period;
        for (const int period : {12, 13, 20, 30, 45})
            QTest::newRow(qPrintable(QStringLiteral("180 frames, period %1").arg(period))) << 180 << period;
    }
    void samplesSeeEveryPhase()
    {
        QFETCH(int, frames);
        QFETCH(int, period);
        const int count = sampleFrameCount(frames, 12);
        QSet<int> phases;
        for (const int index : sampleFrameIndices(frames, count))
            phases.insert(index % period);
        // At least half of as many phases as there are, or as samples.
        const int possible = std::min(period, count);
        QVERIFY2(phases.size() * 2 >= possible,
                 qPrintable(QStringLiteral("%1 of %2 phases").arg(phases.size()).arg(possible)));
    }

    // A loop whose pictures repeat after p frames is found to, with the fewest such frames; one
    // that only comes close, or repeats at a count that does not divide the loop, is not.
    void repeatPeriodOfLoop_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("repeat");   // the pictures' own repeat, 0 for none
        QTest::addColumn<int>("longest");  // the longest period looked for
        QTest::addColumn<int>("expected");
        QTest::newRow("3 turns in 54 frames") << 54 << 18 << 48 << 18;
        QTest::newRow("6 turns in 54 frames") << 54 << 9 << 48 << 9;
        QTest::newRow("every frame alike") << 30 << 1 << 48 << 1;
        QTest::newRow("one turn: no repeat") << 54 << 0 << 48 << 0;
        QTest::newRow("repeat longer than looked for") << 120 << 60 << 48 << 0;
        QTest::newRow("repeat that does not divide the loop") << 50 << 7 << 48 << 0;
        QTest::newRow("three frames alike") << 3 << 1 << 48 << 1;
        QTest::newRow("two frames: none after frame 1 to compare") << 2 << 1 << 48 << 0;
    }
    void repeatPeriodOfLoop()
    {
        QFETCH(int, frames);
        QFETCH(int, repeat);
        QFETCH(int, longest);
        QFETCH(int, expected);
        // Each picture a grey of its phase, a few steps from the next.
        const auto frame = [repeat](int index) {
            const int phase = repeat > 0 ? index % repeat : index;
            QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(phase * 4, phase * 4, phase * 4));
            return image;
        };
        QCOMPARE(repeatPeriod(frames, longest, frame, 2), expected);
    }

    void nearlyRepeatingLoop()
    {
        // The same pictures every 9 frames but for one pixel in one frame: not a repeat of 9,
        // nor of any multiple of it the frame lies in.
        const auto frame = [](int index) {
            QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(index % 9 * 10, 0, 0));
            if (index == 1 + 9 + 9 / 3)
                image.setPixel(3, 3, qRgb(255, 255, 255));
            return image;
        };
        QCOMPARE(repeatPeriod(54, 48, frame, 2), 27);
        // A rounding step off is still the same picture.
        const auto rounded = [](int index) {
            QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(index % 9 * 10, 0, 0));
            if (index == 1 + 9 + 9 / 3)
                image.setPixel(3, 3, qRgb(index % 9 * 10 + 1, 0, 0));
            return image;
        };
        QCOMPARE(repeatPeriod(54, 48, rounded, 2), 9);
    }

    void framesOfAPhase_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("expected");
        QTest::newRow("phase 2 of 18 from frame 2 in 54") << 2 << 18 << 2 << 54 << 3;
        QTest::newRow("phase 0 of 18 from frame 2 in 54") << 18 << 18 << 2 << 54 << 2;
        QTest::newRow("phase 1 of 18 from frame 2 in 54") << 19 << 18 << 2 << 54 << 2;
        QTest::newRow("phase 1 from frame 1") << 1 << 18 << 1 << 54 << 3;
        QTest::newRow("every frame alike") << 5 << 1 << 2 << 30 << 28;
        QTest::newRow("nothing after first") << 3 << 4 << 10 << 10 << 0;
    }
    void framesOfAPhase()
    {
        QFETCH(int, index);
        QFETCH(int, period);
        QFETCH(int, first);
        QFETCH(int, frames);
        QFETCH(int, expected);
        QCOMPARE(framesInPhase(index, period, first, frames), expected);
    }

    void moreSamplesInLongLoops()
    {
        QCOMPARE(sampleFrameCount(54, 12), 12);
        QCOMPARE(sampleFrameCount(8, 12), 8);
        QCOMPARE(sampleFrameCount(180, 12), 22);
        QCOMPARE(sampleFrameCount(1250, 12), 48);
    }
};

ROTOLOOP_TEST_MAIN(TestFrameSamples)
#include "tst_framesamples.moc"
