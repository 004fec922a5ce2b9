#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "output/imagemagick/framesequence.h"
#include "output/imagemagick/magickgif.h"
#include "output/imagemagick/imagemagick.h"
#include "output/outputfile.h"
#include "base/ownermark.h"
#include "fixtures.h"

#include <atomic>
#include <cstdio>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using testutils::Sandbox;
using testutils::ScopedCurrentDir;
using testutils::ScopedEnv;

using testutils::entries;

namespace {

// Root ignores permission bits, so the rules that depend on them run in a child process of this
// binary as this user (uid and gid 65534) when the tests run as root.
constexpr uid_t kTestUser = 65534;
constexpr char kChildFlag[] = "--write-gif-as-child";

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

QImage childFrame(int i)
{
    return testutils::solidImage(8, 8, i == 0 ? Qt::red : Qt::blue,
                                 QImage::Format_ARGB32_Premultiplied);
}

// The child's side: runs writeAnimatedGif over two small frames and reports its uid, the number of
// frames drawn and the error text on standard output.
int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString magick = QFile::decodeName(argv[2]);
    const QString output = QFile::decodeName(argv[3]);
    std::atomic<int> drawn{0};
    QString error;
    Animation animation;
    animation.frameSize = 8;
    animation.frameCount = 2;
    animation.fps = 10;
    animation.frame = [&](int i) { ++drawn; return childFrame(i); };
    const bool ok = writeAnimatedGif(QStringLiteral("gif_combo_XXXXXX"), animation, magick, output,
                                     &error);
    std::printf("uid=%u\ndrawn=%d\n%s", unsigned(::geteuid()), drawn.load(), error.toUtf8().constData());
    return ok ? 0 : 1;
}

// Who the permission-dependent runs are made as: the test user when running as root, else the
// current user, whose own files then serve as the fixtures.
bool asRoot()
{
    return ::geteuid() == 0;
}

// Hands a fixture to the user the child runs as.
bool giveToTestUser(const QString& path)
{
    return !asRoot()
           || ::lchown(QFile::encodeName(path).constData(), kTestUser, gid_t(kTestUser)) == 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

struct ChildRun
{
    bool finished = false;
    int exitCode = -1;
    uid_t uid = 0;
    int drawn = -1;
    QString error;
    QString stdErr;
};

// Runs writeAnimatedGif(magick, output) in a child process without root's rights, in `workDir`
// (which must let that user make the run workspace), with `tmpDir` as its temporary location.
ChildRun writeGifWithoutPrivileges(const QString& workDir, const QString& tmpDir,
                                   const QString& magick, const QString& output)
{
    QString program = QCoreApplication::applicationFilePath();
    QStringList arguments{QString::fromLatin1(kChildFlag), magick, output};
    if (asRoot()) {
        arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), program}
                    + arguments;
        program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmpDir);
    environment.insert(QStringLiteral("HOME"), workDir);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workDir);
    process.start(program, arguments);
    ChildRun run;
    run.finished = process.waitForFinished(120000);
    run.exitCode = process.exitCode();
    run.stdErr = QString::fromUtf8(process.readAllStandardError());
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    const auto takeLine = [&out](const QString& key) {
        const int end = out.indexOf(QLatin1Char('\n'));
        const QString line = out.left(end);
        out = end < 0 ? QString() : out.mid(end + 1);
        return line.startsWith(key) ? line.mid(key.size()).toInt() : -1;
    };
    run.uid = uid_t(takeLine(QStringLiteral("uid=")));
    run.drawn = takeLine(QStringLiteral("drawn="));
    run.error = out;
    return run;
}

// A sandbox laid out for a child run: the sandbox itself open to the test user, a work folder and
// a temporary location the child owns, and the real ImageMagick.
struct ChildSandbox
{
    Sandbox sandbox;
    QString work;
    QString tmp;
    QString magick;

    QString prepare()
    {
        if (asRoot() && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            return QStringLiteral("running as root and setpriv is missing, so no unprivileged run");
        magick = findImageMagick();
        if (magick.isEmpty())
            return QStringLiteral("ImageMagick (magick or convert) is not on PATH");
        work = sandbox.filePath(QStringLiteral("work"));
        tmp = sandbox.filePath(QStringLiteral("tmp"));
        if (!setMode(sandbox.path(), 0755) || !QDir().mkpath(work) || !QDir().mkpath(tmp)
            || !giveToTestUser(work) || !giveToTestUser(tmp))
            return QStringLiteral("cannot lay out the sandbox");
        return QString();
    }

    // A script only the child runs, so it must be the test user's to execute.
    QString script(const QByteArray& body) const
    {
        const QString path = sandbox.writeScript(QStringLiteral("convert"), body);
        return setMode(path, 0755) ? path : QString();
    }
};

#define PREPARE_CHILD_SANDBOX(s)                                                                 \
    ChildSandbox s;                                                                              \
    do {                                                                                         \
        const QString problem_ = s.prepare();                                                    \
        if (!problem_.isEmpty())                                                                 \
            QSKIP(qPrintable(problem_));                                                         \
    } while (false)

// Puts a folder's mode back when the test ends, so the sandbox can be removed.
class ModeRestorer
{
public:
    ModeRestorer(const QString& path, mode_t mode) : m_path(path), m_mode(mode) {}
    ~ModeRestorer() { setMode(m_path, m_mode); }
    ModeRestorer(const ModeRestorer&) = delete;
    ModeRestorer& operator=(const ModeRestorer&) = delete;

private:
    QString m_path;
    mode_t m_mode;
};

void verifyTwoFrameGif(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), QByteArray("gif"));
    QCOMPARE(reader.imageCount(), 2);
    QCOMPARE(QColor(reader.read().pixel(4, 3)), QColor(Qt::red));
    QCOMPARE(QColor(reader.read().pixel(4, 3)), QColor(Qt::blue));
}

} // namespace

class TestOutputFile : public QObject
{
    Q_OBJECT

private slots:
    void writeProtectedGifIsRefusedBeforeDrawing();
    void newFileInUnwritableFolderIsRefusedBeforeDrawing();
    void writableGifInUnwritableFolderIsReplaced_data();
    void writableGifInUnwritableFolderIsReplaced();
    void gifOfAGroupTheUserIsNotInKeepsItsGroup();
    void replacedFileKeepsOwnerModeAndLinks_data();
    void replacedFileKeepsOwnerModeAndLinks();
    void nonRegularOutputIsRefused_data();
    void nonRegularOutputIsRefused();
    void swappedTemporaryFileIsNotMovedIntoPlace_data();
    void swappedTemporaryFileIsNotMovedIntoPlace();
    void keptOutputIsNeverReplaced_data();
    void keptOutputIsNeverReplaced();
    void uncommittedTemporaryFileIsRemoved();
    void temporaryFilesOfEndedRunsAreCleared();
    void linkOwners_data();
    void linkOwners();
};

// The user protected the GIF; the run stops before any frame is drawn and the file stays as it was.
void TestOutputFile::writeProtectedGifIsRefusedBeforeDrawing()
{
    PREPARE_CHILD_SANDBOX(s);
    const QString outDir = s.sandbox.filePath("out");
    const QString output = s.sandbox.writeFile("out/anim.gif", "GIF89a protected");
    QVERIFY(!output.isEmpty());
    QVERIFY(giveToTestUser(outDir) && giveToTestUser(output) && setMode(output, 0444));

    const ChildRun run = writeGifWithoutPrivileges(s.work, s.tmp, s.magick, output);
    QVERIFY2(run.finished, qPrintable(run.stdErr));
    QVERIFY(run.uid != 0);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, "Could not write " + output + ": the file is not writable (Permission denied).");
    QCOMPARE(run.drawn, 0);
    QCOMPARE(contents(output), QByteArray("GIF89a protected"));
    QCOMPARE(int(statOf(output).st_mode & 07777), 0444);
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    QCOMPARE(entries(s.work), QStringList());
}

void TestOutputFile::newFileInUnwritableFolderIsRefusedBeforeDrawing()
{
    PREPARE_CHILD_SANDBOX(s);
    const QString outDir = s.sandbox.filePath("out");
    QVERIFY(QDir().mkpath(outDir));
    QVERIFY(giveToTestUser(outDir) && setMode(outDir, 0555));
    ModeRestorer restore(outDir, 0755);
    const QString output = outDir + "/anim.gif";

    const ChildRun run = writeGifWithoutPrivileges(s.work, s.tmp, s.magick, output);
    QVERIFY2(run.finished, qPrintable(run.stdErr));
    QVERIFY(run.uid != 0);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, "Could not write " + output
                            + ": cannot create a file in its folder (Permission denied).");
    QCOMPARE(run.drawn, 0);
    QCOMPARE(entries(outDir), QStringList());
}

void TestOutputFile::writableGifInUnwritableFolderIsReplaced_data()
{
    QTest::addColumn<QByteArray>("failingScript"); // empty: the real ImageMagick, which succeeds
    QTest::addColumn<QString>("message");          // %1 is the output path
    QTest::newRow("real ImageMagick") << QByteArray() << QString();
    QTest::newRow("ImageMagick fails after part of the GIF")
        << QByteArray("printf 'GIF89a half'\nprintf 'broken\\n' >&2\nexit 1\n")
        << "ImageMagick failed (exit 1): broken\n";
    QTest::newRow("ImageMagick writes nothing") << QByteArray("exit 0\n")
                                                << "ImageMagick reported success but wrote no GIF for %1.";
}

// The user may write the GIF but not its folder: the GIF is written into the file itself, which
// keeps its inode; a failed run leaves it as it was. No temporary file is left anywhere.
void TestOutputFile::writableGifInUnwritableFolderIsReplaced()
{
    QFETCH(QByteArray, failingScript);
    QFETCH(QString, message);
    PREPARE_CHILD_SANDBOX(s);
    const QString magick = failingScript.isEmpty() ? s.magick : s.script(failingScript);
    QVERIFY(!magick.isEmpty());
    const QString outDir = s.sandbox.filePath("out");
    const QString output = s.sandbox.writeFile("out/anim.gif", "GIF89a the old one");
    QVERIFY(!output.isEmpty());
    QVERIFY(giveToTestUser(output) && setMode(output, 0644));
    // Root's folder is closed to the test user as it is; the user's own folder is made read-only.
    QVERIFY(setMode(outDir, 0555));
    ModeRestorer restore(outDir, 0755);
    const ino_t inode = statOf(output).st_ino;

    const ChildRun run = writeGifWithoutPrivileges(s.work, s.tmp, magick, output);
    QVERIFY2(run.finished, qPrintable(run.stdErr));
    QVERIFY(run.uid != 0);
    QCOMPARE(run.drawn, 2);
    if (message.isEmpty()) {
        QCOMPARE(run.error, QString());
        QCOMPARE(run.exitCode, 0);
        verifyTwoFrameGif(output);
    } else {
        QCOMPARE(run.error, message.contains("%1") ? message.arg(output) : message);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(contents(output), QByteArray("GIF89a the old one"));
    }
    QCOMPARE(statOf(output).st_ino, inode);
    QCOMPARE(int(statOf(output).st_mode & 07777), 0644);
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    QCOMPARE(entries(s.tmp), QStringList());
    QCOMPARE(entries(s.work), QStringList());
}

// The user owns the GIF and its folder, but the file belongs to a group the user is not in: a new
// file could not get that group, so the GIF is written into the file, which keeps it.
void TestOutputFile::gifOfAGroupTheUserIsNotInKeepsItsGroup()
{
    if (!asRoot())
        QSKIP("giving a file a group its owner is not in needs root");
    PREPARE_CHILD_SANDBOX(s);
    const QString outDir = s.sandbox.filePath("out");
    const QString output = s.sandbox.writeFile("out/anim.gif", "GIF89a the old one");
    QVERIFY(!output.isEmpty() && giveToTestUser(outDir));
    QCOMPARE(::chown(QFile::encodeName(output).constData(), kTestUser, 0), 0);
    QVERIFY(setMode(output, 0664));
    const ino_t inode = statOf(output).st_ino;

    const ChildRun run = writeGifWithoutPrivileges(s.work, s.tmp, s.magick, output);
    QVERIFY2(run.finished, qPrintable(run.stdErr));
    QCOMPARE(run.uid, kTestUser);
    QCOMPARE(run.error, QString());
    QCOMPARE(run.exitCode, 0);
    verifyTwoFrameGif(output);
    const struct stat after = statOf(output);
    QCOMPARE(after.st_ino, inode);
    QCOMPARE(after.st_uid, kTestUser);
    QCOMPARE(after.st_gid, gid_t(0));
    QCOMPARE(int(after.st_mode & 07777), 0664);
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    QCOMPARE(entries(s.tmp), QStringList());
}

void TestOutputFile::replacedFileKeepsOwnerModeAndLinks_data()
{
    QTest::addColumn<bool>("hardLink");
    QTest::addColumn<bool>("otherOwner"); // needs root
    QTest::addColumn<bool>("throughSymlink");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("renamed"); // expected: a new inode took the name
    QTest::newRow("plain file: renamed into place") << false << false << false << false << true;
    QTest::newRow("second hard link") << true << false << false << false << false;
    QTest::newRow("second hard link, through a symbolic link") << true << false << true << false << false;
    QTest::newRow("second hard link, failed run") << true << false << false << true << false;
    QTest::newRow("another user's file") << false << true << false << false << false;
    QTest::newRow("another user's file, failed run") << false << true << false << true << false;
}

// Replacing a GIF must look exactly like writing into it: a second name still shows the new GIF,
// and another user's file stays theirs with its mode.
void TestOutputFile::replacedFileKeepsOwnerModeAndLinks()
{
    QFETCH(bool, hardLink);
    QFETCH(bool, otherOwner);
    QFETCH(bool, throughSymlink);
    QFETCH(bool, fails);
    QFETCH(bool, renamed);
    if (otherOwner && !asRoot())
        QSKIP("a file owned by another user can only be made by root");
    Sandbox sandbox;
    Sandbox tmp;
    ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const QString magick = sandbox.writeScript(
        "convert", fails ? "printf 'GIF89a half'\nexit 2\n" : "printf 'GIF89a new'\n");
    const QString outDir = sandbox.filePath("out");
    const QString output = sandbox.writeFile("out/anim.gif", "GIF89a old");
    QVERIFY(!output.isEmpty());
    const QString second = sandbox.filePath("elsewhere/anim.gif");
    if (hardLink) {
        QVERIFY(QDir().mkpath(sandbox.filePath("elsewhere")));
        QCOMPARE(::link(QFile::encodeName(output).constData(), QFile::encodeName(second).constData()), 0);
    }
    if (otherOwner)
        QCOMPARE(::chown(QFile::encodeName(output).constData(), kTestUser, gid_t(kTestUser)), 0);
    QVERIFY(setMode(output, 0640));
    QString named = output;
    if (throughSymlink) {
        named = sandbox.filePath("link.gif");
        QVERIFY(QFile::link(output, named));
    }
    const struct stat before = statOf(output);

    QString error;
    QCOMPARE(assembleGif(magick, sandbox.filePath("frames"), 10, named, &error), !fails);
    QCOMPARE(error, fails ? QString("ImageMagick failed (exit 2): ") : QString());
    const QByteArray expected = fails ? "GIF89a old" : "GIF89a new";
    QCOMPARE(contents(output), expected);
    if (hardLink)
        QCOMPARE(contents(second), expected);
    if (throughSymlink)
        QVERIFY(QFileInfo(named).isSymLink());
    const struct stat after = statOf(output);
    QCOMPARE(after.st_ino != before.st_ino, renamed);
    QCOMPARE(after.st_nlink, before.st_nlink);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(int(after.st_mode & 07777), 0640);
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    QCOMPARE(entries(tmp.path()), QStringList());
}

void TestOutputFile::nonRegularOutputIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("throughSymlink");
    QTest::addColumn<QString>("message"); // %1 is the path as given
    QTest::newRow("FIFO") << "fifo" << false << "Could not write %1: it is not a regular file.";
    QTest::newRow("link to a FIFO") << "fifo" << true << "Could not write %1: it is not a regular file.";
    QTest::newRow("device node") << "device" << false << "Could not write %1: it is not a regular file.";
    QTest::newRow("folder") << "folder" << false << "Could not write %1: it is a folder.";
}

// Nothing is drawn, ImageMagick never runs, and the node stays what it was: an output of a null
// device must not replace the device with a file.
void TestOutputFile::nonRegularOutputIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(bool, throughSymlink);
    QFETCH(QString, message);
    Sandbox sandbox;
    const QString ran = sandbox.filePath("ran");
    const QString magick = sandbox.writeScript(
        "convert", "printf x > '" + QFile::encodeName(ran) + "'\nprintf 'GIF89a'\n");
    const QString node = sandbox.filePath("out/anim.gif");
    QVERIFY(QDir().mkpath(sandbox.filePath("out")));
    const QByteArray nodeName = QFile::encodeName(node);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(nodeName.constData(), 0644), 0);
    } else if (kind == "device") {
        if (::mknod(nodeName.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("cannot make a device node here (needs root)");
    } else {
        QVERIFY(QDir().mkpath(node));
    }
    const mode_t type = statOf(node).st_mode & S_IFMT;
    QString output = node;
    if (throughSymlink) {
        output = sandbox.filePath("link.gif");
        QVERIFY(QFile::link(node, output));
    }
    const QString expected = message.arg(output);

    Sandbox work;
    ScopedCurrentDir cwd(work.path());
    std::atomic<int> drawn{0};
    QString error;
    QVERIFY(!checkOutputTarget(output, &error));
    QCOMPARE(error, expected);
    error.clear();
    Animation animation;
    animation.frameSize = 8;
    animation.frameCount = 2;
    animation.fps = 10;
    animation.frame = [&](int i) { ++drawn; return childFrame(i); };
    QVERIFY(!writeAnimatedGif("gif_combo_XXXXXX", animation, magick, output, &error));
    QCOMPARE(error, expected);
    QCOMPARE(drawn.load(), 0);
    error.clear();
    QVERIFY(!assembleGif(magick, sandbox.filePath("frames"), 10, output, &error));
    QCOMPARE(error, expected);
    QVERIFY(!QFile::exists(ran));
    QCOMPARE(statOf(node).st_mode & S_IFMT, type);
    QCOMPARE(entries(sandbox.filePath("out")), QStringList{"anim.gif"});
    QCOMPARE(entries(work.path()), QStringList());
}

void TestOutputFile::swappedTemporaryFileIsNotMovedIntoPlace_data()
{
    QTest::addColumn<QByteArray>("swap"); // shell lines run on "$t", the temporary file's path
    QTest::addColumn<bool>("nameReplaced");
    QTest::newRow("symbolic link to a private file")
        << QByteArray("rm -f \"$t\" && ln -s \"$private\" \"$t\"\n") << true;
    QTest::newRow("another regular file")
        << QByteArray("rm -f \"$t\" && printf 'planted' > \"$t\"\n") << true;
    QTest::newRow("extra hard link kept elsewhere")
        << QByteArray("ln \"$t\" \"$keep/copy\"\n") << false;
}

// In a folder others may write to (no sticky bit), another user looks for the temporary file
// beside the GIF while ImageMagick runs, to swap it. It has no name until the GIF is complete, so
// there is nothing to swap: the GIF this program made goes into place and nothing else is touched.
void TestOutputFile::swappedTemporaryFileIsNotMovedIntoPlace()
{
    QFETCH(QByteArray, swap);
    QFETCH(bool, nameReplaced);
    Sandbox sandbox;
    const QString outDir = sandbox.filePath("shared");
    const QString output = sandbox.writeFile("shared/anim.gif", "GIF89a old");
    const QString privateFile = sandbox.writeFile("private/secret.txt", "private data");
    const QString keep = sandbox.filePath("keep");
    QVERIFY(!output.isEmpty() && !privateFile.isEmpty() && QDir().mkpath(keep));
    QVERIFY(setMode(outDir, 0777));
    // The stand-in plays the other user: it finds the hidden file beside the GIF and swaps it,
    // then writes its GIF to standard output as ImageMagick does.
    const QString magick = sandbox.writeScript(
        "convert", "private='" + QFile::encodeName(privateFile) + "'\nkeep='" + QFile::encodeName(keep)
                       + "'\nfor t in '" + QFile::encodeName(outDir) + "'/.anim.gif.*; do\n"
                       + "[ -e \"$t\" ] || continue\ntouch \"$keep/found\"\n" + swap
                       + "done\nprintf 'GIF89a new'\n");

    QString error;
    QVERIFY2(assembleGif(magick, sandbox.filePath("frames"), 10, output, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(keep + "/found"));
    QCOMPARE(contents(output), QByteArray("GIF89a new"));
    QVERIFY(!QFileInfo(output).isSymLink());
    QCOMPARE(contents(privateFile), QByteArray("private data"));
    QCOMPARE(entries(outDir), QStringList{"anim.gif"});
    Q_UNUSED(nameReplaced);
}

void TestOutputFile::keptOutputIsNeverReplaced_data()
{
    QTest::addColumn<QString>("atOpen");   // what is at the output when the file is opened
    QTest::addColumn<QString>("meanwhile"); // what appears there before it is committed
    QTest::newRow("nothing") << "" << "";
    QTest::newRow("a file at the start") << "file" << "";
    QTest::newRow("a link to nothing at the start") << "link" << "";
    QTest::newRow("a file appears") << "" << "file";
    QTest::newRow("a link to nothing appears") << "" << "link";
}

// An output that must not be replaced is refused when it is there at the start and also when it
// appears while the animation is made (another program saving the same name): what is there
// stays as it was and nothing else is left in the folder.
void TestOutputFile::keptOutputIsNeverReplaced()
{
    QFETCH(QString, atOpen);
    QFETCH(QString, meanwhile);
    Sandbox sandbox;
    const QString output = sandbox.filePath("anim.gif");
    const QString nowhere = sandbox.filePath("nowhere.gif");
    const auto place = [&](const QString& what) {
        if (what == QLatin1String("file"))
            return !sandbox.writeFile("anim.gif", "the other file").isEmpty();
        return what != QLatin1String("link") || QFile::link(nowhere, output);
    };
    QVERIFY(place(atOpen));

    OutputFile file(output);
    file.setKeepExisting(true);
    QString error;
    const bool opened = file.open(&error);
    QCOMPARE(opened, atOpen.isEmpty());
    if (!opened) {
        QVERIFY2(error.contains("anim.gif is there already; not replaced"), qPrintable(error));
    } else {
        QVERIFY(file.write("GIF89a new", 10, &error));
        QVERIFY(place(meanwhile));
        const bool committed = file.commit(&error);
        QCOMPARE(committed, meanwhile.isEmpty());
        if (!committed)
            QVERIFY2(error.contains("anim.gif appeared while the animation was made"),
                     qPrintable(error));
        else
            QCOMPARE(contents(output), QByteArray("GIF89a new"));
    }
    const QString there = atOpen.isEmpty() ? meanwhile : atOpen;
    if (there == QLatin1String("file"))
        QCOMPARE(contents(output), QByteArray("the other file"));
    if (there == QLatin1String("link")) {
        QVERIFY(QFileInfo(output).isSymLink());
        QVERIFY(!QFileInfo::exists(nowhere));
    }
    QCOMPARE(entries(sandbox.path()), QStringList{"anim.gif"});
}

// A run that is never committed leaves no temporary file and the old GIF untouched.
void TestOutputFile::uncommittedTemporaryFileIsRemoved()
{
    Sandbox sandbox;
    const QString output = sandbox.writeFile("anim.gif", "GIF89a old");
    QString temporary;
    {
        OutputFile file(output);
        QString error;
        QVERIFY2(file.open(&error), qPrintable(error));
        QVERIFY(file.write("GIF89a new", 10, &error));
        QCOMPARE(file.size(), qint64(10));
        // No name at all while it is written: nothing to leave behind, whatever ends the program.
        temporary = file.temporaryPath();
        QCOMPARE(temporary, QString());
        QCOMPARE(entries(sandbox.path()), QStringList{"anim.gif"});
        struct stat info;
        QCOMPARE(::fstat(file.descriptor(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QCOMPARE(int(info.st_nlink), 0);
    }
    QCOMPARE(contents(output), QByteArray("GIF89a old"));
    QCOMPARE(entries(sandbox.path()), QStringList{"anim.gif"});
}

// A named temporary file (made where the file system has no unnamed ones) that a killed run left
// beside the output is removed by the next run there; one of a run still going, one with another
// number of links, and a link are left alone.
void TestOutputFile::temporaryFilesOfEndedRunsAreCleared()
{
    Sandbox sandbox;
    const QString output = sandbox.writeFile("anim.gif", "GIF89a old");
    QProcess ended;
    ended.start("/bin/sh", {"-c", "echo $$"});
    QVERIFY(ended.waitForFinished());
    const QString dead = QString::fromLatin1(ended.readAllStandardOutput().trimmed()) + "-1";
    const QString stale = sandbox.writeFile(".anim.gif.rotoloop-" + dead + "-Abc123", "half");
    const QString live = sandbox.writeFile(".anim.gif.rotoloop-" + processMark() + "-Abc123", "busy");
    const QString linked = sandbox.writeFile(".other.gif.rotoloop-" + dead + "-Abc123", "kept");
    QVERIFY(::link(QFile::encodeName(linked).constData(),
                   QFile::encodeName(sandbox.filePath("second-name")).constData()) == 0);
    const QString target = sandbox.writeFile("elsewhere.txt", "private");
    QVERIFY(QFile::link(target, sandbox.filePath(".link.gif.rotoloop-" + dead + "-Abc123")));
    {
        OutputFile file(output);
        QString error;
        QVERIFY2(file.open(&error), qPrintable(error));
    }
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo::exists(live));
    QVERIFY(QFileInfo::exists(linked));
    QVERIFY(QFileInfo(sandbox.filePath(".link.gif.rotoloop-" + dead + "-Abc123")).isSymLink());
    QCOMPARE(contents(target), QByteArray("private"));
    QCOMPARE(contents(output), QByteArray("GIF89a old"));
}

// A link at the output is followed by the kernel's rule for shared folders: in a sticky folder
// anyone may write to, only a link of the user's own or of the folder's owner; elsewhere any link.
// The user here is the one the child runs as; the folder belongs to the user who runs the tests.
void TestOutputFile::linkOwners_data()
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("linkOwner"); // "user", "folder owner" or "stranger"
    QTest::addColumn<bool>("followed");

    QTest::newRow("sticky shared folder, a stranger's link") << 01777 << "stranger" << false;
    QTest::newRow("sticky shared folder, the user's own link") << 01777 << "user" << true;
    QTest::newRow("sticky shared folder, the folder owner's link") << 01777 << "folder owner" << true;
    QTest::newRow("shared folder without the sticky bit, a stranger's link") << 0777 << "stranger" << true;
}

void TestOutputFile::linkOwners()
{
    QFETCH(int, folderMode);
    QFETCH(QString, linkOwner);
    QFETCH(bool, followed);
    if (!asRoot())
        QSKIP("links of other users can only be made as root");
    PREPARE_CHILD_SANDBOX(s);
    constexpr uid_t kStranger = 4242;

    // The user's own notes, in a folder of theirs, and a link to them in the shared folder.
    const QString home = s.sandbox.filePath(QStringLiteral("home"));
    const QString notes = s.sandbox.writeFile(QStringLiteral("home/notes.txt"), "my notes\n");
    QVERIFY(giveToTestUser(home) && giveToTestUser(notes));
    const QString shared = s.sandbox.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    const QString output = QDir(shared).filePath(QStringLiteral("anim.gif"));
    // A link to a link of the user's: every step is looked at.
    const QString hop = QDir(shared).filePath(QStringLiteral("hop"));
    QVERIFY(QFile::link(notes, hop));
    QVERIFY(QFile::link(QStringLiteral("hop"), output));
    const uid_t owner = linkOwner == QLatin1String("user")       ? kTestUser
                        : linkOwner == QLatin1String("stranger") ? kStranger
                                                                 : ::geteuid();
    QCOMPARE(::lchown(QFile::encodeName(output).constData(), owner, gid_t(owner)), 0);
    QVERIFY(giveToTestUser(hop));
    QVERIFY(setMode(shared, mode_t(folderMode)));
    ModeRestorer restore(shared, 0755);

    const ChildRun run = writeGifWithoutPrivileges(s.work, s.tmp, s.magick, output);
    QVERIFY2(run.finished, qPrintable(run.stdErr));
    QVERIFY(run.uid != 0);
    if (followed) {
        QCOMPARE(run.error, QString());
        QCOMPARE(run.exitCode, 0);
        verifyTwoFrameGif(notes);
        QVERIFY(QFileInfo(output).isSymLink());
    } else {
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.error, QStringLiteral("Could not write %1: %1 is a symbolic link of another "
                                           "user's (uid %2) in a folder anyone may write to, and "
                                           "such a link is not followed.")
                                .arg(output)
                                .arg(kStranger));
        QCOMPARE(run.drawn, 0);
        QCOMPARE(contents(notes), QByteArray("my notes\n"));
    }
    QCOMPARE(entries(home), QStringList{QStringLiteral("notes.txt")});
    QCOMPARE(entries(shared), (QStringList{QStringLiteral("anim.gif"), QStringLiteral("hop")}));
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kChildFlag) == 0)
        return runChild(argc, argv);
    QTemporaryDir configHome(QDir::tempPath() + QStringLiteral("/rotoloop_config_XXXXXX"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestOutputFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_outputfile.moc"
