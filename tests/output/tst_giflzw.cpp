// The GIF encoder's LZW coder, read back by giflib, by Qt's reader and by the program's own strict
// check: every pixel comes back as its index or, where it has one, as its alternative, however
// often the dictionary fills up and is reset or kept.

#include <QBuffer>
#include <QImageReader>
#include <QTemporaryFile>
#include <QTest>

#include "output/gif/gifdecode.h"
#include "output/gif/giflzw.h"
#include "codedgif.h"
#include "fixtures.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

int readFromBuffer(GifFileType* gif, GifByteType* data, int length)
{
    return int(static_cast<QBuffer*>(gif->UserData)->read(reinterpret_cast<char*>(data), length));
}

// giflib's indices of the GIF's one frame.
std::vector<uchar> giflibIndices(QByteArray gif, QString* failure)
{
    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    int error = 0;
    GifFileType* file = DGifOpen(&buffer, readFromBuffer, &error);
    if (!file) {
        *failure = QStringLiteral("giflib cannot open it");
        return {};
    }
    std::vector<uchar> indices;
    if (DGifSlurp(file) == GIF_OK && file->ImageCount == 1) {
        const SavedImage& image = file->SavedImages[0];
        indices.assign(image.RasterBits, image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
    } else {
        *failure = QStringLiteral("giflib cannot read it: %1").arg(QString::fromLatin1(GifErrorString(file->Error)));
    }
    DGifCloseFile(file, &error);
    return indices;
}

} // namespace

class TestGifLzw : public QObject
{
    Q_OBJECT

private slots:
    void readsBackInEveryDecoder_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("withAlternatives");
        // Noise fills the dictionary every few thousand pixels; a smooth ramp keeps a full one
        // useful; runs and a lone pixel are the short extremes; two colours take the smallest
        // code size GIF allows.
        QTest::newRow("noise, 256 colours") << "noise" << 300 << 200 << 8 << false;
        QTest::newRow("noise, 16 colours") << "noise" << 300 << 200 << 4 << false;
        QTest::newRow("ramp") << "ramp" << 400 << 300 << 8 << false;
        QTest::newRow("runs") << "runs" << 256 << 64 << 8 << false;
        QTest::newRow("one pixel") << "noise" << 1 << 1 << 8 << false;
        QTest::newRow("two colours") << "noise" << 128 << 128 << 1 << false;
        QTest::newRow("noise with alternatives") << "noise" << 300 << 200 << 8 << true;
        QTest::newRow("ramp with alternatives") << "ramp" << 400 << 300 << 8 << true;
    }
    void readsBackInEveryDecoder()
    {
        QFETCH(QString, pattern);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, bits);
        QFETCH(bool, withAlternatives);
        std::mt19937 random(7);
        const int colours = 1 << bits;
        std::vector<uchar> pixels(size_t(width) * size_t(height));
        std::vector<uchar> alternatives;
        for (size_t i = 0; i < pixels.size(); ++i) {
            const int x = int(i % size_t(width)), y = int(i / size_t(width));
            pixels[i] = uchar(pattern == QLatin1String("noise") ? int(random() % unsigned(colours))
                              : pattern == QLatin1String("ramp") ? (x / 3 + y / 5 + int(random() % 3)) % colours
                                                                 : (x / 37 + y) % colours);
        }
        if (withAlternatives) {
            // Every third pixel may as well be the last index: a choice of two in patches.
            alternatives = pixels;
            for (size_t i = 0; i < pixels.size(); ++i)
                if ((i / 7) % 3 == 0)
                    alternatives[i] = uchar(colours - 1);
        }
        const QByteArray gif = testutils::oneFrameGif(pixels, width, height, bits, alternatives);

        QString failure;
        const std::vector<uchar> decoded = giflibIndices(gif, &failure);
        QVERIFY2(decoded.size() == pixels.size(), qPrintable(failure));
        for (size_t i = 0; i < pixels.size(); ++i)
            QVERIFY2(decoded[i] == pixels[i] || (withAlternatives && decoded[i] == alternatives[i]),
                     qPrintable(QStringLiteral("pixel %1: %2, not %3").arg(i).arg(decoded[i]).arg(pixels[i])));

        // Qt's reader sees the same pixels as giflib.
        QByteArray copy = gif;
        QBuffer buffer(&copy);
        QImageReader reader(&buffer, "gif");
        const QImage image = reader.read().convertToFormat(QImage::Format_RGB32);
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        for (size_t i = 0; i < pixels.size(); ++i) {
            const int x = int(i % size_t(width)), y = int(i / size_t(width));
            QCOMPARE(image.pixel(x, y), testutils::indexColour(decoded[i]));
        }

        // And the strict check the program holds GIFs to finds nothing wrong.
        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(file.write(gif), qint64(gif.size()));
        QVERIFY(file.flush());
        QString reason;
        QVERIFY2(decodeGifFrames(file.handle(), gif.size(), &reason), qPrintable(reason));
    }

    // Where a pixel may be either of two indices, the coder takes the one that makes long
    // strings: noise that could all be one index codes to almost nothing.
    void takesTheAlternativeThatCodesShorter()
    {
        std::mt19937 random(3);
        std::vector<uchar> pixels(200 * 200);
        for (uchar& p : pixels)
            p = uchar(random() % 256);
        const std::vector<uchar> zeros(pixels.size(), 0);
        QByteArray alone, choosing;
        appendGifImageData(pixels.data(), nullptr, pixels.size(), 8, &alone);
        appendGifImageData(pixels.data(), zeros.data(), pixels.size(), 8, &choosing);
        QVERIFY2(choosing.size() * 20 < alone.size(),
                 qPrintable(QStringLiteral("%1 bytes with the choice, %2 without").arg(choosing.size()).arg(alone.size())));
    }
    // With a tolerance, a pixel marked loose may come back as a colour near its own, never as one
    // further away, and only where that codes shorter; pixels not marked keep their index, and
    // what the coder reports it wrote is what a decoder reads.
    void movesColoursOnlyWithinTheTolerance()
    {
        constexpr int width = 256, height = 120, tolerance = 6;
        // A grey ramp, one step per entry; the last entry is transparent.
        std::vector<std::array<uchar, 3>> palette;
        for (int i = 0; i < 256; ++i)
            palette.push_back({uchar(i), uchar(i), uchar(i)});
        const GifNearColours near = gifNearColours(palette, 255, tolerance);
        std::mt19937 random(5);
        std::vector<uchar> pixels(size_t(width) * height), loose(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            const int x = int(i % width);
            pixels[i] = uchar(std::clamp(x / 2 + int(random() % 9) - 4, 0, 254));
            loose[i] = (i / 5) % 4 != 0;
        }
        QByteArray strict, lossy;
        appendGifImageData(pixels.data(), nullptr, pixels.size(), 8, &strict);
        std::vector<uchar> chosen(pixels.size());
        appendGifImageData(pixels.data(), nullptr, pixels.size(), 8, &lossy, &near, loose.data(), chosen.data());
        QVERIFY2(lossy.size() * 10 < strict.size() * 9,
                 qPrintable(QStringLiteral("%1 bytes moving colours, %2 not").arg(lossy.size()).arg(strict.size())));

        QString failure;
        // The same stream in a file of its own, read back by giflib.
        std::vector<QRgb> colours;
        for (const auto& c : palette)
            colours.push_back(qRgb(c[0], c[1], c[2]));
        const QByteArray file = testutils::gifAround(width, height, 8, colours, lossy);
        const std::vector<uchar> decoded = giflibIndices(file, &failure);
        QVERIFY2(decoded.size() == pixels.size(), qPrintable(failure));
        int moved = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            QCOMPARE(decoded[i], chosen[i]);
            if (!loose[i])
                QCOMPARE(decoded[i], pixels[i]);
            QVERIFY(decoded[i] != 255);
            QVERIFY(std::abs(int(decoded[i]) - int(pixels[i])) * std::sqrt(3.0) <= tolerance);
            moved += decoded[i] != pixels[i];
        }
        QVERIFY(moved > 0);
    }
};

ROTOLOOP_TEST_MAIN(TestGifLzw)
#include "tst_giflzw.moc"
