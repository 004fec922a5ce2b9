/*
 * Checks the picture preparation functions: the alpha crop, the border colour crop, the choice
 * between them and the fit onto a square canvas. Pictures are painted in memory with known pixels,
 * so expected boxes can be worked out by hand; one case goes through a JPEG on disk to include
 * real compression noise. Table-driven tests take their rows from a companion slot and compare
 * size, format and pixels. The cases share no state, so each can run alone.
 */
#include <QtTest>

#include "render/imageprep.h"
#include "render/picturereader.h"
#include "fixtures.h"

// Qt Test runs the private slots as tests and pairs a slot with its rows by name:
// canvasGeometry_data() fills the table, then canvasGeometry() runs once per row. Rename both
// together, or QFETCH finds no data.
class TestImagePrep : public QObject
{
    Q_OBJECT

private slots:
    void canvasGeometry_data();
    void canvasGeometry();

    void cropKeepsOnlyVisiblePixels();
    void cropMergesRowExtents();
    void cropWithNothingVisibleReturnsWholeConverted_data();
    void cropWithNothingVisibleReturnsWholeConverted();
    void cropOfNullIsNull();
    void nullPictureGivesNoCanvas();
    void opaqueJpegWithWhiteBorder();
    void borderTolerance_data();
    void borderTolerance();
    void isFullyOpaque_data();
    void isFullyOpaque();
    void cropFacePicturePicksTheCrop();
};

// Every pixel inside `drawn` must be `inside`, every other pixel `outside` (compared as ARGB32).
static QString checkCanvas(const QImage& canvas, const QRect& drawn, QRgb inside, QRgb outside)
{
    // Canvases arrive premultiplied. Converting first gives plain ARGB values and guarantees four
    // bytes per pixel, which the QRgb cast below relies on.
    const QImage argb = canvas.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb expected = drawn.contains(x, y) ? inside : outside;
            if (row[x] != expected)
                return QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                    .arg(x).arg(y).arg(row[x], 8, 16, QLatin1Char('0'))
                    .arg(expected, 8, 16, QLatin1Char('0'));
        }
    }
    // An empty string means every pixel matched; the caller tests for that and otherwise prints
    // the first mismatch.
    return QString();
}

void TestImagePrep::canvasGeometry_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("size");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QRect>("drawn");

    // The longer side fills the canvas and the other keeps the ratio: 200 * 256 / 400 = 128 rows,
    // leaving (256 - 128) / 2 = 64 above.
    QTest::newRow("wide 400x200 into 256, transparent")
        << QSize(400, 200) << 256 << QColor(Qt::transparent) << QRect(0, 64, 256, 128);
    // Both divisions round down: 100 * 100 / 201 = 49.75 becomes 49, and (100 - 49) / 2 = 25.5
    // becomes 25, so the odd row ends up below.
    QTest::newRow("201x100 into 100: 25 rows above, 26 below")
        << QSize(201, 100) << 100 << QColor(Qt::black) << QRect(0, 25, 100, 49);
    QTest::newRow("100x201 into 100: 25 columns left, 26 right")
        << QSize(100, 201) << 100 << QColor(Qt::white) << QRect(25, 0, 49, 100);
    QTest::newRow("3x1 into 10: truncated height 3 at y 3")
        << QSize(3, 1) << 10 << QColor(Qt::transparent) << QRect(0, 3, 10, 3);
    QTest::newRow("64x64 scaled up into 512")
        << QSize(64, 64) << 512 << QColor(Qt::black) << QRect(0, 0, 512, 512);
    QTest::newRow("40x30 into 64: 8 rows above and below")
        << QSize(40, 30) << 64 << QColor(Qt::white) << QRect(0, 8, 64, 48);
}

void TestImagePrep::canvasGeometry()
{
    QFETCH(QSize, source);
    QFETCH(int, size);
    QFETCH(QColor, background);
    QFETCH(QRect, drawn);

    // One flat colour stays the same under scaling, so a mismatch points to wrong geometry or to
    // edges blended with the background.
    const QImage picture = testutils::solidImage(source.width(), source.height(), QColor(200, 40, 10));
    const QImage canvas = fitToSquareCanvas(picture, size, background);

    QCOMPARE(canvas.size(), QSize(size, size));
    QCOMPARE(canvas.format(), QImage::Format_ARGB32_Premultiplied);
    const QString difference = checkCanvas(canvas, drawn, qRgb(200, 40, 10), background.rgba());
    if (!difference.isEmpty())
        QFAIL(qPrintable(difference));
    // The margins' alpha follows the background: 0 when transparent, 255 otherwise.
    if (drawn.top() > 0)
        QCOMPARE(qAlpha(canvas.pixel(0, 0)), background.alpha());
}

void TestImagePrep::cropKeepsOnlyVisiblePixels()
{
    QImage picture = testutils::solidImage(40, 40, Qt::transparent);
    // Faint pixels (alpha 8) in the corners must not widen the box.
    for (const QPoint p : {QPoint(0, 0), QPoint(39, 0), QPoint(0, 39), QPoint(39, 39)})
        picture.setPixel(p, qRgba(255, 255, 255, 8));
    // Alpha 9 is the lowest value that counts as visible, one above the corners. If the corners
    // counted too, the result would be 40 x 40 instead of 1 x 1.
    picture.setPixel(10, 20, qRgba(0, 0, 255, 9));

    const QImage cropped = cropToContent(picture);
    QCOMPARE(cropped.size(), QSize(1, 1));
    QCOMPARE(cropped.format(), QImage::Format_ARGB32);
    QCOMPARE(cropped.pixel(0, 0), qRgba(0, 0, 255, 9));
}

void TestImagePrep::cropMergesRowExtents()
{
    // Rows with different extents: the box is the union, read from a premultiplied source.
    QImage picture = testutils::solidImage(30, 20, Qt::transparent, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&picture);
    painter.fillRect(QRect(8, 5, 5, 1), Qt::red);    // x 8..12, y 5
    painter.fillRect(QRect(15, 6, 2, 1), Qt::green); // x 15..16, y 6
    painter.fillRect(QRect(3, 9, 2, 1), Qt::blue);   // x 3..4, y 9
    // Painting must be finished before the image is read or copied.
    painter.end();

    const QImage cropped = cropToContent(picture);
    QCOMPARE(cropped.format(), QImage::Format_ARGB32);
    // The left edge comes from the last row (x 3), the right edge from the second (x 16) and the
    // top from the first, so no single row gives the box: 16 - 3 + 1 = 14 wide, 9 - 5 + 1 = 5
    // high. The empty rows 7 and 8 stay inside it.
    COMPARE_IMAGES(cropped, picture.copy(QRect(3, 5, 14, 5)));
}

void TestImagePrep::cropWithNothingVisibleReturnsWholeConverted_data()
{
    QTest::addColumn<int>("alpha");
    QTest::newRow("fully transparent") << 0;
    QTest::newRow("alpha 8 everywhere") << 8;
}

void TestImagePrep::cropWithNothingVisibleReturnsWholeConverted()
{
    QFETCH(int, alpha);
    // Starting from RGBA8888 shows that the format is converted even when nothing is cut away.
    const QImage picture = testutils::solidImage(17, 9, QColor(10, 20, 30, alpha),
                                                 QImage::Format_RGBA8888);
    const QImage cropped = cropToContent(picture);
    QCOMPARE(cropped.size(), QSize(17, 9));
    QCOMPARE(cropped.format(), QImage::Format_ARGB32);
    QCOMPARE(qAlpha(cropped.pixel(16, 8)), alpha);
}

void TestImagePrep::cropOfNullIsNull()
{
    QVERIFY(cropToContent(QImage()).isNull());
    QVERIFY(cropBorderColour(QImage()).isNull());
    QVERIFY(cropFacePicture(QImage()).isNull());
}

// A picture lost earlier (a conversion that ran out of memory) must not become a blank face that
// a generator would animate as if it were the picture.
void TestImagePrep::nullPictureGivesNoCanvas()
{
    QVERIFY(fitToSquareCanvas(QImage(), 64, Qt::white).isNull());
    QVERIFY(fitToSquareCanvas(cropFacePicture(QImage()), 64, Qt::transparent).isNull());
}

void TestImagePrep::opaqueJpegWithWhiteBorder()
{
    testutils::Sandbox sandbox;
    QImage picture = testutils::solidImage(64, 48, Qt::white, QImage::Format_RGB32);
    QPainter painter(&picture);
    // The block covers x 16..47 and y 16..31. Its edges lie on multiples of 16, in line with
    // JPEG's coding blocks, which limits how far compression noise spreads into the white.
    painter.fillRect(QRect(16, 16, 32, 16), QColor(20, 60, 160));
    painter.end();
    const QString path = sandbox.filePath(QStringLiteral("bordered.jpg"));
    QVERIFY(picture.save(path, "JPEG", 100));
    const QImage jpeg = loadPicture(path);
    QVERIFY(!jpeg.isNull());

    // A JPEG has no alpha, so every pixel is visible and the alpha crop keeps the white border.
    const QImage whole = cropToContent(jpeg);
    QCOMPARE(whole.size(), QSize(64, 48));
    QCOMPARE(whole.format(), QImage::Format_ARGB32);

    const QImage trimmed = cropBorderColour(jpeg);
    QCOMPARE(trimmed.format(), QImage::Format_ARGB32);
    // The whole block is kept; JPEG ringing may add one pixel on each side, never more.
    const QSize block(32, 16);
    QVERIFY2(trimmed.width() >= block.width() && trimmed.width() <= block.width() + 2
                 && trimmed.height() >= block.height() && trimmed.height() <= block.height() + 2,
             qPrintable(QStringLiteral("%1x%2").arg(trimmed.width()).arg(trimmed.height())));
    // An opaque picture must take the border crop; the alpha crop would give 64 x 48 here.
    QCOMPARE(cropFacePicture(jpeg).size(), trimmed.size());
}

void TestImagePrep::borderTolerance_data()
{
    QTest::addColumn<QColor>("inner");
    QTest::addColumn<bool>("trimmed");
    // Border colour (100, 100, 100); one inner pixel at (6, 4) in a 13 x 9 picture.
    QTest::newRow("+2 red is border") << QColor(102, 100, 100) << false;
    // The tolerance applies to each channel separately: the differences add up to 4, yet none
    // exceeds 2, so the pixel is still border.
    QTest::newRow("-2 green, +2 blue is border") << QColor(100, 98, 102) << false;
    QTest::newRow("only alpha differs is border") << QColor(100, 100, 100, 0) << false;
    QTest::newRow("+3 red is content") << QColor(103, 100, 100) << true;
    QTest::newRow("-3 blue is content") << QColor(100, 100, 97) << true;
}

void TestImagePrep::borderTolerance()
{
    QFETCH(QColor, inner);
    QFETCH(bool, trimmed);
    QImage picture = testutils::solidImage(13, 9, QColor(100, 100, 100));
    picture.setPixel(6, 4, inner.rgba());

    const QImage cropped = cropBorderColour(picture);
    QCOMPARE(cropped.format(), QImage::Format_ARGB32);
    // With no content found, the whole picture comes back rather than an empty one.
    QCOMPARE(cropped.size(), trimmed ? QSize(1, 1) : QSize(13, 9));
    if (trimmed)
        QCOMPARE(cropped.pixel(0, 0), inner.rgba());
}

void TestImagePrep::isFullyOpaque_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("opaque");

    QTest::newRow("RGB32") << testutils::solidImage(5, 5, Qt::red, QImage::Format_RGB32) << true;
    QTest::newRow("ARGB32 all 255") << testutils::solidImage(5, 5, Qt::red) << true;
    QImage one = testutils::solidImage(5, 5, Qt::red);
    // The last pixel is the one changed, so a scan that stops early would miss it.
    one.setPixel(4, 4, qRgba(255, 0, 0, 254));
    QTest::newRow("ARGB32 one pixel 254") << one << false;
    QTest::newRow("RGBA8888 one pixel 254") << one.convertToFormat(QImage::Format_RGBA8888) << false;
    QTest::newRow("RGBA8888 all 255")
        << testutils::solidImage(5, 5, Qt::red, QImage::Format_RGBA8888) << true;
}

void TestImagePrep::isFullyOpaque()
{
    QFETCH(QImage, image);
    QFETCH(bool, opaque);
    // The leading :: is required: inside the class, the plain name finds the test slot, which
    // hides the function under test.
    QCOMPARE(::isFullyOpaque(image), opaque);
}

void TestImagePrep::cropFacePicturePicksTheCrop()
{
    // Opaque: a grey frame around a red block -> the border crop.
    QImage opaque = testutils::solidImage(20, 10, Qt::gray, QImage::Format_RGB32);
    // The temporary painter is destroyed at the end of the statement, which ends painting before
    // the image is read.
    QPainter(&opaque).fillRect(QRect(5, 2, 4, 3), Qt::red);
    const QImage face = cropFacePicture(opaque);
    QCOMPARE(face.format(), QImage::Format_ARGB32);
    COMPARE_IMAGES(face, opaque.copy(QRect(5, 2, 4, 3)));

    // With transparency: the alpha crop, which ignores the faint pixel the border crop would
    // count (its colour differs from the transparent top-left pixel).
    QImage cutout = testutils::solidImage(20, 10, Qt::transparent);
    QPainter(&cutout).fillRect(QRect(12, 6, 3, 2), Qt::blue);
    cutout.setPixel(0, 9, qRgba(255, 255, 255, 5));
    const QImage cut = cropFacePicture(cutout);
    QCOMPARE(cut.format(), QImage::Format_ARGB32);
    COMPARE_IMAGES(cut, cutout.copy(QRect(12, 6, 3, 2)));
    // Proves the two crops really differ here: counting the faint pixel at (0, 9) stretches the
    // box to x 0..14, y 6..9, or 15 x 4, against 3 x 2 for the alpha crop.
    QVERIFY(cropBorderColour(cutout).size() != cut.size());
}

// The moc include below is needed because a Q_OBJECT class defined in a .cpp file has its
// generated code compiled as part of that file.
ROTOLOOP_TEST_MAIN(TestImagePrep)
#include "tst_imageprep.moc"
