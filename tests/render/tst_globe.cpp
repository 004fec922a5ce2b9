#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QStandardPaths>
#include <QtTest>

#include "render/globe.h"
#include "fixtures.h"

namespace {

constexpr int kSize = 64;
constexpr int kCentre = kSize / 2;

bool sameColour(QRgb actual, const QColor& expected, int tolerance = 0)
{
    return qAbs(qRed(actual) - expected.red()) <= tolerance
           && qAbs(qGreen(actual) - expected.green()) <= tolerance
           && qAbs(qBlue(actual) - expected.blue()) <= tolerance
           && qAbs(qAlpha(actual) - expected.alpha()) <= tolerance;
}

QString describe(QRgb colour)
{
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(qRed(colour)).arg(qGreen(colour)).arg(qBlue(colour)).arg(qAlpha(colour));
}

// The straight colour of a frame pixel.
QRgb framePixel(const QImage& frame, int x, int y)
{
    return frame.convertToFormat(QImage::Format_ARGB32).pixel(x, y);
}

// 5 x 2 texels: red 10, 50, 90, 130, 170 by column, green 100 in the top row and 201 in the
// bottom one, blue 50. The middle height (v = 0.5) blends the rows to green 150.5.
QImage columnTexture()
{
    QImage texture(5, 2, QImage::Format_ARGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x)
            texture.setPixel(x, y, qRgba(40 * x + 10, y == 0 ? 100 : 201, 50, 255));
    return texture;
}

// 64 x 32 regions that tell apart where a view lands: yellow top rows (north pole), blue bottom
// rows (south pole), red left and right edges (the meridian opposite the centre), a green centre
// and grey elsewhere.
QImage regionTexture()
{
    QImage texture(64, 32, QImage::Format_ARGB32);
    texture.fill(Qt::gray);
    QPainter p(&texture);
    p.fillRect(0, 4, 4, 24, Qt::red);
    p.fillRect(60, 4, 4, 24, Qt::red);
    p.fillRect(24, 4, 16, 24, Qt::green);
    p.fillRect(0, 0, 64, 4, Qt::yellow);
    p.fillRect(0, 28, 64, 4, Qt::blue);
    return texture;
}

// Quadrants (red, green / blue, yellow) in the middle half of the width, grey outer quarters:
// with a back picture only the middle half of each picture is ever on the sphere.
QImage backTexture()
{
    QImage texture = testutils::quadrantImage(64, 32);
    QPainter p(&texture);
    p.fillRect(0, 0, 16, 32, Qt::gray);
    p.fillRect(48, 0, 16, 32, Qt::gray);
    return texture;
}

// Quadrants with a fully transparent top-left one, where the miss colour shows.
QImage holedTexture()
{
    QImage texture = testutils::quadrantImage(64, 32);
    QPainter p(&texture);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(0, 0, 32, 16, Qt::transparent);
    return texture;
}

} // namespace

class TestGlobe : public QObject
{
    Q_OBJECT

private slots:
    // The centre pixel at three angles about the horizontal axis, against the texels worked out by
    // hand: angle 0 faces the centre (u = 2), 180 the left edge (u = 0), 90 the column a quarter
    // of the way (u = 1) darkened to 0.75. Green 150.5 rounds half away to 151, 151 x 0.75 to 113,
    // and 50 x 0.75 = 37.5 to 38.
    void centrePixel_data()
    {
        QTest::addColumn<double>("angle");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("0: centre") << 0.0 << QColor(90, 151, 50);
        QTest::newRow("180: left edge") << 180.0 << QColor(10, 151, 50);
        QTest::newRow("90: quarter, shaded") << 90.0 << QColor(38, 113, 38);
    }
    void centrePixel()
    {
        QFETCH(double, angle);
        QFETCH(QColor, expected);
        const QImage frame = renderGlobeFrame(columnTexture(), QImage(), kSize, Qt::transparent,
                                              angle, Qt::white, true, GlobeHorizontal);
        QCOMPARE(frame.size(), QSize(kSize, kSize));
        QCOMPARE(frame.format(), QImage::Format_ARGB32_Premultiplied);
        const QRgb actual = framePixel(frame, kCentre, kCentre);
        QVERIFY2(sameColour(actual, expected), qPrintable(describe(actual)));
    }

    // Where the centre of the view lands for each axis (shading off, so the colours are exact).
    void axes_data()
    {
        QTest::addColumn<int>("axis");
        QTest::addColumn<double>("angle");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("horizontal 0") << 0 << 0.0 << QColor(Qt::green);
        QTest::newRow("horizontal 90") << 0 << 90.0 << QColor(Qt::gray);
        QTest::newRow("horizontal 180") << 0 << 180.0 << QColor(Qt::red);
        QTest::newRow("vertical 90: north pole") << 1 << 90.0 << QColor(Qt::yellow);
        QTest::newRow("vertical 180: far meridian") << 1 << 180.0 << QColor(Qt::red);
        QTest::newRow("both 180: south pole") << 2 << 180.0 << QColor(Qt::blue);
        QTest::newRow("axis 7 does not turn") << 7 << 180.0 << QColor(Qt::green);
        QTest::newRow("axis -1 does not turn") << -1 << 90.0 << QColor(Qt::green);
    }
    void axes()
    {
        QFETCH(int, axis);
        QFETCH(double, angle);
        QFETCH(QColor, expected);
        const QImage frame = renderGlobeFrame(regionTexture(), QImage(), kSize, Qt::transparent,
                                              angle, Qt::white, false, static_cast<GlobeAxis>(axis));
        const QRgb actual = framePixel(frame, kCentre, kCentre);
        QVERIFY2(sameColour(actual, expected), qPrintable(describe(actual)));
    }

    // An axis that does not turn draws every angle as angle 0, pixel for pixel.
    void otherAxisIsStill()
    {
        const QImage texture = testutils::quadrantImage(64, 32);
        const QImage still = renderGlobeFrame(texture, QImage(), kSize, Qt::transparent, 0.0,
                                              Qt::black, true, GlobeHorizontal);
        COMPARE_IMAGES(renderGlobeFrame(texture, QImage(), kSize, Qt::transparent, 90.0, Qt::black,
                                        true, static_cast<GlobeAxis>(7)),
                       still);
        COMPARE_IMAGES(renderGlobeFrame(texture, QImage(), kSize, Qt::transparent, 90.0, Qt::black,
                                        true, static_cast<GlobeAxis>(3)),
                       still);
    }

    // The back picture (quadrants in its middle half) seen at 180 degrees: about the
    // vertical screen axis the right way round, about the horizontal one turned by 180 degrees.
    // Without a back picture the white front continues around.
    void backPicture_data()
    {
        QTest::addColumn<int>("axis");
        QTest::addColumn<bool>("withBack");
        QTest::addColumn<QColor>("upperLeft");
        QTest::addColumn<QColor>("upperRight");
        QTest::addColumn<QColor>("lowerLeft");
        QTest::addColumn<QColor>("lowerRight");
        QTest::newRow("horizontal: not mirrored")
            << 0 << true << QColor(Qt::red) << QColor(Qt::green) << QColor(Qt::blue)
            << QColor(Qt::yellow);
        QTest::newRow("vertical: turned over")
            << 1 << true << QColor(Qt::yellow) << QColor(Qt::blue) << QColor(Qt::green)
            << QColor(Qt::red);
        QTest::newRow("no back picture")
            << 0 << false << QColor(Qt::white) << QColor(Qt::white) << QColor(Qt::white)
            << QColor(Qt::white);
    }
    void backPicture()
    {
        QFETCH(int, axis);
        QFETCH(bool, withBack);
        QFETCH(QColor, upperLeft);
        QFETCH(QColor, upperRight);
        QFETCH(QColor, lowerLeft);
        QFETCH(QColor, lowerRight);
        const QImage front = testutils::solidImage(64, 32, Qt::white);
        const QImage back = withBack ? backTexture() : QImage();
        const QImage frame = renderGlobeFrame(front, back, kSize, Qt::transparent, 180.0, Qt::black,
                                              false, static_cast<GlobeAxis>(axis));
        const int near = kCentre - kSize / 8;
        const int far = kCentre + kSize / 8;
        const struct { int x, y; QColor expected; } probes[] = {
            { near, near, upperLeft }, { far, near, upperRight },
            { near, far, lowerLeft }, { far, far, lowerRight },
        };
        for (const auto& probe : probes) {
            const QRgb actual = framePixel(frame, probe.x, probe.y);
            QVERIFY2(sameColour(actual, probe.expected),
                     qPrintable(QStringLiteral("(%1, %2) is %3")
                                    .arg(probe.x).arg(probe.y).arg(describe(actual))));
        }

        // Facing the viewer at angle 0 is always the front.
        const QImage facing = renderGlobeFrame(front, back, kSize, Qt::transparent, 0.0, Qt::black,
                                               false, static_cast<GlobeAxis>(axis));
        for (const auto& probe : probes)
            QVERIFY(sameColour(framePixel(facing, probe.x, probe.y), Qt::white));
    }

    // Exactly the pixels farther than c from (c, c) keep the frame fill, whatever the background;
    // the rim pixel straight above the centre is on the sphere.
    void outsideDiscStaysTransparent_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::newRow("black") << QColor(Qt::black);
        QTest::newRow("white") << QColor(Qt::white);
    }
    void outsideDiscStaysTransparent()
    {
        QFETCH(QColor, background);
        const QImage frame = renderGlobeFrame(testutils::quadrantImage(40, 20), QImage(), kSize,
                                              Qt::transparent, 30.0, background, true, GlobeBoth);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const double dx = x - kCentre;
                const double dy = y - kCentre;
                const bool outside = dx * dx + dy * dy > kCentre * kCentre;
                const QRgb pixel = frame.pixel(x, y);
                if (outside != (pixel == 0))
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3").arg(x).arg(y).arg(describe(pixel))));
            }
        }
        QVERIFY(frame.pixel(kCentre, 0) != 0);
        QVERIFY(frame.pixel(kCentre - 1, 0) == 0);
    }

    // Fully transparent texture areas show the background, shaded like the picture: white seen
    // where k = 0.75 (the centre at 90 degrees) is 191; a transparent background stays
    // transparent.
    void transparentAreasShowBackground_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("angle");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("white, k = 1") << QColor(Qt::white) << 0.0 << QColor(255, 255, 255);
        QTest::newRow("white, k = 0.75") << QColor(Qt::white) << 90.0 << QColor(191, 191, 191);
        QTest::newRow("black") << QColor(Qt::black) << 90.0 << QColor(0, 0, 0);
        QTest::newRow("transparent") << QColor(Qt::transparent) << 90.0 << QColor(0, 0, 0, 0);
    }
    void transparentAreasShowBackground()
    {
        QFETCH(QColor, background);
        QFETCH(double, angle);
        QFETCH(QColor, expected);
        const QImage clear = testutils::solidImage(8, 4, Qt::transparent);
        const QImage frame = renderGlobeFrame(clear, QImage(), kSize, Qt::transparent, angle,
                                              background, true, GlobeHorizontal);
        const QRgb actual = framePixel(frame, kCentre, kCentre);
        QVERIFY2(sameColour(actual, expected), qPrintable(describe(actual)));
    }

    // Shading: k = |z| limited to [0.75, 1] multiplies red, green and blue; alpha stays.
    void shading_data()
    {
        QTest::addColumn<double>("z");
        QTest::addColumn<int>("expected");
        QTest::newRow("|z| = 1") << 1.0 << 200;
        QTest::newRow("z = -1") << -1.0 << 200;
        QTest::newRow("|z| = 0.9") << 0.9 << 180;
        QTest::newRow("|z| = 0.75") << 0.75 << 150;
        QTest::newRow("|z| below the floor") << -0.2 << 150;
        QTest::newRow("z = 0") << 0.0 << 150;
    }
    void shading()
    {
        QFETCH(double, z);
        QFETCH(int, expected);
        const QRgb shaded = shadeGlobeColour(qRgba(200, 200, 1, 77), z);
        QCOMPARE(qRed(shaded), expected);
        QCOMPARE(qGreen(shaded), expected);
        QCOMPARE(qBlue(shaded), 1);
        QCOMPARE(qAlpha(shaded), 77);
    }

    // The frame is exactly the per-point functions applied pixel by pixel (view point, turn,
    // longitude and latitude, texture, shading), bit for bit, whatever the frame loop works out
    // once per row: for every axis, odd and even sizes, angles on and off the quarter turns, and
    // with and without a back picture over a colour and a transparent miss colour. On the
    // horizontal axis the longitude comes from the table, shifted, rather than from atan2 of the
    // turned point; the two agree to a few units in the last place, which on these textures (no
    // texel edge that close to any sample) leaves every pixel the same.
    void frameMatchesPerPointFunctions_data()
    {
        QTest::addColumn<int>("axis");
        QTest::addColumn<int>("size");
        QTest::addColumn<double>("angle");
        QTest::addColumn<bool>("withBack");
        QTest::addColumn<QColor>("miss");
        const QColor white(Qt::white);
        const QColor clear(Qt::transparent);
        for (const int axis : {0, 1, 2, 7})
            for (const double angle : {0.0, 37.25, 90.0, 181.5, 300.0, 719.0})
                for (const bool withBack : {false, true}) {
                    const int size = angle == 37.25 ? 65 : 48;
                    QTest::addRow("axis %d, %g deg, %s", axis, angle, withBack ? "back" : "no back")
                        << axis << size << angle << withBack << (withBack ? clear : white);
                }
    }
    void frameMatchesPerPointFunctions()
    {
        QFETCH(int, axis);
        QFETCH(int, size);
        QFETCH(double, angle);
        QFETCH(bool, withBack);
        QFETCH(QColor, miss);
        const QImage front = holedTexture();
        const QImage back = withBack ? regionTexture() : QImage();
        const QColor fill(10, 20, 30, 40);
        const GlobeAxis globeAxis = static_cast<GlobeAxis>(axis);
        const QImage frame = renderGlobeFrame(front, back, size, fill, angle, miss, true, globeAxis);

        QImage expected(size, size, QImage::Format_ARGB32_Premultiplied);
        expected.fill(fill);
        const GlobeTurn turn = globeTurn(angle, globeAxis);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                GlobePoint view;
                if (!globeViewPoint(x, y, size * 0.5, &view))
                    continue;
                const GlobePoint point = turnGlobePoint(turn, view);
                double longitude = 0.0;
                double latitude = 0.0;
                globeLongitudeLatitude(point, &longitude, &latitude);
                const QRgb colour = shadeGlobeColour(
                    sampleGlobeTexture(front, back, miss, longitude, latitude), point.z);
                reinterpret_cast<QRgb*>(expected.scanLine(y))[x] = qPremultiply(colour);
            }
        QCOMPARE(frame.format(), QImage::Format_ARGB32_Premultiplied);
        COMPARE_IMAGES(frame, expected);
        QVERIFY(frame == expected); // premultiplied bits too, not only their straight colours
    }

    // The table's rows cover exactly the pixels globeViewPoint puts on the sphere, and at angle 0
    // its longitudes and latitudes are the per-point functions' own; the turned axes keep none.
    void tableMatchesViewPoints_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("even") << 48;
        QTest::newRow("odd") << 65;
        QTest::newRow("tiny") << 3;
    }
    void tableMatchesViewPoints()
    {
        QFETCH(int, size);
        const GlobeTable table(size, GlobeHorizontal);
        QVERIFY(table.shiftsLongitude());
        QVERIFY(!GlobeTable(size, GlobeVertical).shiftsLongitude());
        QVERIFY(!GlobeTable(size, GlobeBoth).shiftsLongitude());
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                GlobePoint view;
                const bool onSphere = globeViewPoint(x, y, size * 0.5, &view);
                const bool inRow = x >= table.rowFirst(y) && x < table.rowFirst(y) + table.rowCount(y);
                QVERIFY2(onSphere == inRow, qPrintable(QStringLiteral("pixel %1, %2").arg(x).arg(y)));
                if (!onSphere)
                    continue;
                double longitude = 0.0;
                double latitude = 0.0;
                globeLongitudeLatitude(view, &longitude, &latitude);
                QCOMPARE(table.rowLatitude(y), latitude);
                const double stored = table.longitudes(y)[x - table.rowFirst(y)];
                // The pole has no longitude of its own: the table leaves it to the turned point.
                if (view.x == 0.0 && view.z == 0.0)
                    QVERIFY(std::isnan(stored));
                else
                    QCOMPARE(stored, longitude);
            }
    }

    // The per-point pieces on one point: the rim straight above the centre, the centre itself
    // turned by 90 degrees about each axis.
    void pointMapping()
    {
        GlobePoint view;
        QVERIFY(!globeViewPoint(0, 0, 32.0, &view));
        QVERIFY(globeViewPoint(32, 0, 32.0, &view));
        QCOMPARE(view.x, 0.0);
        QCOMPARE(view.y, -1.0);
        QCOMPARE(view.z, 0.0);

        QVERIFY(globeViewPoint(32, 32, 32.0, &view));
        const GlobePoint horizontal = turnGlobePoint(globeTurn(90.0, GlobeHorizontal), view);
        QVERIFY(qFuzzyCompare(horizontal.x, -1.0) && qAbs(horizontal.z) < 1e-12);
        const GlobePoint vertical = turnGlobePoint(globeTurn(90.0, GlobeVertical), view);
        QVERIFY(qFuzzyCompare(vertical.y, -1.0) && qAbs(vertical.z) < 1e-12);
        const GlobePoint both = turnGlobePoint(globeTurn(180.0, GlobeBoth), view);
        QVERIFY(qFuzzyCompare(both.y, 1.0) && qAbs(both.x) < 1e-12 && qAbs(both.z) < 1e-12);

        double longitude = 0.0;
        double latitude = 0.0;
        globeLongitudeLatitude(GlobePoint{ 0.0, 1.0 + 1e-15, 0.0 }, &longitude, &latitude);
        QCOMPARE(latitude, 1.5707963267948966); // not NaN just past the pole
    }

    // Texture lookup straight by longitude and latitude: the near side includes +-pi/2, the far
    // side reads the back picture's centre opposite the front's, null textures give the miss
    // colour.
    void sampling()
    {
        const QImage front = columnTexture();
        const QImage back = testutils::solidImage(3, 3, QColor(1, 2, 3));
        const QColor miss(9, 8, 7, 6);
        const double halfPi = 1.5707963267948966;
        QCOMPARE(sampleGlobeTexture(front, back, miss, 0.0, -halfPi), qRgba(90, 100, 50, 255));
        QCOMPARE(sampleGlobeTexture(front, back, miss, -halfPi, halfPi), qRgba(50, 201, 50, 255));
        QCOMPARE(sampleGlobeTexture(front, back, miss, halfPi, halfPi), qRgba(130, 201, 50, 255));
        QCOMPARE(sampleGlobeTexture(front, back, miss, 2.0, 0.0), qRgba(1, 2, 3, 255));
        QCOMPARE(sampleGlobeTexture(front, QImage(), miss, 3.141592653589793, -halfPi),
                 qRgba(170, 100, 50, 255));
        QCOMPARE(sampleGlobeTexture(QImage(), back, miss, 0.0, 0.0), miss.rgba());
        QCOMPARE(sampleGlobeTexture(QImage(), QImage(), miss, 2.0, 0.0), miss.rgba());
        // Out-of-range input stays inside the texture.
        QCOMPARE(sampleGlobeTexture(front, QImage(), miss, 0.0, 10.0), qRgba(90, 201, 50, 255));
    }

    // Bilinear blending across columns, not only down rows: between texel columns 1 and 2 of the
    // middle row (u = (longitude + pi) / 2pi x 4, v = 1 exactly) the colour is their mix by
    // distance, channel by channel, rounded.
    void samplingBlendsAcrossColumns_data()
    {
        QTest::addColumn<double>("u");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("on column 1") << 1.0 << QColor(40, 200, 0);
        QTest::newRow("halfway") << 1.5 << QColor(70, 150, 50);
        QTest::newRow("a quarter of the way") << 1.25 << QColor(55, 175, 25);
        QTest::newRow("three quarters") << 1.75 << QColor(85, 125, 75);
        QTest::newRow("on column 2") << 2.0 << QColor(100, 100, 100);
    }
    void samplingBlendsAcrossColumns()
    {
        QFETCH(double, u);
        QFETCH(QColor, expected);
        QImage texture(5, 3, QImage::Format_ARGB32);
        const QList<QColor> columns{QColor(10, 250, 0), QColor(40, 200, 0), QColor(100, 100, 100),
                                    QColor(0, 0, 0), QColor(255, 255, 255)};
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                texture.setPixel(x, y, columns.at(x).rgba());
        const double pi = 3.141592653589793;
        const double longitude = u / 4.0 * 2.0 * pi - pi;
        QCOMPARE(sampleGlobeTexture(texture, QImage(), Qt::transparent, longitude, 0.0),
                 expected.rgba());
    }

    // A transparent texel beside an opaque one, sampled halfway: the blend is half covered, not
    // the miss colour (which shows only where all four texels are empty), and over an opaque
    // background it is shown over that colour.
    void transparentBesideOpaqueBlends_data()
    {
        QTest::addColumn<QColor>("miss");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("transparent background") << QColor(Qt::transparent) << QColor(128, 0, 0, 128);
        // (128 x 128 + 255 x 127) / 255 = 191.3 for red, 127 x 255 / 255 for green and blue.
        QTest::newRow("white background") << QColor(Qt::white) << QColor(191, 127, 127, 255);
    }
    void transparentBesideOpaqueBlends()
    {
        QFETCH(QColor, miss);
        QFETCH(QColor, expected);
        QImage texture(5, 3, QImage::Format_ARGB32);
        texture.fill(Qt::transparent);
        for (int y = 0; y < 3; ++y)
            texture.setPixel(2, y, qRgba(255, 0, 0, 255));
        const double pi = 3.141592653589793;
        const QRgb sample =
            sampleGlobeTexture(texture, QImage(), miss, 1.5 / 4.0 * 2.0 * pi - pi, 0.0);
        QVERIFY2(sameColour(sample, expected, 1), qPrintable(describe(sample)));
    }

    // A half-transparent texel (the soft edge of a logo) must come out of the frame with its own
    // colour: the frame is premultiplied, so the straight sample is premultiplied before it is
    // stored. Over an opaque background it is shown over that colour, so the sphere stays opaque:
    // (200 x 128 + 255 x 127) / 255 = 227.4 and so on.
    void partlyTransparentTexel_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("transparent keeps the texel") << QColor(Qt::transparent)
                                                     << QColor(200, 100, 50, 128);
        QTest::newRow("over white") << QColor(Qt::white) << QColor(227, 177, 152, 255);
        QTest::newRow("over black") << QColor(Qt::black) << QColor(100, 50, 25, 255);
    }
    void partlyTransparentTexel()
    {
        QFETCH(QColor, background);
        QFETCH(QColor, expected);
        testutils::Sandbox sandbox;
        const QImage texture = testutils::solidImage(8, 4, QColor(200, 100, 50, 128));
        const QImage frame = renderGlobeFrame(texture, QImage(), kSize, Qt::transparent, 0.0,
                                              background, true, GlobeHorizontal);
        // A premultiplied value never has a component above its alpha.
        const QRgb raw = reinterpret_cast<const QRgb*>(frame.constScanLine(kCentre))[kCentre];
        QVERIFY2(qRed(raw) <= qAlpha(raw), qPrintable(describe(raw)));
        const QRgb straight = framePixel(frame, kCentre, kCentre);
        QVERIFY2(sameColour(straight, expected, 2), qPrintable(describe(straight)));

        const QString path = sandbox.saveImage(QStringLiteral("frame.png"), frame);
        QVERIFY(!path.isEmpty());
        const QRgb reloaded = QImage(path).convertToFormat(QImage::Format_ARGB32).pixel(kCentre, kCentre);
        QVERIFY2(sameColour(reloaded, expected, 2), qPrintable(describe(reloaded)));
    }

    // Zoom: within 0.1 of 100 nothing changes; above 100 the middle part is kept (sizes rounded
    // half away); up to 100 the picture shrinks into the middle of a texture of the fill colour.
    void zoom_data()
    {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("resultSize");
        QTest::addColumn<QRect>("kept");   // cut out of the source, or null
        QTest::addColumn<QRect>("placed"); // where the shrunk picture lies, or null
        QTest::newRow("100.05 untouched") << 100.05 << QSize(400, 200) << QSize(400, 200)
                                          << QRect(0, 0, 400, 200) << QRect();
        QTest::newRow("99.95 untouched") << 99.95 << QSize(400, 200) << QSize(400, 200)
                                         << QRect(0, 0, 400, 200) << QRect();
        QTest::newRow("200 keeps the middle") << 200.0 << QSize(400, 200) << QSize(200, 100)
                                              << QRect(100, 50, 200, 100) << QRect();
        QTest::newRow("200, odd sizes round up") << 200.0 << QSize(401, 201) << QSize(201, 101)
                                                 << QRect(100, 50, 201, 101) << QRect();
        QTest::newRow("50 shrinks into the middle") << 50.0 << QSize(400, 200) << QSize(400, 200)
                                                    << QRect() << QRect(100, 50, 200, 100);
        QTest::newRow("0 counts as 1") << 0.0 << QSize(400, 200) << QSize(400, 200) << QRect()
                                       << QRect(198, 99, 4, 2);
        // Sizes where rounding and truncating differ: 133.3 x 66.7 and 200.5 x 100.5.
        QTest::newRow("300 rounds the kept part") << 300.0 << QSize(400, 200) << QSize(133, 67)
                                                  << QRect(133, 66, 133, 67) << QRect();
        QTest::newRow("50 rounds the shrunk size") << 50.0 << QSize(401, 201) << QSize(401, 201)
                                                   << QRect() << QRect(100, 50, 201, 101);
    }
    void zoom()
    {
        QFETCH(double, zoom);
        QFETCH(QSize, source);
        QFETCH(QSize, resultSize);
        QFETCH(QRect, kept);
        QFETCH(QRect, placed);
        const QImage texture = testutils::quadrantImage(source.width(), source.height());
        const QColor fill(Qt::white);
        const QImage zoomed = zoomTexture(texture, fill, zoom);
        QCOMPARE(zoomed.size(), resultSize);
        if (!kept.isNull()) {
            COMPARE_IMAGES(zoomed, texture.copy(kept));
            return;
        }
        QCOMPARE(zoomed.format(), QImage::Format_ARGB32);
        for (int y = 0; y < zoomed.height(); ++y)
            for (int x = 0; x < zoomed.width(); ++x)
                if (placed.contains(x, y) == (zoomed.pixel(x, y) == fill.rgba()))
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3")
                                         .arg(x).arg(y).arg(describe(zoomed.pixel(x, y)))));
        QVERIFY(sameColour(zoomed.pixel(placed.left(), placed.top()), Qt::red, 8));
        QVERIFY(sameColour(zoomed.pixel(placed.right(), placed.bottom()), Qt::yellow, 8));
        QVERIFY(zoomTexture(QImage(), fill, zoom).isNull());
    }

    // The frame size: below 64 it becomes 512.
    void frameSize_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        QTest::newRow("20 becomes 512") << 20 << 512;
        QTest::newRow("63 becomes 512") << 63 << 512;
        QTest::newRow("64 stays") << 64 << 64;
        QTest::newRow("100 stays") << 100 << 100;
    }
    void frameSize()
    {
        QFETCH(int, requested);
        QFETCH(int, expected);
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), regionTexture());
        Animation animation;
        QString error;
        QVERIFY2(prepareGlobeAnimation(front, QString(), 4, 1, 1.0, 100.0, requested,
                                       GlobeHorizontal, Qt::white, &animation, &error),
                 qPrintable(error));
        QCOMPARE(animation.frameSize, expected);
        QCOMPARE(animation.frame(0).size(), QSize(expected, expected));
    }

    // Frame i is turned by i x turns x 360 / N degrees about the chosen axis, with a transparent
    // frame fill, the background where the picture is transparent and shading on. 4 fps over 2 s
    // is 8 frames.
    void frameAngles_data()
    {
        QTest::addColumn<double>("turns");
        QTest::addColumn<int>("axis");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("angle");
        QTest::newRow("one turn, frame 2") << 1.0 << 0 << 2 << 90.0;
        QTest::newRow("one turn, frame 5") << 1.0 << 1 << 5 << 225.0;
        QTest::newRow("two turns, frame 1") << 2.0 << 2 << 1 << 90.0;
        QTest::newRow("half a turn makes one, frame 4") << 0.5 << 0 << 4 << 180.0;
        QTest::newRow("2.5 turns make 3, frame 1") << 2.5 << 0 << 1 << 135.0;
        QTest::newRow("vertical 1.4 turns make 1, frame 2") << 1.4 << 1 << 2 << 90.0;
        QTest::newRow("tumble: 3 turns make 4, frame 1") << 3.0 << 2 << 1 << 180.0;
        QTest::newRow("tumble: 0.5 turns make 2, frame 1") << 0.5 << 2 << 1 << 90.0;
        QTest::newRow("tumble: 4.9 turns make 4, frame 3") << 4.9 << 2 << 3 << 540.0;
        QTest::newRow("still axis") << 1.0 << 5 << 3 << 0.0;
    }
    void frameAngles()
    {
        QFETCH(double, turns);
        QFETCH(int, axis);
        QFETCH(int, index);
        QFETCH(double, angle);
        testutils::Sandbox sandbox;
        const QImage texture = holedTexture();
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), texture);
        Animation animation;
        QVERIFY(prepareGlobeAnimation(front, QString(), 4, 2, turns, 100.0, kSize,
                                      static_cast<GlobeAxis>(axis), Qt::white, &animation, nullptr));
        QCOMPARE(animation.frameCount, 8);
        COMPARE_IMAGES(animation.frame(index),
                       renderGlobeFrame(texture, QImage(), kSize, Qt::transparent, angle, Qt::white,
                                        true, static_cast<GlobeAxis>(axis)));
    }

    // The loop closes: "frame N", one step past the last, shows frame 0 again, for fractional turns
    // and for the tumbling axis, whose second turn runs at half the angle.
    void loopClosesAtTheSeam_data()
    {
        QTest::addColumn<double>("turns");
        QTest::addColumn<int>("axis");
        QTest::newRow("horizontal 2.5") << 2.5 << 0;
        QTest::newRow("horizontal 0.1") << 0.1 << 0;
        QTest::newRow("vertical 1.6") << 1.6 << 1;
        QTest::newRow("tumble 3 (the default)") << 3.0 << 2;
        QTest::newRow("tumble 1") << 1.0 << 2;
        QTest::newRow("tumble 2.7") << 2.7 << 2;
        QTest::newRow("tumble 25") << 25.0 << 2;
    }
    void loopClosesAtTheSeam()
    {
        QFETCH(double, turns);
        QFETCH(int, axis);
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), holedTexture());
        const QString back = sandbox.saveImage(QStringLiteral("back.png"), backTexture());
        Animation animation;
        QVERIFY(prepareGlobeAnimation(front, back, 4, 2, turns, 100.0, kSize,
                                      static_cast<GlobeAxis>(axis), Qt::white, &animation, nullptr));
        const double loopTurns = globeLoopTurns(turns, static_cast<GlobeAxis>(axis));
        QCOMPARE(loopTurns, axis == 2 ? 2.0 * std::max(1.0, std::round(turns / 2.0))
                                      : std::max(1.0, std::round(turns)));
        COMPARE_IMAGES(animation.frame(animation.frameCount), animation.frame(0));
        // The step into the seam is a normal step: the last frame is frame -1 of the next loop.
        COMPARE_IMAGES(animation.frame(animation.frameCount - 1),
                       renderGlobeFrame(holedTexture(), backTexture(), kSize, Qt::transparent,
                                        std::fmod(360.0 * loopTurns
                                                      - 360.0 * loopTurns / animation.frameCount,
                                                  axis == 2 ? 720.0 : 360.0),
                                        Qt::white, true, static_cast<GlobeAxis>(axis)));
    }

    // A usable back picture goes on the far side; a text file or a missing path is passed over
    // without a message. Zoom applies to both textures, with the background as fill.
    void preparedTextures_data()
    {
        QTest::addColumn<QString>("backName");
        QTest::addColumn<bool>("backUsed");
        QTest::addColumn<double>("zoom");
        QTest::newRow("back picture") << "back.png" << true << 100.0;
        QTest::newRow("back is a text file") << "notes.txt" << false << 100.0;
        QTest::newRow("back is missing") << "missing.png" << false << 100.0;
        QTest::newRow("no back path") << "" << false << 100.0;
        QTest::newRow("zoom 200 with back") << "back.png" << true << 200.0;
        QTest::newRow("zoom 50 with back") << "back.png" << true << 50.0;
    }
    void preparedTextures()
    {
        QFETCH(QString, backName);
        QFETCH(bool, backUsed);
        QFETCH(double, zoom);
        testutils::Sandbox sandbox;
        const QImage frontTexture = testutils::solidImage(64, 32, QColor(240, 240, 240));
        const QImage backPicture = backTexture();
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), frontTexture);
        sandbox.saveImage(QStringLiteral("back.png"), backPicture);
        sandbox.writeFile(QStringLiteral("notes.txt"), "not a picture");
        const QString back = backName.isEmpty() ? QString() : sandbox.filePath(backName);

        Animation animation;
        QString error = QStringLiteral("untouched");
        QVERIFY(prepareGlobeAnimation(front, back, 2, 1, 1.0, zoom, kSize, GlobeHorizontal,
                                      Qt::black, &animation, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QCOMPARE(animation.frameCount, 2);
        const QImage expectedBack = backUsed ? zoomTexture(backPicture, Qt::black, zoom) : QImage();
        COMPARE_IMAGES(animation.frame(1),
                       renderGlobeFrame(zoomTexture(frontTexture, Qt::black, zoom), expectedBack,
                                        kSize, Qt::transparent, 180.0, Qt::black, true,
                                        GlobeHorizontal));
    }

    void prepareFailures()
    {
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), regionTexture());
        const QString text = sandbox.writeFile(QStringLiteral("front.txt"), "not a picture");
        Animation animation;
        QString error;
        QVERIFY(!prepareGlobeAnimation(text, QString(), 4, 1, 1.0, 100.0, kSize, GlobeHorizontal,
                                       Qt::white, &animation, &error));
        QCOMPARE(error, QStringLiteral("Failed to load front texture image. It is not a picture (text)."));
        QVERIFY(!prepareGlobeAnimation(front, QString(), 0, 5, 1.0, 100.0, kSize, GlobeHorizontal,
                                       Qt::white, &animation, &error));
        QCOMPARE(error, QStringLiteral("Total frames computed < 1."));
        // 60 fps is made at 50; 50 x 50 000 000 is past the int range and refused as too many.
        QVERIFY(!prepareGlobeAnimation(front, QString(), 60, 50000000, 1.0, 100.0, kSize,
                                       GlobeHorizontal, Qt::white, &animation, &error));
        QCOMPARE(error, QStringLiteral("Too many frames (FPS \u00d7 duration)."));
        QVERIFY(!animation.frame);
    }

    // The checks come in a fixed order; the first failing one gives its message, and nothing is
    // left in the working directory.
    void checkOrder_data()
    {
        QTest::addColumn<QString>("front");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("magickOnPath");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("builtIn");
        QTest::newRow("empty front path first")
            << "" << 0 << 0 << false << "No front image path provided." << false;
        QTest::newRow("missing front before the frame rate")
            << "missing.png" << 0 << 0 << false << "Front image does not exist." << false;
        QTest::newRow("frame rate 0") << "front.png" << 0 << 1 << false
                                      << "FPS and duration must be > 0." << false;
        QTest::newRow("duration 0") << "front.png" << 4 << 0 << false
                                    << "FPS and duration must be > 0." << false;
        QTest::newRow("ImageMagick before the picture")
            << "front.txt" << 4 << 1 << false << "ImageMagick not found (install imagemagick)." << false;
        QTest::newRow("unreadable front") << "front.txt" << 4 << 1 << true
                                          << "Failed to load front texture image. It is not a "
                                             "picture (text)." << false;
        QTest::newRow("built-in encoder needs no ImageMagick")
            << "front.txt" << 4 << 1 << false
            << "Failed to load front texture image. It is not a picture (text)." << true;
    }

    void checkOrder()
    {
        QFETCH(QString, front);
        QFETCH(int, fps);
        QFETCH(int, seconds);
        QFETCH(bool, magickOnPath);
        QFETCH(QString, message);
        QFETCH(bool, builtIn);
        testutils::Sandbox sandbox;
        sandbox.saveImage(QStringLiteral("front.png"), regionTexture());
        sandbox.writeFile(QStringLiteral("front.txt"), "not a picture");
        QDir().mkpath(sandbox.filePath(QStringLiteral("empty")));
        const QString frontPath = front.isEmpty() ? QString() : sandbox.filePath(front);
        const QString output = sandbox.filePath(QStringLiteral("out.gif"));
        testutils::ScopedCurrentDir cwd(sandbox.path());
        std::unique_ptr<testutils::ScopedEnv> path;
        if (!magickOnPath)
            path = std::make_unique<testutils::ScopedEnv>(
                "PATH", QFile::encodeName(sandbox.filePath(QStringLiteral("empty"))));

        // The ImageMagick encoder looks for ImageMagick among the checks; the built-in one
        // needs none, so the same checks run without that step.
        OutputOptions encoder;
        encoder.encoder = builtIn ? GifEncoder::BuiltIn : GifEncoder::ImageMagick;
        QString error = QStringLiteral("untouched");
        QVERIFY(!generateGlobeGif(frontPath, QString(), output, fps, seconds, 1.0, 100.0, kSize,
                                  GlobeHorizontal, Qt::white, &error, nullptr, encoder));
        QCOMPARE(error, message);
        QVERIFY(!generateGlobeGif(frontPath, QString(), output, fps, seconds, 1.0, 100.0, kSize,
                                  GlobeHorizontal, Qt::white, nullptr, nullptr, encoder));
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(testutils::workspaces(sandbox.path()).isEmpty());
    }

    // A real GIF through ImageMagick: 4 fps over 1 s is 4 frames of 1/4 s, looping forever, with
    // the sphere on a transparent surround; no workspace is left behind.
    void writesLoopingGif()
    {
        testutils::Sandbox sandbox;
        const QString front = sandbox.saveImage(QStringLiteral("front.png"), regionTexture());
        const QString back = sandbox.saveImage(QStringLiteral("back.png"),
                                               testutils::quadrantImage(64, 32));
        const QString output = sandbox.filePath(QStringLiteral("globe.gif"));
        testutils::ScopedCurrentDir cwd(sandbox.path());
        QString error = QStringLiteral("untouched");
        QVERIFY2(generateGlobeGif(front, back, output, 4, 1, 1.0, 100.0, kSize, GlobeHorizontal,
                                  Qt::white, &error),
                 qPrintable(error));
        QCOMPARE(error, QStringLiteral("untouched"));
        QVERIFY(testutils::workspaces(sandbox.path()).isEmpty());

        QImageReader reader(output);
        QCOMPARE(reader.format(), QByteArray("gif"));
        QCOMPARE(reader.imageCount(), 4);
        QCOMPARE(reader.loopCount(), -1);
        QCOMPARE(reader.size(), QSize(kSize, kSize));
        int frames = 0;
        for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read()) {
            QCOMPARE(frame.size(), QSize(kSize, kSize));
            QCOMPARE(reader.nextImageDelay(), 250);
            QCOMPARE(qAlpha(frame.pixel(0, 0)), 0);
            if (frames == 0)
                QVERIFY2(sameColour(frame.pixel(kCentre, kCentre), Qt::green, 8),
                         qPrintable(describe(frame.pixel(kCentre, kCentre))));
            ++frames;
        }
        QCOMPARE(frames, 4);
    }

    // Under memory pressure the zoomed texture of a huge picture cannot be made: the run fails
    // with the reason instead of writing a GIF of blank frames. A GIF that decodes to
    // 16000 x 16000 (1 GB) at zoom 50 runs in a child limited to 2.2 GB of address space, enough
    // to load the picture but not to hold a zoomed copy beside it.
    void memoryShortageFailsTheRun()
    {
        SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("needs prlimit");
        testutils::Sandbox sandbox;
        const QString front =
            sandbox.writeFile(QStringLiteral("huge.gif"), testutils::gifClaiming(16000, 16000));
        QByteArray output;
        const int code = testutils::runTestInChild(
            QStringLiteral("childRunUnderMemoryLimit"),
            {prlimit, QStringLiteral("--as=%1").arg(qint64(2200) * 1024 * 1024)},
            {{QStringLiteral("ROTOLOOP_CHILD_FRONT"), front},
             {QStringLiteral("ROTOLOOP_CHILD_OUTPUT"), sandbox.filePath(QStringLiteral("out.gif"))}},
            &output);
        QVERIFY2(code == 0 && output.contains("PASS   : TestGlobe::childRunUnderMemoryLimit()"),
                 output.constData());
        QVERIFY(!QFileInfo::exists(sandbox.filePath(QStringLiteral("out.gif"))));
        QVERIFY(testutils::workspaces(sandbox.path()).isEmpty());
    }

    // Front and back each within the bound but together past it: refused before the back is
    // decoded, with the reason, rather than taking twice the bound.
    void frontAndBackShareOneBound()
    {
        testutils::Sandbox sandbox;
        const QString front = sandbox.writeFile(QStringLiteral("front.gif"), testutils::gifClaiming(12000, 12000));
        const QString back = sandbox.writeFile(QStringLiteral("back.gif"), testutils::gifClaiming(12000, 12000));
        const QString small = sandbox.saveImage(QStringLiteral("small.png"), regionTexture());
        Animation animation;
        QString error;
        QVERIFY(!prepareGlobeAnimation(front, back, 4, 1, 1.0, 100.0, kSize, GlobeHorizontal,
                                       Qt::white, &animation, &error));
        QCOMPARE(error, QStringLiteral("The front and back pictures are too large together: more "
                                       "than 1024 MB decoded."));
        // A small back beside the large front is fine.
        QVERIFY2(prepareGlobeAnimation(front, small, 4, 1, 1.0, 100.0, kSize, GlobeHorizontal,
                                       Qt::white, &animation, &error),
                 qPrintable(error));
    }

    // Runs only as the child of memoryShortageFailsTheRun.
    void childRunUnderMemoryLimit()
    {
        const QString front = qEnvironmentVariable("ROTOLOOP_CHILD_FRONT");
        if (front.isEmpty())
            QSKIP("run by memoryShortageFailsTheRun under a memory limit");
        const QString output = qEnvironmentVariable("ROTOLOOP_CHILD_OUTPUT");
        testutils::ScopedCurrentDir cwd(QFileInfo(output).absolutePath());
        QString error;
        QVERIFY(!generateGlobeGif(front, QString(), output, 4, 1, 1.0, 50.0, kSize,
                                  GlobeHorizontal, Qt::white, &error));
        QCOMPARE(error, QStringLiteral("Not enough memory to prepare the front picture."));
    }
};

ROTOLOOP_TEST_MAIN(TestGlobe)
#include "tst_globe.moc"
