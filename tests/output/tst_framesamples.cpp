// The frames a palette or a size estimate is chosen from: distinct, in order, as many as asked,
// and spread over the phases of any periodic motion rather than landing on a few of them.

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
