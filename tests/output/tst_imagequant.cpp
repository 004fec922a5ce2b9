// Colour reduction under memory pressure: the census of a few-colour picture keeps exactly its
// colours without allocating, and libimagequant's allocations that the system refuses are seen
// by the thread that made the call, so its result is never used as if it were whole. The colour
// bins a photograph's palette is chosen from stand for the mean of their pixels, whichever
// threads counted them.

#include <QRandomGenerator>
#include <QTest>

#include "output/gif/colourbins.h"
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

QString entryText(const liq_histogram_entry& e)
{
    return QStringLiteral("%1,%2,%3,%4 x%5").arg(e.color.r).arg(e.color.g).arg(e.color.b).arg(e.color.a).arg(e.count);
}

QStringList entryTexts(const std::vector<liq_histogram_entry>& entries)
{
    QStringList texts;
    for (const liq_histogram_entry& e : entries)
        texts << entryText(e);
    return texts;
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

    // Each bin's entry is the rounded mean of its pixels, so a colour alone in its bin keeps its
    // every bit; the transparent pixels come last as one entry.
    void binsAreMeansOfTheirPixels_data()
    {
        QTest::addColumn<QList<quint32>>("pixels"); // 0xAARRGGBB, alpha 0 or 255
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("filled");
        QTest::newRow("one colour") << QList<quint32>{0xff123456, 0xff123456, 0xff123456}
                                    << QStringList{"18,52,86,255 x3"} << 1;
        // Red 64..67 share a bin: their mean 65.5 rounds up.
        QTest::newRow("a bin's mean") << QList<quint32>{0xff400000, 0xff410000, 0xff420000, 0xff430000}
                                      << QStringList{"66,0,0,255 x4"} << 1;
        QTest::newRow("mean rounded down") << QList<quint32>{0xff0000fc, 0xff0000fc, 0xff0000fd}
                                           << QStringList{"0,0,252,255 x3"} << 1;
        QTest::newRow("bins in order, transparent last")
            << QList<quint32>{0x00000000, 0xffffffff, 0x00000000, 0xff400001, 0xffffffff}
            << QStringList{"64,0,1,255 x1", "255,255,255,255 x2", "0,0,0,0 x2"} << 2;
        // Neighbours across a bin's edge stay apart.
        QTest::newRow("either side of an edge") << QList<quint32>{0xff030303, 0xff040404}
                                                << QStringList{"3,3,3,255 x1", "4,4,4,255 x1"} << 2;
    }
    void binsAreMeansOfTheirPixels()
    {
        QFETCH(QList<quint32>, pixels);
        QFETCH(QStringList, entries);
        QFETCH(int, filled);
        std::vector<uchar> rgba;
        for (const quint32 p : pixels)
            rgba.insert(rgba.end(), {uchar(p >> 16), uchar(p >> 8), uchar(p), uchar(p >> 24)});
        ColourBins bins;
        QVERIFY(bins.allocate());
        QCOMPARE(bins.add(rgba.data(), qsizetype(pixels.size())), filled);
        QCOMPARE(entryTexts(bins.entries()), entries);
    }

    // Counted by four threads at once, in pieces, the bins come out as counted in one go; each
    // call tells the bins its own pixels fill.
    void binsDoNotDependOnTheThreads()
    {
        QRandomGenerator random(23);
        const int pixels = 40000;
        std::vector<uchar> rgba;
        for (int i = 0; i < pixels; ++i) {
            const bool transparent = random.bounded(10) == 0;
            // Runs of one colour and lone ones, as flat areas and noise give them.
            const quint32 c = i % 3 ? random.generate() : (i / 100) * 0x010305;
            rgba.insert(rgba.end(), {uchar(transparent ? 0 : c >> 16), uchar(transparent ? 0 : c >> 8),
                                     uchar(transparent ? 0 : c), uchar(transparent ? 0 : 255)});
        }
        ColourBins whole;
        QVERIFY(whole.allocate());
        whole.add(rgba.data(), pixels);
        ColourBins parts;
        QVERIFY(parts.allocate());
        std::vector<std::thread> threads;
        std::vector<int> filled(8, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = t; k < 8; k += 4)
                    filled[size_t(k)] = parts.add(rgba.data() + size_t(k) * pixels / 8 * 4, pixels / 8);
            });
        for (std::thread& thread : threads)
            thread.join();
        const QStringList expected = entryTexts(whole.entries());
        QVERIFY(expected.size() > 10000);
        QCOMPARE(entryTexts(parts.entries()), expected);
        for (int k = 0; k < 8; ++k) {
            ColourBins alone;
            QVERIFY(alone.allocate());
            QCOMPARE(filled[size_t(k)], alone.add(rgba.data() + size_t(k) * pixels / 8 * 4, pixels / 8));
            const std::vector<liq_histogram_entry> own = alone.entries();
            const qsizetype opaque = std::count_if(own.begin(), own.end(),
                                                   [](const liq_histogram_entry& e) { return e.color.a == 255; });
            QCOMPARE(qsizetype(filled[size_t(k)]), opaque);
        }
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
