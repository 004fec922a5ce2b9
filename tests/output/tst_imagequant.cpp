// Colour reduction under memory pressure: the census of a few-colour picture keeps exactly its
// colours without allocating, and libimagequant's allocations that the system refuses are seen
// by the thread that made the call, so its result is never used as if it were whole.

#include <QRandomGenerator>
#include <QTest>

#include "output/gif/gifquality.h"
#include "output/imagequant.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

// `count` opaque pixels of distinct colours drawn from `seed`, each colour repeated `repeat`
// times, with transparent pixels between them; the colours, sorted, in `colours`.
std::vector<uchar> pixelsOf(int count, int repeat, quint32 seed, std::vector<quint32>* colours)
{
    QRandomGenerator random(seed);
    std::set<quint32> distinct;
    while (int(distinct.size()) < count)
        distinct.insert(random.generate() & 0xffffff);
    std::vector<uchar> rgba;
    for (const quint32 c : distinct)
        for (int k = 0; k < repeat; ++k) {
            rgba.insert(rgba.end(), {uchar(c >> 16), uchar(c >> 8), uchar(c), 255});
            rgba.insert(rgba.end(), {uchar(random.bounded(256)), 0, 0, 0});
        }
    *colours = std::vector<quint32>(distinct.begin(), distinct.end());
    return rgba;
}

} // namespace

class TestImageQuant : public QObject
{
    Q_OBJECT

private slots:
    void census_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("split"); // counted by two censuses, then merged
        QTest::newRow("one colour") << 1 << 255 << false;
        QTest::newRow("a full palette") << 255 << 255 << false;
        QTest::newRow("one colour over") << 256 << 255 << false;
        QTest::newRow("far over") << 5000 << 255 << false;
        QTest::newRow("a full palette, merged") << 255 << 255 << true;
        QTest::newRow("over, merged") << 300 << 255 << true;
        // More than the table holds half of: it keeps only what it may.
        QTest::newRow("a limit past the table") << 600 << 100000 << false;
    }
    void census()
    {
        QFETCH(int, count);
        QFETCH(int, limit);
        QFETCH(bool, split);
        std::vector<quint32> colours;
        const std::vector<uchar> rgba = pixelsOf(count, 3, quint32(count), &colours);
        const qsizetype pixels = qsizetype(rgba.size() / 4);
        ColourCensus census(limit);
        if (split) {
            ColourCensus other(limit);
            census.add(rgba.data(), pixels / 2);
            other.add(rgba.data() + pixels / 2 * 4, pixels - pixels / 2);
            census.merge(other);
        } else {
            census.add(rgba.data(), pixels);
        }
        const bool over = count > std::min(limit, 512);
        QCOMPARE(census.overLimit(), over);
        if (!over)
            QVERIFY(census.colours() == colours);
    }

    // A refused allocation counts on the thread that asked, for as long as it watches; a
    // granted one does not.
    void refusalsAreSeen()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer ends the process at an allocation it cannot make");
#endif
        const LiqRefusals before;
        void* granted = liqAllocate(64);
        QVERIFY(granted);
        std::free(granted);
        QVERIFY(!before.any());
        QVERIFY(!liqAllocate(std::numeric_limits<size_t>::max() / 2));
        QVERIFY(before.any());
        QVERIFY(!LiqRefusals().any());
        bool elsewhere = true;
        std::thread([&elsewhere] { elsewhere = LiqRefusals().any(); }).join();
        QVERIFY(!elsewhere);
    }

    // Handles from createLiqAttr() quantize as libimagequant's own do, without a refusal.
    void quantizesWithOurAllocator()
    {
        std::vector<quint32> colours;
        const std::vector<uchar> rgba = pixelsOf(64, 16, 7, &colours);
        const int width = 64;
        const int height = int(rgba.size() / 4 / width);
        const LiqRefusals refusals;
        const OmpThreads single(1);
        LiqAttr attr(createLiqAttr(qint64(width) * height));
        QVERIFY(attr);
        LiqImage image(liq_image_create_rgba(attr.get(), rgba.data(), width, height, 0));
        QVERIFY(image);
        liq_result* raw = nullptr;
        QCOMPARE(liq_image_quantize(image.get(), attr.get(), &raw), LIQ_OK);
        LiqResult result(raw);
        QVERIFY(liq_get_palette(result.get())->count > 1);
        QVERIFY(!refusals.any());
    }
};

QTEST_GUILESS_MAIN(TestImageQuant)
#include "tst_imagequant.moc"
