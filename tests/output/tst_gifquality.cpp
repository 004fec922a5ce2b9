// How far the GIF encoder may move a pixel's colour: by the palette's spacing (the transparent
// entry left out, which sits at black beside any dark colour), more for a sparse reduced palette
// than for a dense or exact one, and never at the top of the scale.

#include <QTest>

#include "output/gif/gifquality.h"

#include <array>
#include <cmath>
#include <vector>

namespace {

using Palette = std::vector<std::array<uchar, 3>>;

// Greys `step` apart from 0 up, then the transparent entry (black, as the encoder writes it).
Palette greys(int step, int count)
{
    Palette palette;
    for (int i = 0; i < count; ++i)
        palette.push_back({uchar(i * step), uchar(i * step), uchar(i * step)});
    palette.push_back({0, 0, 0});
    return palette;
}

} // namespace

class TestGifQuality : public QObject
{
    Q_OBJECT

private slots:
    void spacing_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("expected");
        QTest::newRow("adjacent greys") << 1 << 200 << std::sqrt(3.0);
        QTest::newRow("greys 5 apart") << 5 << 50 << 5 * std::sqrt(3.0);
        QTest::newRow("one colour") << 7 << 1 << 0.0;
    }
    void spacing()
    {
        QFETCH(int, step);
        QFETCH(int, count);
        QFETCH(double, expected);
        const Palette palette = greys(step, count);
        QCOMPARE(gifPaletteSpacing(palette, int(palette.size()) - 1), expected);
    }

    void spacingIsTheMedian()
    {
        // Most colours far apart and a tight pair: the pair does not make the palette dense.
        Palette palette{{0, 0, 0}, {1, 0, 0}, {60, 0, 0}, {120, 0, 0}, {180, 0, 0}, {240, 0, 0}};
        QCOMPARE(gifPaletteSpacing(palette, -1), 60.0);
    }

    void tolerance_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<double>("spacing");
        QTest::addColumn<int>("expected");
        QTest::newRow("exact colours keep the base") << 80 << true << 0.0 << 6;
        QTest::newRow("dense palette keeps the base") << 80 << false << 2.0 << 6;
        QTest::newRow("spacing between") << 80 << false << 7.0 << 7;
        QTest::newRow("sparse palette") << 80 << false << 9.3 << 8;
        QTest::newRow("sparse palette at 90") << 90 << false << 9.3 << 4;
        QTest::newRow("sparse palette at 60") << 60 << false << 30.0 << 10;
        QTest::newRow("nothing moves at 100") << 100 << false << 9.3 << 0;
        QTest::newRow("also where colours merge") << 30 << false << 20.0 << 14;
    }
    void tolerance()
    {
        QFETCH(int, quality);
        QFETCH(bool, exact);
        QFETCH(double, spacing);
        QFETCH(int, expected);
        QCOMPARE(gifTolerance(gifReductionFor(quality), exact, spacing), expected);
    }
};

QTEST_GUILESS_MAIN(TestGifQuality)
#include "tst_gifquality.moc"
