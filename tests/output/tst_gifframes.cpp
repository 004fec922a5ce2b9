// How the GIF encoder lays each frame over the one before: the rectangle it is cut to, whether it
// is cleared after it is shown, and which of its pixels are left to the canvas.

#include <QTest>

#include "output/gif/gifframes.h"
#include "fixtures.h"

#include <algorithm>
#include <optional>

namespace {

constexpr int kEdge = 8;

// A cut frame (RGBA bytes, transparent pixels all zero): `background` everywhere (0 for
// transparent), a 2 x 2 red square at (x, 3) unless x < 0.
QImage frameWith(int x, QRgb background)
{
    QImage image(kEdge, kEdge, QImage::Format_ARGB32);
    const auto put = [&](int px, int py, QRgb c) {
        uchar* p = image.scanLine(py) + px * 4;
        p[0] = uchar(qRed(c));
        p[1] = uchar(qGreen(c));
        p[2] = uchar(qBlue(c));
        p[3] = uchar(qAlpha(c));
    };
    for (int py = 0; py < kEdge; ++py)
        for (int px = 0; px < kEdge; ++px)
            put(px, py, background);
    if (x >= 0)
        for (int py = 3; py < 5; ++py)
            for (int px = x; px < x + 2; ++px)
                put(px, py, qRgba(255, 0, 0, 255));
    return image;
}

} // namespace

class TestGifFrames : public QObject
{
    Q_OBJECT

private slots:
    void layout_data()
    {
        const QRgb blue = qRgba(0, 0, 255, 255);
        QTest::addColumn<int>("index");
        QTest::addColumn<QList<int>>("squares"); // twoBefore, before, frame, after (-9: none)
        QTest::addColumn<uint>("background");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<bool>("clearAfter");
        QTest::addColumn<int>("left"); // pixels of the rect left to the canvas
        QTest::addColumn<int>("kept"); // opaque pixels of the rect as they were in the frame before
        QTest::addColumn<int>("lasting"); // and as they will be in the frame after

        // Nothing changes: a single pixel, left to the canvas, nothing cleared.
        QTest::newRow("still") << 2 << QList<int>{2, 2, 2, 2} << uint(blue) << QRect(0, 0, 1, 1) << false << 1 << 1 << 1;
        // On an opaque background only the columns that changed are written; the one the square
        // covers in both frames is left as it is.
        QTest::newRow("moving on opaque") << 2 << QList<int>{0, 1, 2, 3} << uint(blue) << QRect(1, 3, 3, 2)
                                          << false << 2 << 2 << 4;
        // On transparent the square leaves pixels behind that only clearing makes transparent
        // again: the frame before was cleared (so the frame draws all it shows inside that
        // frame's rectangle, the column the square covers in both as well), and this one is
        // cleared too, its rectangle taking in the pixels that vanish next.
        QTest::newRow("moving on transparent") << 2 << QList<int>{0, 1, 2, 3} << 0u << QRect(1, 3, 3, 2)
                                               << true << 2 << 2 << 2;
        // The first frame draws what it shows, on an empty canvas.
        QTest::newRow("first frame") << 0 << QList<int>{-9, -9, 4, 4} << 0u << QRect(4, 3, 2, 2) << false << 0 << 0 << 4;
        // The last frame is laid out before the first again: the square jumps back, so the
        // pixels it leaves are cleared.
        QTest::newRow("last frame before the first") << 5 << QList<int>{3, 4, 5, 0} << 0u << QRect(4, 3, 3, 2)
                                                     << true << 2 << 2 << 0;
    }
    void layout()
    {
        QFETCH(int, index);
        QFETCH(QList<int>, squares);
        QFETCH(uint, background);
        QFETCH(QRect, rect);
        QFETCH(bool, clearAfter);
        QFETCH(int, left);
        QFETCH(int, kept);
        QFETCH(int, lasting);
        std::optional<QImage> frames[4];
        for (int k = 0; k < 4; ++k)
            if (squares.at(k) != -9)
                frames[k] = frameWith(squares.at(k), QRgb(background));
        const GifFrameLayout layout = layOutGifFrame(index, frames[0] ? &*frames[0] : nullptr,
                                                     frames[1] ? &*frames[1] : nullptr, *frames[2],
                                                     frames[3] ? &*frames[3] : nullptr);
        QCOMPARE(layout.rect, rect);
        QCOMPARE(layout.clearAfter, clearAfter);
        QCOMPARE(int(layout.leaveToCanvas.size()), rect.width() * rect.height());
        QCOMPARE(int(std::count(layout.leaveToCanvas.begin(), layout.leaveToCanvas.end(), true)), left);
        QCOMPARE(int(layout.unchanged.size()), rect.width() * rect.height());
        QCOMPARE(int(std::count(layout.unchanged.begin(), layout.unchanged.end(), true)), kept);
        QCOMPARE(int(layout.lasting.size()), rect.width() * rect.height());
        QCOMPARE(int(std::count(layout.lasting.begin(), layout.lasting.end(), true)), lasting);
    }
};

ROTOLOOP_TEST_MAIN(TestGifFrames)
#include "tst_gifframes.moc"
