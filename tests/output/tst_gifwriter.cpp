#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMovie>
#include <QTest>

#include "output/imagemagick/magickgif.h"
#include "output/imagemagick/imagemagick.h"
#include "output/imagemagick/workspace.h"
#include "base/ownermark.h"
#include "base/runcontrol.h"
#include "fixtures.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <numeric>
#include <thread>

using testutils::Sandbox;
using testutils::ScopedCurrentDir;

using testutils::entries;

namespace {

// Four frames in colours a GIF palette keeps exactly, so the order of the frames shows.
const QList<QColor> frameColours{Qt::red, Qt::green, Qt::blue, Qt::white};

QImage colourFrame(int i)
{
    return testutils::solidImage(40, 40, frameColours.at(i % frameColours.size()),
                                 QImage::Format_ARGB32_Premultiplied);
}

Animation animation(int frameCount, const FrameFunction& frame, int fps, int frameSize = 40)
{
    Animation result;
    result.frameSize = frameSize;
    result.frameCount = frameCount;
    result.fps = fps;
    result.frame = frame;
    return result;
}

// The delays of every frame of a GIF, in hundredths, as ImageMagick's own reader sees them.
QList<int> magickDelays(const QString& gif)
{
    QProcess identify;
    identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%T\n"), gif});
    if (!identify.waitForFinished(60000) || identify.exitCode() != 0)
        return {};
    QList<int> delays;
    for (const QByteArray& line : identify.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            delays.append(line.toInt());
    return delays;
}

} // namespace

class TestGifWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesALoopingGifAndNoWorkspace_data();
    void writesALoopingGifAndNoWorkspace();
    void failedRunLeavesNoWorkspace_data();
    void failedRunLeavesNoWorkspace();
    void unwritableWorkingDirectory();
    void loopLastsItsLength_data();
    void loopLastsItsLength();
    void tooLargeARunIsRefusedBeforeDrawing();
    void progressReachesTheTotal();
    void cancelLeavesTheOldGif_data();
    void cancelLeavesTheOldGif();
    void runPastTheStockLimitsSucceeds();
    void damagedGifReplacesNothing_data();
    void damagedGifReplacesNothing();
    void staleWorkspacesOfEndedRunsAreCleared();
};

void TestGifWriter::writesALoopingGifAndNoWorkspace_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain working folder") << "run";
    // ImageMagick would read "a:" as a format and "%d" as a frame number in the frame pattern.
    QTest::newRow("working folder with : and %") << "a:b %d 100%";
}

void TestGifWriter::writesALoopingGifAndNoWorkspace()
{
    QFETCH(QString, folder);
    const QString magick = findImageMagick();
    QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
    Sandbox sandbox;
    const QString run = sandbox.filePath(folder);
    QVERIFY(QDir().mkpath(run));
    ScopedCurrentDir cwd(run);

    QString error;
    QVERIFY2(writeAnimatedGif("gif_combo_XXXXXX", animation(frameColours.size(), colourFrame, 25),
                              magick, "spin.gif", &error),
             qPrintable(error));
    QCOMPARE(entries(run), QStringList{"spin.gif"});

    const QString gif = run + "/spin.gif";
    QImageReader reader(gif);
    QCOMPARE(reader.format(), QByteArray("gif"));
    QCOMPARE(reader.imageCount(), frameColours.size());
    QCOMPARE(reader.size(), QSize(40, 40));
    // "-loop 0" is an endless loop, which Qt reports as -1.
    QCOMPARE(reader.loopCount(), -1);
    for (int i = 0; i < frameColours.size(); ++i) {
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), QSize(40, 40));
        QCOMPARE(QColor(image.pixel(20, 15)), frameColours.at(i));
        // 25 frames per second: "-delay 4", four hundredths of a second per frame.
        QCOMPARE(reader.nextImageDelay(), 40);
    }

    QMovie movie(gif);
    QVERIFY(movie.isValid());
    QCOMPARE(movie.frameCount(), frameColours.size());
}

void TestGifWriter::failedRunLeavesNoWorkspace_data()
{
    QTest::addColumn<int>("nullFrame"); // -1: every frame draws
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("frame cannot be drawn")
        << 2 << QByteArray("exit 0\n") << "Could not draw frame 2 (frame_0002.png): not enough memory?";
    QTest::newRow("ImageMagick fails")
        << -1 << QByteArray("printf 'no good\\n' >&2\nexit 1\n") << "ImageMagick failed (exit 1): no good\n";
}

void TestGifWriter::failedRunLeavesNoWorkspace()
{
    QFETCH(int, nullFrame);
    QFETCH(QByteArray, script);
    QFETCH(QString, message);
    Sandbox tools;
    const QString magick = tools.writeScript("convert", script);
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());

    QString error;
    QVERIFY(!writeAnimatedGif(
        "gif_osc_XXXXXX",
        animation(frameColours.size(),
                  [&](int i) { return i == nullFrame ? QImage() : colourFrame(i); }, 10),
        magick, "swing.gif", &error));
    QCOMPARE(error, message);
    QCOMPARE(entries(sandbox.path()), QStringList());
}

// A working directory that no longer exists cannot hold a workspace, even for root, for whom
// a folder without write permission would still be writable.
void TestGifWriter::unwritableWorkingDirectory()
{
    Sandbox sandbox;
    const QString gone = sandbox.filePath("gone");
    QVERIFY(QDir().mkpath(gone));
    ScopedCurrentDir cwd(gone);
    QVERIFY(QDir().rmdir(gone));

    std::atomic<int> drawn{0};
    QString error;
    QVERIFY(!writeAnimatedGif("gif_globe_XXXXXX",
                              animation(3, [&](int i) { ++drawn; return colourFrame(i); }, 10),
                              "/bin/true", sandbox.filePath("globe.gif"), &error));
    QCOMPARE(error, QString("Could not create temp directory. The working folder: No such file or "
                            "directory."));
    QCOMPARE(drawn.load(), 0);
    QVERIFY(!QFile::exists(sandbox.filePath("globe.gif")));
}

// Real GIFs play for their chosen length: the delays read back by Qt's reader and by
// ImageMagick add up to the loop's length, none is below two hundredths (which players would
// show as ten), and a rate above 50 is made at 50 with the same length.
void TestGifWriter::loopLastsItsLength_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("frames"); // one second's worth at the rate the GIF is made at
    QTest::newRow("18 fps") << 18 << 18;
    QTest::newRow("24 fps") << 24 << 24;
    QTest::newRow("30 fps") << 30 << 30;
    QTest::newRow("50 fps") << 50 << 50;
    QTest::newRow("60 fps") << 60 << 50;
}

void TestGifWriter::loopLastsItsLength()
{
    QFETCH(int, fps);
    QFETCH(int, frames);
    const QString magick = findImageMagick();
    QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    QString error;
    QVERIFY2(writeAnimatedGif("gif_combo_XXXXXX", animation(frames, colourFrame, fps), magick,
                              "timed.gif", &error),
             qPrintable(error));

    QImageReader reader(sandbox.filePath("timed.gif"));
    QCOMPARE(reader.imageCount(), frames);
    int totalMs = 0;
    int shortestMs = INT_MAX;
    for (int i = 0; i < frames; ++i) {
        QVERIFY(!reader.read().isNull());
        totalMs += reader.nextImageDelay();
        shortestMs = std::min(shortestMs, reader.nextImageDelay());
    }
    QCOMPARE(totalMs, 1000);
    QVERIFY2(shortestMs >= 20, qPrintable(QString::number(shortestMs)));

    const QList<int> delays = magickDelays(sandbox.filePath("timed.gif"));
    QCOMPARE(delays.size(), frames);
    QCOMPARE(std::accumulate(delays.begin(), delays.end(), 0), 100);
    QVERIFY(*std::min_element(delays.begin(), delays.end()) >= 2);
    QVERIFY(*std::max_element(delays.begin(), delays.end())
            - *std::min_element(delays.begin(), delays.end()) <= 1);
}

// A run no machine can hold (the form's largest run, a hundred times over) is refused at once,
// saying what it needs and what to lower; no frame is drawn and nothing is left behind.
void TestGifWriter::tooLargeARunIsRefusedBeforeDrawing()
{
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    std::atomic<int> drawn{0};
    QString error;
    QVERIFY(!writeAnimatedGif("gif_combo_XXXXXX",
                              animation(125000, [&](int i) { ++drawn; return colourFrame(i); }, 50,
                                        2048),
                              "/bin/true", "huge.gif", &error));
    QVERIFY2(error.startsWith("Not enough disk space to make this GIF: its 125000 frames of 2048 "
                              "\u00d7 2048 pixels"),
             qPrintable(error));
    QVERIFY2(error.contains(" is free in " + QDir::currentPath() + ". "), qPrintable(error));
    QVERIFY2(error.endsWith("lower the frame rate, the duration or the size."), qPrintable(error));
    QCOMPARE(drawn.load(), 0);
    QCOMPARE(entries(sandbox.path()), QStringList());
}

// The stage moves from drawing to writing, and the frames done climb one by one to the total.
void TestGifWriter::progressReachesTheTotal()
{
    Sandbox tools;
    const QString magick = tools.writeScript("convert", testutils::fakeMagickPrologue() + "writeRunGif\n");
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    RunControl control;
    QList<int> seen;
    std::mutex seenMutex;
    const FrameFunction frame = [&](int i) {
        const std::lock_guard<std::mutex> lock(seenMutex);
        if (control.stage() != RunControl::Stage::DrawingFrames)
            return QImage();
        seen.append(control.framesDone());
        return colourFrame(i);
    };
    QString error;
    QVERIFY2(writeAnimatedGif("gif_osc_XXXXXX", animation(40, frame, 10), magick, "p.gif", &error,
                              &control),
             qPrintable(error));
    QCOMPARE(control.frameTotal(), 40);
    QCOMPARE(control.framesDone(), 40);
    QCOMPARE(control.stage(), RunControl::Stage::WritingGif);
    QCOMPARE(seen.size(), 40);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    QVERIFY(seen.last() < 40);
}

// Cancel while frames are drawn and while a slow ImageMagick assembles: the run ends with
// "Cancelled.", ImageMagick is ended, no workspace or temporary file stays, and the GIF that was
// there before is untouched.
void TestGifWriter::cancelLeavesTheOldGif_data()
{
    QTest::addColumn<bool>("duringAssembly");
    QTest::newRow("while drawing") << false;
    QTest::newRow("while ImageMagick runs") << true;
}

void TestGifWriter::cancelLeavesTheOldGif()
{
    QFETCH(bool, duringAssembly);
    Sandbox tools;
    const QString started = tools.filePath("started");
    // Marks that it started, then writes half a GIF and sleeps as a long assembly would.
    const QString magick = tools.writeScript(
        "convert", testutils::fakeMagickPrologue() + "touch '" + QFile::encodeName(started)
                       + "'\nwriteGif 'half a GIF'\nexec sleep 60\n");
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    const QString old = sandbox.writeFile("old.gif", "GIF89a old");

    RunControl control;
    const FrameFunction frame = [&](int i) {
        if (!duringAssembly && i == 5)
            control.cancel();
        return colourFrame(i);
    };
    QString error;
    bool written = true;
    QElapsedTimer timer;
    timer.start();
    std::thread run([&] {
        written = writeAnimatedGif("gif_globe_XXXXXX", animation(duringAssembly ? 4 : 400, frame, 10),
                                   magick, old, &error, &control);
    });
    if (duringAssembly) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 20000);
        control.cancel();
    }
    run.join();
    QVERIFY(!written);
    QCOMPARE(error, QString("Cancelled."));
    QVERIFY2(timer.elapsed() < 30000, "ImageMagick was not ended");
    QVERIFY(control.framesDone() < 400);
    QCOMPARE(entries(sandbox.path()), QStringList{"old.gif"});
    QFile file(old);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("GIF89a old"));
}

// 120 frames of 1024 x 1024 hold about 1 GB in ImageMagick's cache, past the stock policy's
// 256 MiB of memory, 512 MiB of map and 1 GiB of disk; with the run's own limits it is written.
void TestGifWriter::runPastTheStockLimitsSucceeds()
{
    const QString magick = findImageMagick();
    QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    const FrameFunction frame = [](int i) {
        return testutils::solidImage(1024, 1024, QColor::fromHsv(i * 3, 200, 220),
                                     QImage::Format_ARGB32_Premultiplied);
    };
    QString error;
    QVERIFY2(writeAnimatedGif("gif_combo_XXXXXX", animation(120, frame, 24, 1024), magick,
                              "big.gif", &error),
             qPrintable(error.left(2000)));
    QImageReader reader(sandbox.filePath("big.gif"));
    QCOMPARE(reader.imageCount(), 120);
    QCOMPARE(reader.size(), QSize(1024, 1024));
    QCOMPARE(entries(sandbox.path()), QStringList{"big.gif"});
}

ROTOLOOP_TEST_MAIN(TestGifWriter)
#include "tst_gifwriter.moc"

// ImageMagick exits 0 but its GIF is not the run's: the run fails with what is wrong, the GIF that
// was there stays byte for byte, and nothing of the run is left.
void TestGifWriter::damagedGifReplacesNothing_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("reason");
    QTest::newRow("garbage") << QByteArray("head -c 300000 /dev/urandom\n") << "it is not a GIF";
    QTest::newRow("cut to 30 bytes") << QByteArray("writeRunGif | head -c 30\n")
                                     << "it ends before its trailer";
    QTest::newRow("trailer missing") << QByteArray("writeRunGif | head -c -1\n")
                                     << "it ends before its trailer";
    QTest::newRow("a frame missing")
        << QByteArray("frames=$((frames - 1))\nwriteRunGif\n") << "it holds 3 frames, not 4";
    QTest::newRow("a stray byte") << QByteArray("writeRunGif | head -c -1\nprintf 'x;'\n")
                                  << "it holds a block no GIF has";
    // Whole blocks around data that does not decode. Each image is 1 x 1 on a table of two
    // colours with 3-bit codes: 4 clears, 5 ends, 6 is the first free one.
    QTest::newRow("a code beyond the table")
        << QByteArray("writeRunGif 2 2 '\\002\\174\\001\\000'\n") // clear, 7, end
        << "frame 2 does not decode: a code beyond its table";
    QTest::newRow("a frame without its pixel")
        << QByteArray("writeRunGif 2 1 '\\001\\054\\000'\n") // clear, end
        << "frame 1 does not decode: it ends before its last pixel";
    QTest::newRow("a pixel outside the colour table")
        << QByteArray("writeRunGif 2 3 '\\002\\134\\001\\000'\n") // clear, 3, end
        << "frame 3 does not decode: a pixel outside its colour table";
    QTest::newRow("more pixels than the frame")
        << QByteArray("writeRunGif 2 0 '\\002\\004\\012\\000'\n") // clear, 0, 0, end
        << "frame 0 does not decode: more pixels than the frame holds";
}

void TestGifWriter::damagedGifReplacesNothing()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, reason);
    Sandbox tools;
    const QString magick = tools.writeScript("convert", testutils::fakeMagickPrologue() + script);
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    const QString old = sandbox.writeFile("old.gif", "GIF89a old");
    QString error;
    QVERIFY(!writeAnimatedGif("gif_combo_XXXXXX", animation(4, colourFrame, 10), magick, "old.gif",
                              &error));
    QCOMPARE(error, QStringLiteral("ImageMagick wrote a damaged GIF (%1).").arg(reason));
    QFile file(old);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("GIF89a old"));
    QCOMPARE(entries(sandbox.path()), QStringList{"old.gif"});
}

// Workspaces that runs of this user left when they were killed are removed by the next run in that
// folder; a workspace of a run still going, one without a mark, and a link are left alone.
void TestGifWriter::staleWorkspacesOfEndedRunsAreCleared()
{
    Sandbox sandbox;
    ScopedCurrentDir cwd(sandbox.path());
    // The pid of a process that has ended (and been reaped).
    QProcess ended;
    ended.start("/bin/sh", {"-c", "echo $$"});
    QVERIFY(ended.waitForFinished());
    const QString deadMark =
        QStringLiteral("%1-1").arg(QString::fromLatin1(ended.readAllStandardOutput().trimmed()));
    const auto makeWorkspace = [&](const QString& name, const QString& mark) {
        QVERIFY(QDir().mkpath(sandbox.filePath(name + "/frames")));
        sandbox.writeFile(name + "/frames/frame_0000.png", "png");
        if (!mark.isEmpty())
            sandbox.writeFile(name + "/" + workspaceMarkName(), mark.toLatin1() + "\n");
    };
    makeWorkspace("gif_combo_Dead01", deadMark);
    makeWorkspace("gif_globe_Alive1", processMark());
    makeWorkspace("gif_osc_NoMark", QString());
    Sandbox elsewhere;
    QVERIFY(QDir().mkpath(elsewhere.filePath("target")));
    elsewhere.writeFile("target/" + workspaceMarkName(), deadMark.toLatin1() + "\n");
    QVERIFY(QFile::link(elsewhere.filePath("target"), sandbox.filePath("gif_osc_Link01")));

    Sandbox tools;
    const QString magick = tools.writeScript("convert", testutils::fakeMagickPrologue() + "writeRunGif\n");
    QString error;
    QVERIFY2(writeAnimatedGif("gif_combo_XXXXXX", animation(2, colourFrame, 10), magick, "new.gif",
                              &error),
             qPrintable(error));
    QCOMPARE(entries(sandbox.path()),
             (QStringList{"gif_globe_Alive1", "gif_osc_Link01", "gif_osc_NoMark", "new.gif"}));
    QVERIFY(QFileInfo::exists(elsewhere.filePath("target/" + workspaceMarkName())));
}
