// The streaming output stage: frames drawn and encoded on workers and written in index order,
// with only a few frames alive whatever the frame count; the same file whatever the number of
// threads; a failure or a cancel leaves the old file as it was and no temporary file.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTest>
#include <QThread>

#include "output/encoder.h"
#include "output/framestream.h"
#include "output/gif/gifencoder.h"
#include "output/outputfile.h"
#include "base/runcontrol.h"
#include "output/writeanimation.h"
#include "fixtures.h"

#include <atomic>
#include <functional>
#include <cstdlib>

using testutils::LiveFrames;
using testutils::Sandbox;

namespace {

// Writes "<index>;" for every frame, after a pause that differs from frame to frame, so workers
// finish out of order; counts the frames it holds at once.
class OrderEncoder : public FrameEncoder
{
public:
    std::atomic<int> holding{0};
    std::atomic<int> peakHolding{0};
    // How far ahead of the last frame written a frame was started, at most.
    std::atomic<int> peakAhead{0};
    const RunControl* control = nullptr;

    bool begin(const EncoderSetup&, const FrameSampler&, QByteArray* head, QString*) override
    {
        *head = "head;";
        return true;
    }
    bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString*) override
    {
        const int now = ++holding;
        int seen = peakHolding.load();
        while (now > seen && !peakHolding.compare_exchange_weak(seen, now)) {}
        const int ahead = index - control->framesDone();
        int farthest = peakAhead.load();
        while (ahead > farthest && !peakAhead.compare_exchange_weak(farthest, ahead)) {}
        QThread::usleep(unsigned((index * 7919) % 5) * 300);
        frame = QImage();
        --holding;
        *bytes = QByteArray::number(index) + ';';
        return true;
    }
    qint64 bytesPerFrame() const override { return 1; }
    bool finish(qint64 bytesSoFar, QByteArray* tail, QList<FilePatch>* patches, QString*) override
    {
        *tail = "tail";
        // The head's first byte becomes the length the file had before the tail.
        patches->append({0, QByteArray::number(bytesSoFar % 10)});
        return true;
    }
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Animation paintedAnimation(int frames, int size, LiveFrames* live = nullptr)
{
    Animation animation;
    animation.frameSize = size;
    animation.frameCount = frames;
    animation.fps = 10;
    animation.frame = [size, frames, live](int index) {
        QImage image = live ? live->make(size) : QImage(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor::fromHsv(index * 360 / frames, 200, 230));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(size / 2.0 + (index % 7) - 3, size / 2.0), size / 3.0, size / 4.0);
        return image;
    };
    return animation;
}

// Frames of `size` x `size` whose pixel (x, y) in frame `index` is pixel(x, y, index).
Animation pixelAnimation(int frames, int size, const std::function<QRgb(int x, int y, int index)>& pixel)
{
    Animation animation;
    animation.frameSize = size;
    animation.frameCount = frames;
    animation.fps = 10;
    animation.frame = [size, pixel](int index) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                image.setPixel(x, y, pixel(x, y, index));
        return image;
    };
    return animation;
}

// Frames of thousands of colours (the palette is chosen, not just taken), a transparent corner
// that moves.
Animation gradientAnimation(int frames, int size)
{
    return pixelAnimation(frames, size, [size](int x, int y, int index) {
        return x + y < index % size ? qRgba(0, 0, 0, 0)
                                    : qRgb((x * 4 + index) & 255, (y * 4) & 255, (x * y + index * 7) & 255);
    });
}

// Frames whose every pixel has a colour of its own, as a detailed photograph's do, moving along
// the rows from frame to frame.
Animation noiseAnimation(int frames, int size)
{
    return pixelAnimation(frames, size, [](int x, int y, int index) {
        const quint32 h = quint32((x + index) * 73856093) ^ quint32(y * 19349663);
        return qRgb(int(h * 2654435761u >> 24), int(h * 40503u >> 8) & 255, int(h * 97u) & 255);
    });
}

} // namespace

class TestFrameStream : public QObject
{
    Q_OBJECT

private slots:
    void writesInIndexOrderWithABoundedWindow_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("4 threads") << 4;
        QTest::newRow("one per core") << 0;
    }
    void writesInIndexOrderWithABoundedWindow()
    {
        QFETCH(int, threads);
        const int workers = threads > 0 ? threads : QThread::idealThreadCount();
        Sandbox sandbox;
        const QString path = sandbox.filePath(QStringLiteral("out.bin"));
        LiveFrames live;
        const Animation animation = paintedAnimation(300, 16, &live);
        RunControl control;
        OrderEncoder encoder;
        encoder.control = &control;
        OutputFile file(path);
        QString error;
        QVERIFY2(file.open(&error), qPrintable(error));
        FrameStreamOptions options;
        options.threads = threads;
        options.control = &control;
        QVERIFY2(streamFrames(animation, encoder, file, &error, options), qPrintable(error));
        QVERIFY2(file.commit(&error), qPrintable(error));

        QByteArray expected = "head;";
        for (int i = 0; i < 300; ++i)
            expected += QByteArray::number(i) + ';';
        expected[0] = char('0' + expected.size() % 10);
        expected += "tail";
        QCOMPARE(readAll(path), expected);
        // Each worker holds the one frame it draws and encodes; nothing else keeps a frame.
        QCOMPARE(live.made.load(), 300);
        QCOMPARE(live.live.load(), 0);
        QVERIFY2(live.peak.load() <= workers,
                 qPrintable(QStringLiteral("%1 frames alive with %2 workers").arg(live.peak).arg(workers)));
        QVERIFY(encoder.peakHolding.load() <= workers);
        // Frames finished early wait for their turn, but no worker runs further ahead of the
        // file than two frames per worker.
        QVERIFY2(encoder.peakAhead.load() < 2 * workers,
                 qPrintable(QStringLiteral("a frame started %1 ahead").arg(encoder.peakAhead)));
    }

    // A frame that shows an earlier frame's picture again (a boomerang's way back) is that picture,
    // drawn once while the budget holds it and drawn again beyond it; the file is the same either
    // way, and nothing is kept once the last frame that shows it is written.
    void repeatedPicturesDrawnOnce_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<int>("draws");
        // 40 frames: the way there 0 .. 20, the way back 19 .. 1 showing 19 .. 1 again.
        QTest::newRow("one thread, room for all") << 1 << kDefaultRepeatBudget << 21;
        QTest::newRow("4 threads, room for all") << 4 << kDefaultRepeatBudget << -1;
        QTest::newRow("no room: drawn again") << 4 << qint64(0) << 40;
        // Room for five 16 x 16 pictures: the first five kept, the rest drawn again.
        QTest::newRow("one thread, room for five") << 1 << qint64(5 * 16 * 16 * 4) << 21 + 14;
    }
    void repeatedPicturesDrawnOnce()
    {
        QFETCH(int, threads);
        QFETCH(qint64, budget);
        QFETCH(int, draws);
        Animation animation = paintedAnimation(40, 16);
        for (int i = 0; i < 40; ++i)
            animation.samePicture.append(i <= 20 ? i : 40 - i);
        std::atomic<int> drawn{0};
        const FrameFunction paint = animation.frame;
        const QList<int> same = animation.samePicture;
        animation.frame = [&drawn, paint, same](int index) {
            ++drawn;
            return paint(same.at(index));
        };
        // Remembers each frame's pixels.
        class PixelEncoder : public OrderEncoder
        {
        public:
            bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString*) override
            {
                *bytes = QByteArray::number(index) + ':'
                         + QByteArray(reinterpret_cast<const char*>(frame.constBits()),
                                      int(frame.sizeInBytes())).toHex() + ';';
                frame.setPixel(0, 0, qRgba(1, 2, 3, 4)); // writes into its frame, as encoders may
                return true;
            }
        };
        Sandbox sandbox;
        const QString path = sandbox.filePath(QStringLiteral("out.bin"));
        PixelEncoder encoder;
        RunControl control;
        encoder.control = &control;
        OutputFile file(path);
        QString error;
        QVERIFY2(file.open(&error), qPrintable(error));
        FrameStreamOptions options;
        options.threads = threads;
        options.repeatBudget = budget;
        options.control = &control;
        QVERIFY2(streamFrames(animation, encoder, file, &error, options), qPrintable(error));
        QVERIFY2(file.commit(&error), qPrintable(error));
        if (draws >= 0)
            QCOMPARE(drawn.load(), draws);
        else
            QVERIFY2(drawn.load() >= 21 && drawn.load() < 40, qPrintable(QString::number(drawn.load())));

        // Frame i of the way back carries the pixels of frame 40 - i as drawn: the encoder's
        // write into the way there's frame did not reach the picture kept for the way back.
        const QList<QByteArray> chunks = readAll(path).split(';');
        QMap<int, QByteArray> pixels;
        for (const QByteArray& chunk : chunks) {
            const qsizetype colon = chunk.indexOf(':');
            if (colon > 0)
                pixels.insert(chunk.left(colon).toInt(), chunk.mid(colon + 1));
        }
        QCOMPARE(pixels.size(), 40);
        for (int i = 21; i < 40; ++i)
            QCOMPARE(pixels.value(i), pixels.value(40 - i));
        QVERIFY(pixels.value(1) != pixels.value(2));
        const QImage first = paintedAnimation(40, 16).frame(1);
        QCOMPARE(pixels.value(39), QByteArray(reinterpret_cast<const char*>(first.constBits()),
                                              int(first.sizeInBytes())).toHex());
    }

    // The GIF encoder holds its palette's samples a few at a time, the first frames drawn ahead
    // while it chooses the palette (two per worker), and then one frame per worker, however long
    // the loop.
    void gifEncoderKeepsFewFrames()
    {
        Sandbox sandbox;
        const QString path = sandbox.filePath(QStringLiteral("long.gif"));
        LiveFrames live;
        const Animation animation = paintedAnimation(400, 24, &live);
        OutputOptions options;
        options.threads = 4;
        QString error;
        QVERIFY2(writeAnimation(animation, options, path, &error), qPrintable(error));
        QCOMPARE(live.live.load(), 0);
        QVERIFY2(live.peak.load() <= std::max(kGifPaletteSampleFrames, 4) + 2 * options.threads,
                 qPrintable(QStringLiteral("%1 frames alive at once").arg(live.peak)));
        QCOMPARE(QImageReader(path).imageCount(), 400);
    }

    // Each frame is encoded on its own against the one palette, and the palette's samples reach
    // its histogram in one order, so the file does not depend on which worker took which frame
    // or sample: one thread, several, or a system that refuses every thread.
    void sameGifWhateverTheThreads_data()
    {
        QTest::addColumn<int>("colours");
        QTest::newRow("few colours") << 0;
        QTest::newRow("thousands of colours") << 1;
        // A photograph's spread: the palette comes from colour bins the workers count together.
        QTest::newRow("colours all over") << 2;
    }
    void sameGifWhateverTheThreads()
    {
        QFETCH(int, colours);
        Sandbox sandbox;
        const Animation animation = colours == 2   ? noiseAnimation(30, 96)
                                    : colours == 1 ? gradientAnimation(40, 64)
                                                   : paintedAnimation(40, 48);
        QByteArray reference;
        for (const int threads : {1, 3, 8, -1}) {
            const QString path = sandbox.filePath(QStringLiteral("t%1.gif").arg(threads));
            OutputFile file(path);
            QString error;
            QVERIFY2(file.open(&error), qPrintable(error));
            FrameStreamOptions options;
            options.threads = threads > 0 ? threads : 8;
            if (threads < 0)
                options.mayStartThread = [](int) { return false; };
            const std::unique_ptr<FrameEncoder> encoder = makeGifEncoder();
            QVERIFY2(streamFrames(animation, *encoder, file, &error, options), qPrintable(error));
            QVERIFY2(file.commit(&error), qPrintable(error));
            const QByteArray bytes = readAll(path);
            QVERIFY(bytes.startsWith("GIF89a") && bytes.endsWith(';'));
            if (reference.isEmpty())
                reference = bytes;
            QVERIFY2(bytes == reference, qPrintable(QStringLiteral("%1 threads differ").arg(threads)));
        }
    }

    // A frame that cannot be drawn, and a cancel in the middle of the run, end it with their
    // message; the GIF that was there stays byte for byte and no temporary file is left.
    void failureAndCancelKeepTheOldFile_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<int>("frame");
        QTest::newRow("frame 57 cannot be drawn") << false << 57;
        QTest::newRow("cancelled at frame 57") << true << 57;
        // Frame 100 is the first of the palette's samples: the run ends in its set-up.
        QTest::newRow("cancelled while the palette is chosen") << true << 100;
    }
    void failureAndCancelKeepTheOldFile()
    {
        QFETCH(bool, cancel);
        QFETCH(int, frame);
        Sandbox sandbox;
        const QString path = sandbox.writeFile(QStringLiteral("old.gif"), "the old GIF");
        RunControl control;
        Animation animation = paintedAnimation(200, 32);
        const FrameFunction draw = animation.frame;
        animation.frame = [&](int index) {
            if (index == frame) {
                if (!cancel)
                    return QImage();
                control.cancel();
            }
            return draw(index);
        };
        OutputOptions options;
        QString error;
        QVERIFY(!writeAnimation(animation, options, path, &error, &control));
        // A failure for memory carries the run's figures: the frame size and the encodings at once.
        if (cancel)
            QCOMPARE(error, QStringLiteral("Cancelled."));
        else
            QVERIFY2(QRegularExpression(QStringLiteral(
                         "^Could not draw frame %2: not enough memory \\(frames of %1 x %1, \\d+ at once\\)$")
                                            .arg(animation.frameSize)
                                            .arg(frame))
                         .match(error)
                         .hasMatch(),
                     qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("the old GIF"));
        QCOMPARE(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("old.gif")});
        QVERIFY(control.framesDone() < 200);
        if (frame == 100)
            QCOMPARE(control.framesDone(), 0);
    }

    // Progress counts frames written into the file, to the last one.
    void progressCountsFramesWritten()
    {
        Sandbox sandbox;
        RunControl control;
        QString error;
        QVERIFY2(writeAnimation(paintedAnimation(30, 16), OutputOptions(),
                                sandbox.filePath(QStringLiteral("p.gif")), &error, &control),
                 qPrintable(error));
        QCOMPARE(control.stage(), RunControl::Stage::Encoding);
        QCOMPARE(control.frameTotal(), 30);
        QCOMPARE(control.framesDone(), 30);
    }
};

ROTOLOOP_TEST_MAIN(TestFrameStream)
#include "tst_framestream.moc"
