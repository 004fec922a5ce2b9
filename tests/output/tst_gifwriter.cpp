#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMovie>
#include <QTest>

#include "output/gifwriter.h"
#include "output/imagemagick.h"
#include "testutils.h"

#include <atomic>

using testutils::Sandbox;
using testutils::ScopedCurrentDir;

namespace {

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// Four frames in colours a GIF palette keeps exactly, so the order of the frames shows.
const QList<QColor> frameColours{Qt::red, Qt::green, Qt::blue, Qt::white};

QImage colourFrame(int i)
{
    return testutils::solidImage(40, 30, frameColours.at(i), QImage::Format_ARGB32_Premultiplied);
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
    QVERIFY2(writeAnimatedGif("gif_combo_XXXXXX", frameColours.size(), colourFrame, magick, 25,
                              "spin.gif", &error),
             qPrintable(error));
    QCOMPARE(entries(run), QStringList{"spin.gif"});

    const QString gif = run + "/spin.gif";
    QImageReader reader(gif);
    QCOMPARE(reader.format(), QByteArray("gif"));
    QCOMPARE(reader.imageCount(), frameColours.size());
    QCOMPARE(reader.size(), QSize(40, 30));
    // "-loop 0" is an endless loop, which Qt reports as -1.
    QCOMPARE(reader.loopCount(), -1);
    for (int i = 0; i < frameColours.size(); ++i) {
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), QSize(40, 30));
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
    QVERIFY(!writeAnimatedGif("gif_osc_XXXXXX", frameColours.size(),
                              [&](int i) { return i == nullFrame ? QImage() : colourFrame(i); },
                              magick, 10, "swing.gif", &error));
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
    QVERIFY(!writeAnimatedGif("gif_globe_XXXXXX", 3, [&](int i) { ++drawn; return colourFrame(i); },
                              "/bin/true", 10, sandbox.filePath("globe.gif"), &error));
    QCOMPARE(error, QString("Could not create temp directory."));
    QCOMPARE(drawn.load(), 0);
    QVERIFY(!QFile::exists(sandbox.filePath("globe.gif")));
}

ROTOLOOP_TEST_MAIN(TestGifWriter)
#include "tst_gifwriter.moc"
