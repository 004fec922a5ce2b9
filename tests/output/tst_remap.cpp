// The GIF encoder's remap onto a fixed palette: the grid's nearest colour is the nearest of all,
// flat areas of a palette colour stay that colour, the transparent entry takes the transparent
// pixels, dithering spreads the error so that a region's mean colour survives, and without
// dithering every pixel is simply its nearest colour.

#include <QRandomGenerator>
#include <QTest>

#include "output/gif/remap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using Palette = std::vector<std::array<quint8, 4>>;

Palette randomPalette(quint32 seed, int opaque, bool transparent)
{
    QRandomGenerator random(seed);
    Palette palette;
    for (int i = 0; i < opaque; ++i)
        palette.push_back({quint8(random.bounded(256)), quint8(random.bounded(256)),
                           quint8(random.bounded(256)), 255});
    if (transparent)
        palette.push_back({0, 0, 0, 0});
    return palette;
}

// The distance the remapper uses, for every entry in turn: the brute-force answer.
float distance(const PaletteRemapper::Colour& x, const PaletteRemapper::Colour& y)
{
    const float alphas = y.a - x.a;
    const auto channel = [alphas](float p, float q) {
        const float black = p - q;
        const float white = black + alphas;
        return std::max(black * black, white * white);
    };
    return channel(x.r, y.r) + channel(x.g, y.g) + channel(x.b, y.b);
}

} // namespace

class TestRemap : public QObject
{
    Q_OBJECT

private slots:
    // Random colours in and a little beyond the cube (where dithering takes them), opaque and
    // transparent: the grid's answer is as near as the nearest of all entries.
    void nearestIsTheNearestOfAll_data()
    {
        QTest::addColumn<int>("colours");
        QTest::addColumn<bool>("transparent");
        QTest::newRow("255 and transparent") << 255 << true;
        QTest::newRow("16 and transparent") << 16 << true;
        QTest::newRow("2, no transparent") << 2 << false;
        QTest::newRow("1 and transparent") << 1 << true;
    }
    void nearestIsTheNearestOfAll()
    {
        QFETCH(int, colours);
        QFETCH(bool, transparent);
        const Palette palette = randomPalette(7, colours, transparent);
        const PaletteRemapper remapper(palette, 1.0f);
        std::vector<PaletteRemapper::Colour> working;
        for (const auto& entry : palette)
            working.push_back(remapper.toWorking(entry.data()));
        QRandomGenerator random(11);
        for (int i = 0; i < 20000; ++i) {
            const float a = i % 5 == 0 ? 0.0f : (i % 7 == 0 ? float(random.generateDouble()) : 1.0f);
            PaletteRemapper::Colour colour{a, float(random.generateDouble() * 1.3 - 0.15),
                                           float(random.generateDouble() * 1.3 - 0.15),
                                           float(random.generateDouble() * 1.3 - 0.15)};
            float found = 0.0f;
            const int index = remapper.nearest(colour, &found);
            float best = std::numeric_limits<float>::max();
            for (const auto& entry : working)
                best = std::min(best, distance(colour, entry));
            QVERIFY(index >= 0 && index < int(palette.size()));
            QCOMPARE(distance(colour, working[size_t(index)]), best);
            QCOMPARE(found, best);
        }
    }

    // A frame of palette colours in flat blocks, with transparent pixels: every pixel keeps its
    // own entry at every dithering level (there is no error to spread).
    void flatPaletteColoursStay_data()
    {
        QTest::addColumn<float>("dithering");
        QTest::newRow("none") << 0.0f;
        QTest::newRow("half") << 0.5f;
        QTest::newRow("full") << 1.0f;
    }
    void flatPaletteColoursStay()
    {
        QFETCH(float, dithering);
        const Palette palette = randomPalette(3, 40, true);
        const int transparent = int(palette.size()) - 1;
        const PaletteRemapper remapper(palette, dithering);
        const int size = 48;
        std::vector<quint8> rgba(size_t(size) * size * 4);
        std::vector<int> expected(size_t(size) * size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const int block = (y / 8) * 6 + x / 8;
                const int entry = block % 7 == 3 ? transparent : block % 40;
                const size_t i = size_t(y) * size + x;
                expected[i] = entry;
                for (int c = 0; c < 4; ++c)
                    rgba[4 * i + size_t(c)] = palette[size_t(entry)][size_t(c)];
            }
        std::vector<quint8> indices(expected.size(), 0xEE);
        QVERIFY(remapper.remap(rgba.data(), size * 4, size, size, indices.data()));
        for (size_t i = 0; i < indices.size(); ++i)
            QCOMPARE(int(indices[i]), expected[i]);
    }

    // Between five greys, a flat grey that lies between two of them comes out as a mix of the two
    // whose mean light is the grey's own when dithered, and as the one nearest grey when not.
    void ditheringKeepsTheMeanColour_data()
    {
        QTest::addColumn<int>("grey");
        QTest::newRow("dark") << 40;
        QTest::newRow("middle") << 100;
        QTest::newRow("light") << 215;
    }
    void ditheringKeepsTheMeanColour()
    {
        QFETCH(int, grey);
        Palette palette;
        for (const int level : {0, 64, 128, 192, 255})
            palette.push_back({quint8(level), quint8(level), quint8(level), 255});
        const int size = 64;
        std::vector<quint8> rgba(size_t(size) * size * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = rgba[i + 1] = rgba[i + 2] = quint8(grey);
            rgba[i + 3] = 255;
        }
        // The mix is made in the working space: the light of a colour is its value there.
        const PaletteRemapper probe(palette, 1.0f);
        const quint8 colour[4] = {quint8(grey), quint8(grey), quint8(grey), 255};
        const double light = probe.toWorking(colour).r;
        const auto meanLight = [&](float dithering, int* distinct, bool spareEdges = true) {
            std::vector<quint8> indices(size_t(size) * size);
            if (!PaletteRemapper(palette, dithering, spareEdges).remap(rgba.data(), size * 4, size, size, indices.data()))
                return -1.0;
            double sum = 0;
            std::vector<bool> seen(palette.size());
            for (quint8 index : indices) {
                sum += probe.toWorking(palette[index].data()).r;
                seen[index] = true;
            }
            *distinct = int(std::count(seen.begin(), seen.end(), true));
            return sum / double(indices.size());
        };
        int distinct = 0;
        const double dithered = meanLight(1.0f, &distinct);
        QVERIFY2(std::abs(dithered - light) < 0.02,
                 qPrintable(QStringLiteral("mean light %1, grey's %2").arg(dithered).arg(light)));
        QCOMPARE(distinct, 2);
        // Without the edge maps (the faster remap) the flat grey is dithered the same way.
        const double unmapped = meanLight(1.0f, &distinct, false);
        QVERIFY2(std::abs(unmapped - light) < 0.02,
                 qPrintable(QStringLiteral("mean light %1, grey's %2").arg(unmapped).arg(light)));
        QCOMPARE(distinct, 2);
        float nearestDistance = 0.0f;
        const int nearestEntry = probe.nearest(probe.toWorking(colour), &nearestDistance);
        const double plain = meanLight(0.0f, &distinct);
        QCOMPARE(distinct, 1);
        QCOMPARE(plain, double(probe.toWorking(palette[size_t(nearestEntry)].data()).r));
    }
};

QTEST_GUILESS_MAIN(TestRemap)
#include "tst_remap.moc"
