/*
 * Tests how the frames on disk become a GIF through ImageMagick: finding the program, working out
 * frame delays, building its argument list, and running it so that a failure leaves the old GIF in
 * place. Most runs use a small shell script in place of ImageMagick, whose output, exit code or
 * signal is chosen by the test, so each outcome can be produced at will. Only the last test needs
 * an installed ImageMagick, because it checks how the real program reads awkward file names. Each
 * test works in its own sandbox folder and lists the output folder afterwards, so a leftover
 * temporary file would fail it.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTest>

#include "output/imagemagick/framesequence.h"
#include "output/imagemagick/imagemagick.h"
#include "fixtures.h"

#include <algorithm>
#include <numeric>

#include <sys/stat.h>

using testutils::Sandbox;
using testutils::ScopedCurrentDir;
using testutils::ScopedEnv;

using testutils::entries;

namespace {

// Gives an empty array both for an empty file and for one that cannot be opened, so a comparison
// with expected bytes also fails when the file is missing.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the process's umask for the lifetime of the object.
class ScopedUmask
{
public:
    // umask() returns the previous mask as it sets the new one, so one call both saves and sets.
    // The mask belongs to the whole process, which is why the destructor has to put it back before
    // other tests create files.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// Qt Test runs each slot whose name ends in _data first, then calls the slot of the same name
// without the suffix once per row of that table.
class TestImageMagick : public QObject
{
    Q_OBJECT

private slots:
    void findsMagickThenConvertOnPath_data();
    void findsMagickThenConvertOnPath();
    void frameDelays_data();
    void frameDelays();
    void argumentsInOrder();
    void successfulRunPassesTheArgumentsAndDropsWarnings();
    void failedRunKeepsTheOldFile_data();
    void failedRunKeepsTheOldFile();
    void finishedFileGetsNormalPermissions_data();
    void finishedFileGetsNormalPermissions();
    void symbolicLinkIsFollowed();
    void missingOutputFolderIsReported();
    void realImageMagickWritesExactlyTheNamedFile_data();
    void realImageMagickWritesExactlyTheNamedFile();
};

void TestImageMagick::findsMagickThenConvertOnPath_data()
{
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QStringList>("notExecutable");
    QTest::addColumn<QString>("expected");
    QTest::newRow("neither") << QStringList() << QStringList() << "";
    QTest::newRow("neither executable") << QStringList() << QStringList{"magick", "convert"} << "";
    QTest::newRow("convert only") << QStringList{"convert"} << QStringList() << "convert";
    QTest::newRow("magick only") << QStringList{"magick"} << QStringList() << "magick";
    QTest::newRow("both: magick first") << QStringList{"convert", "magick"} << QStringList() << "magick";
    // A file named magick is there but cannot be run, so a search by name alone would stop at it;
    // the search has to go on to convert.
    QTest::newRow("magick not executable") << QStringList{"convert"} << QStringList{"magick"}
                                           << "convert";
}

void TestImageMagick::findsMagickThenConvertOnPath()
{
    QFETCH(QStringList, executables);
    QFETCH(QStringList, notExecutable);
    QFETCH(QString, expected);
    Sandbox sandbox;
    // The "neither" row writes no files, so the folder is made here for PATH to name a real, empty
    // place.
    QVERIFY(QDir().mkpath(sandbox.binDir()));
    for (const QString& name : executables)
        QVERIFY(!sandbox.writeScript(name, "exit 0\n").isEmpty());
    for (const QString& name : notExecutable)
        QVERIFY(!sandbox.writeFile("bin/" + name, "#!/bin/sh\nexit 0\n").isEmpty());

    // PATH names only the sandbox's folder, so an ImageMagick installed on the machine cannot be
    // found in place of the scripts.
    ScopedEnv path("PATH", QFile::encodeName(sandbox.binDir()));
    QCOMPARE(findImageMagick(), expected.isEmpty() ? QString() : sandbox.binDir() + "/" + expected);
}

// The delays of a loop: none below two hundredths (players show those as ten), neighbours
// within one hundredth of each other, and the whole loop as long as its frames at the rate it
// is made at (above 50 fps the loop is made at 50 with the same length).
void TestImageMagick::frameDelays_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("total");    // hundredths
    QTest::addColumn<int>("shortest");
    QTest::addColumn<int>("longest");
    QTest::newRow("1 fps") << 1 << 3 << 300 << 100 << 100;
    QTest::newRow("10 fps") << 10 << 30 << 300 << 10 << 10;
    QTest::newRow("18 fps, 3 s") << 18 << 54 << 300 << 5 << 6;
    // One frame at 18 fps lasts 5.56 hundredths. It is rounded to 6, so a loop that does not fill
    // a whole second need not have an exact length.
    QTest::newRow("18 fps, 1 frame") << 18 << 1 << 6 << 6 << 6;
    QTest::newRow("24 fps, 5 s") << 24 << 120 << 500 << 4 << 5;
    QTest::newRow("30 fps, 2 s") << 30 << 60 << 200 << 3 << 4;
    QTest::newRow("50 fps, 25 s") << 50 << 1250 << 2500 << 2 << 2;
    // The frame count is already the one for 50 fps: 100 frames of 2 hundredths make 200, not the
    // 167 that 60 fps would give.
    QTest::newRow("60 fps made at 50") << 60 << 100 << 200 << 2 << 2;
    QTest::newRow("150 fps made at 50") << 150 << 50 << 100 << 2 << 2;
}

void TestImageMagick::frameDelays()
{
    QFETCH(int, fps);
    QFETCH(int, frames);
    QFETCH(int, total);
    QFETCH(int, shortest);
    QFETCH(int, longest);
    QCOMPARE(gifFrameRate(fps), std::min(fps, 50));
    const QList<int> delays = gifFrameDelays(fps, frames);
    // A failed QCOMPARE leaves the function, so the size is settled before min_element is
    // dereferenced and delays.at(i) is read below.
    QCOMPARE(delays.size(), frames);
    QCOMPARE(std::accumulate(delays.begin(), delays.end(), 0), total);
    QCOMPARE(*std::min_element(delays.begin(), delays.end()), shortest);
    QCOMPARE(*std::max_element(delays.begin(), delays.end()), longest);
    // Every whole number of seconds ends on a frame boundary exactly, not only the last one.
    int elapsed = 0;
    for (int i = 0; i < frames; ++i) {
        elapsed += delays.at(i);
        // At 18 fps the sum has to be 100 after frame 18 and 200 after frame 36, so rounding
        // errors may not build up and be made good only at the end. The single-frame row never
        // reaches such a boundary. The division is exact because the remainder is zero.
        if ((i + 1) % gifFrameRate(fps) == 0)
            QCOMPARE(elapsed, (i + 1) / gifFrameRate(fps) * 100);
    }
}

// Each frame file is named with its own delay, in index order past 10 000 frames too (a sort by
// name would put frame_10000 between frame_1000 and frame_1001); other files are left out.
void TestImageMagick::argumentsInOrder()
{
    Sandbox sandbox;
    const QString dir = sandbox.filePath("frames");
    for (const char* name : {"frame_10000.png", "frame_0002.png", "frame_1000.png", "frame_0000.png",
                             "frame_1001.png", "frame_0001.png", "frame_.png", "frame_x.png",
                             "notes.txt"})
        QVERIFY(!sandbox.writeFile(QString("frames/") + name, "x").isEmpty());
    QStringList expected{"-dispose", "Background"};
    const QStringList order{"0000", "0001", "0002", "1000", "1001", "10000"};
    // The ends of frames at 30 fps fall at 3.33, 6.67 and 10 hundredths, rounded to 3, 7 and 10,
    // which gives 3, 4, 3 over and over. The delay goes by position in the sorted list, not by the
    // number in the name: frame_1000 is fourth here and gets 3, while counting 1000 frames before
    // it would give 4.
    const QList<int> delays{3, 4, 3, 3, 4, 3};
    // ImageMagick applies -delay to the images read after it, so each delay has to stand before
    // its own file.
    for (int i = 0; i < order.size(); ++i)
        expected << "-delay" << QString::number(delays.at(i)) << dir + "/frame_" + order.at(i) + ".png";
    // These work on the images already read, so they follow the last frame. The threshold on the
    // alpha channel makes every pixel fully opaque or fully transparent, as GIF has no partial
    // transparency; "+channel" then ends the restriction to alpha before the layers are optimized.
    expected << "-channel" << "A" << "-threshold" << "50%" << "+channel" << "-layers" << "Optimize"
             << "-loop" << "0" << "gif:/home/u/out.gif";
    QCOMPARE(imageMagickArguments(dir, 30, "gif:/home/u/out.gif"), expected);
}

// The fake tool sees the arguments, with its standard output as the output target; its
// warnings and exit code 0 make a success, and what it wrote there becomes the GIF.
void TestImageMagick::successfulRunPassesTheArgumentsAndDropsWarnings()
{
    Sandbox sandbox;
    const QString argsFile = sandbox.filePath("args.txt");
    // The script writes its arguments one per line to a file, its warnings to standard error and
    // the GIF bytes to standard output, so the three can be checked apart.
    const QString magick = sandbox.writeScript(
        "convert", "for a; do printf '%s\\n' \"$a\"; done > '" + QFile::encodeName(argsFile) + "'\n"
                       + "printf 'convert: warning one\\nconvert: warning two\\n' >&2\n"
                         "printf 'GIF89a new'\nexit 0\n");
    const QString outDir = sandbox.filePath("out");
    QVERIFY(QDir().mkpath(outDir));
    const QString output = outDir + "/anim.gif";
    const QString framesDir = sandbox.filePath("frames");

    // A marker text rather than an empty string, to show that a successful run does not write to
    // the error at all, not even to clear it.
    QString error = "untouched";
    QVERIFY(assembleGif(magick, framesDir, 24, output, &error));
    QCOMPARE(error, QString("untouched"));
    QCOMPARE(contents(output), QByteArray("GIF89a new"));
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});

    QStringList args = QString::fromUtf8(contents(argsFile)).split('\n');
    QCOMPARE(args.takeLast(), QString()); // the final line break
    // The frames folder was never filled, so this compares only the arguments around the frames;
    // argumentsInOrder() covers the frames themselves. "gif:-" names the format outright, since
    // standard output has no file extension to tell it.
    QCOMPARE(args, imageMagickArguments(framesDir, 24, "gif:-"));
}

void TestImageMagick::failedRunKeepsTheOldFile_data()
{
    QTest::addColumn<QByteArray>("script"); // empty: no program at all
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("message"); // %1 is the output path

    // Standard error is passed on whole: inner line breaks, leading spaces, UTF-8 letters and the
    // final line break all stay in the message.
    QTest::newRow("exit code and several lines of errors")
        << QByteArray("printf 'half a GIF'\n"
                      "printf 'convert: first problem\\n  detail – Grüße\\nconvert: second\\n' >&2\n"
                      "exit 3\n")
        << true
        << QString("ImageMagick failed (exit 3): convert: first problem\n  detail – Grüße\n"
                   "convert: second\n");
    QTest::newRow("no error output") << QByteArray("exit 3\n") << true
                                     << "ImageMagick failed (exit 3): ";
    QTest::newRow("error output without final line break")
        << QByteArray("printf '  spaced out  ' >&2\nexit 1\n") << true
        << "ImageMagick failed (exit 1):   spaced out  ";
    QTest::newRow("killed after writing part of the file")
        << QByteArray("printf 'half a GIF'\nkill -9 $$\n") << true
        << "ImageMagick was killed by signal 9 (Killed).";
    // Unlike the rows with an exit code, the error text after a signal comes without its final
    // line break.
    QTest::newRow("crashed")
        << QByteArray("echo 'convert: about to fail' >&2\nkill -11 $$\n") << true
        << "ImageMagick was killed by signal 11 (Segmentation fault). convert: about to fail";
    QTest::newRow("exit 0 but nothing written") << QByteArray("exit 0\n") << true
                                                << "ImageMagick reported success but wrote no GIF for %1.";
    QTest::newRow("not executable") << QByteArray("exit 0\n") << false
                                    << "Failed to start ImageMagick. Permission denied.";
    QTest::newRow("missing program") << QByteArray() << true
                                     << "Failed to start ImageMagick. No such file or directory.";
}

void TestImageMagick::failedRunKeepsTheOldFile()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);
    QFETCH(QString, message);
    Sandbox sandbox;
    QString magick = sandbox.binDir() + "/convert";
    // For the missing program the script is empty and nothing is written, so the path in magick
    // names no file.
    if (!script.isEmpty())
        QCOMPARE(sandbox.writeScript("convert", script), magick);
    if (!executable)
        QVERIFY(QFile::setPermissions(magick, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString outDir = sandbox.filePath("out");
    const QString output = sandbox.writeFile("out/anim.gif", "GIF89a the old one");
    QVERIFY(!output.isEmpty());

    QString error;
    QVERIFY(!assembleGif(magick, sandbox.filePath("frames"), 10, output, &error));
    // arg() is called only where the message has a %1, because Qt prints a warning when there is
    // no place marker to fill.
    QCOMPARE(error, message.contains("%1") ? message.arg(output) : message);
    QCOMPARE(contents(output), QByteArray("GIF89a the old one"));
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    // The error pointer may be null: the run still has to fail, without writing through it.
    QVERIFY(!assembleGif(magick, sandbox.filePath("frames"), 10, output, nullptr));
}

void TestImageMagick::finishedFileGetsNormalPermissions_data()
{
    QTest::addColumn<bool>("replace");
    QTest::addColumn<int>("oldMode");
    QTest::addColumn<int>("expectedMode");
    // Under a umask of 027 a new file is 0640, which no fixed mode such as 0644 or the temporary
    // file's 0600 would give.
    QTest::newRow("new file: 0666 less the umask") << false << 0 << 0640;
    // 0604 can come only from the old file: a new file would get 0640, and the old mode put
    // through the umask again would end as 0600.
    QTest::newRow("replaced file keeps its mode") << true << 0604 << 0604;
}

void TestImageMagick::finishedFileGetsNormalPermissions()
{
    QFETCH(bool, replace);
    QFETCH(int, oldMode);
    QFETCH(int, expectedMode);
    ScopedUmask mask(027);
    Sandbox sandbox;
    const QString magick = sandbox.writeScript("convert", "printf 'GIF89a'\n");
    const QString output = sandbox.filePath("anim.gif");
    if (replace) {
        QVERIFY(!sandbox.writeFile("anim.gif", "GIF89a old").isEmpty());
        // chmod() is not subject to the umask, so the old file has exactly the mode of the row.
        QCOMPARE(::chmod(QFile::encodeName(output).constData(), mode_t(oldMode)), 0);
    }

    QVERIFY(assembleGif(magick, sandbox.filePath("frames"), 10, output, nullptr));
    QCOMPARE(contents(output), QByteArray("GIF89a"));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(output).constData(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits along with
    // setuid, setgid and sticky.
    QCOMPARE(int(info.st_mode & 07777), expectedMode);
}

// A GIF named through a link lands in the file the link points to; the link stays a link.
void TestImageMagick::symbolicLinkIsFollowed()
{
    Sandbox sandbox;
    const QString magick = sandbox.writeScript("convert", "printf 'GIF89a'\n");
    const QString real = sandbox.writeFile("real/anim.gif", "GIF89a old");
    QVERIFY(QDir().mkpath(sandbox.filePath("links")));
    const QString link = sandbox.filePath("links/anim.gif");
    QVERIFY(QFile::link(real, link));

    QString error;
    QVERIFY2(assembleGif(magick, sandbox.filePath("frames"), 10, link, &error), qPrintable(error));
    // Renaming a finished file over the link itself would turn it into a plain file and leave the
    // old GIF in the real folder.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(contents(real), QByteArray("GIF89a"));
    QCOMPARE(entries(sandbox.filePath("real")), QStringList{"anim.gif"});
    QCOMPARE(entries(sandbox.filePath("links")), QStringList{"anim.gif"});
}

void TestImageMagick::missingOutputFolderIsReported()
{
    Sandbox sandbox;
    // The script creates this file when it runs, so its absence below proves that the output
    // folder is tried before ImageMagick is started.
    const QString ran = sandbox.filePath("ran");
    const QString magick = sandbox.writeScript("convert", "printf x > '" + QFile::encodeName(ran) + "'\n");
    const QString output = sandbox.filePath("no such folder/anim.gif");

    QString error;
    QVERIFY(!assembleGif(magick, sandbox.filePath("frames"), 10, output, &error));
    // Only the start is compared, as the reason after the colon is not fixed here.
    QVERIFY2(error.startsWith("Could not write " + output + ": "), qPrintable(error));
    QVERIFY(!QFile::exists(ran));
    QVERIFY(!QFile::exists(sandbox.filePath("no such folder")));
}

void TestImageMagick::realImageMagickWritesExactlyTheNamedFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("format prefix") << "png:out.gif";  // would write PNG bytes
    QTest::newRow("raw alpha prefix") << "a:b.gif";   // would write raw alpha to b.gif
    QTest::newRow("display prefix") << "x:y.gif";     // would try to open a display
    QTest::newRow("frame number") << "out%d.gif";     // would split into out0.gif, out1.gif
    QTest::newRow("percent escape") << "p%[x].gif";   // would expand the escape
    // Both percent signs have to survive; expansion in the manner of printf would turn them into
    // one.
    QTest::newRow("literal double percent") << "a%%b.gif";
    QTest::newRow("trailing percent") << "100%.gif";
    QTest::newRow("leading dash") << "-out.gif";      // would be taken for an option
    QTest::newRow("brackets") << "out[1].gif";
    QTest::newRow("plain") << "out.gif";
}

// Run in a folder of its own, so any file ImageMagick made under another name would show.
void TestImageMagick::realImageMagickWritesExactlyTheNamedFile()
{
    QFETCH(QString, name);
    const QString magick = findImageMagick();
    QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
    Sandbox sandbox;
    const QString framesDir = sandbox.filePath("frames");
    QVERIFY(saveFrameSequence({testutils::solidImage(8, 6, Qt::red),
                               testutils::solidImage(8, 6, Qt::blue)},
                              framesDir, nullptr));
    const QString outDir = sandbox.filePath("out");
    QVERIFY(QDir().mkpath(outDir));
    // The name is passed relative to this folder, so that a prefix such as "png:" or a leading
    // dash really stands at the start of the path, where ImageMagick would act on it.
    ScopedCurrentDir cwd(outDir);

    QString error;
    QVERIFY2(assembleGif(magick, framesDir, 10, name, &error), qPrintable(error));
    QCOMPARE(entries(outDir), QStringList{name});
    QVERIFY(contents(outDir + "/" + name).startsWith("GIF89a"));
    QImageReader reader(outDir + "/" + name);
    // The format is then judged by the bytes and not by the .gif ending, which would hide a PNG
    // written under this name.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), QByteArray("gif"));
    QCOMPARE(reader.imageCount(), 2);
}

ROTOLOOP_TEST_MAIN(TestImageMagick)
#include "tst_imagemagick.moc"
