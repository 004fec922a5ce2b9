/*
 * Checks the private temporary files: where they land, what modes and names they get, what a
 * failure leaves behind and which leftovers a later run clears. The tests share no state, as each
 * sets up a temporary location of its own before its first call. Most of the evidence is read back
 * from the file system, by listing folders and reading modes, and not only from returned paths.
 * Writing and clearing meet in the process mark: it is put into a file's name when the file is
 * made, and clearing goes by it to tell an ended run's file from a live one's.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QProcess>
#include <QTest>

#include "base/ownermark.h"
#include "base/privatetemp.h"
#include "fixtures.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testutils::TempLocation;

namespace {

// Gives the permission bits alone, or -1 when the path cannot be examined, which equals no
// expected mode. lstat looks at a link itself, so a link in place of a file or folder is not
// mistaken for its target.
int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in `_data` fills the table
// for the test of the same name, which then runs once for each row.
class TestPrivateTemp : public QObject
{
    Q_OBJECT

private slots:
    void writesAFreshPrivateFile();
    void failedWriteLeavesNothing_data();
    void failedWriteLeavesNothing();
    void fallbackFolderGoesWithItsFile();
    void privateFolderChecks_data();
    void privateFolderChecks();
    void unusableTempLocation_data();
    void unusableTempLocation();
    void filesOfEndedRunsAreCleared();
    void oldBackFacesAreCleared_data();
    void oldBackFacesAreCleared();
    void unnamedFileHasNoName();
};

// Each call makes a new file (mode 0600, in the 0700 folder), named from the template with the
// suffix kept, holding what the writer wrote.
void TestPrivateTemp::writesAFreshPrivateFile()
{
    TempLocation temp;
    QVERIFY(temp.made);
    // The returned function holds its own copy of the bytes, because the parameter of the outer
    // lambda is gone by the time the file is written. A short write counts as failure.
    const auto writer = [](const QByteArray& bytes) {
        return [bytes](QIODevice* file) { return file->write(bytes) == bytes.size(); };
    };
    QString attempted;
    // Both calls use the same template, so two different paths show that the random part is filled
    // in anew. On success `attempted` is the returned path itself.
    const QString a = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"), writer("first"), &attempted);
    const QString b = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"), writer("second"));
    QCOMPARE(attempted, a);
    QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);
    for (const QString& path : {a, b}) {
        QCOMPARE(QFileInfo(path).absolutePath(), temp.privateFolder());
        QVERIFY2(QFileInfo(path).fileName().startsWith(QStringLiteral("part-")), qPrintable(path));
        QVERIFY(path.endsWith(QStringLiteral(".png")));
        // The process's mark before the random part, which a later run reads.
        QVERIFY2(QFileInfo(path).fileName().startsWith(QStringLiteral("part-") + processMark() + '-'),
                 qPrintable(path));
        // The mark and one dash are added and the random part keeps its six characters. With a
        // mark of 6 characters the name has 15 + 6 + 1 = 22.
        QCOMPARE(QFileInfo(path).fileName().size(),
                 QStringLiteral("part-XXXXXX.png").size() + processMark().size() + 1);
        QCOMPARE(modeOf(path), 0600);
    }
    QCOMPARE(modeOf(temp.privateFolder()), 0700);
    QFile file(b);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("second"));

    // Removing one file must leave the other in place, so the folder is listed after each removal.
    removePrivateTempFile(a);
    QCOMPARE(temp.entries(temp.privateFolder()), QStringList{QFileInfo(b).fileName()});
    removePrivateTempFile(b);
    QVERIFY(temp.entries(temp.privateFolder()).isEmpty());
}

// `writerFails` also tells whether the writer is expected to run at all: a template without the
// six X has to be refused before that.
void TestPrivateTemp::failedWriteLeavesNothing_data()
{
    QTest::addColumn<QString>("nameTemplate");
    QTest::addColumn<bool>("writerFails");
    QTest::newRow("the writer fails half-way") << QStringLiteral("part-XXXXXX.png") << true;
    QTest::newRow("a template without its six X") << QStringLiteral("part.png") << false;
}

void TestPrivateTemp::failedWriteLeavesNothing()
{
    QFETCH(QString, nameTemplate);
    QFETCH(bool, writerFails);
    TempLocation temp;
    QVERIFY(temp.made);
    bool called = false;
    QString attempted;
    const QString path = writePrivateTempFile(
        nameTemplate,
        [&](QIODevice* file) {
            // Something is written before the failure is reported, so that there is a partly
            // filled file to clean up.
            called = true;
            file->write("half");
            return !writerFails;
        },
        &attempted);
    QCOMPARE(path, QString());
    // True for the failing writer, false for the bad template, whose writer would have succeeded
    // had it been called.
    QCOMPARE(called, writerFails);
    // Even a failed call reports a path inside the private folder, which a message can then name.
    QVERIFY2(attempted.startsWith(temp.privateFolder() + QLatin1Char('/')), qPrintable(attempted));
    QVERIFY(temp.entries(temp.privateFolder()).isEmpty());
}

// With the usual name taken by a plain file, the file goes to a fresh private folder, which is
// removed with it; the file holding the name is left alone.
void TestPrivateTemp::fallbackFolderGoesWithItsFile()
{
    TempLocation temp;
    QVERIFY(temp.made);
    // This is the path `privateFolder()` gives: for user id 1000, `rotoloop-1000` in the temporary
    // location.
    QVERIFY(!temp.sandbox.writeFile(QStringLiteral("tmp/rotoloop-%1").arg(::geteuid()), "someone's").isEmpty());
    const QString path = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"),
                                              [](QIODevice* file) { return file->write("x") == 1; });
    QVERIFY(!path.isEmpty());
    const QString folder = QFileInfo(path).absolutePath();
    QVERIFY(folder != temp.privateFolder());
    QCOMPARE(QFileInfo(folder).absolutePath(), temp.tmp);
    QCOMPARE(modeOf(folder), 0700);
    // The plain file holding the name, and the fresh folder beside it.
    QCOMPARE(temp.entries(temp.tmp).size(), 2);

    removePrivateTempFile(path);
    QCOMPARE(temp.entries(temp.tmp), QStringList{QFileInfo(temp.privateFolder()).fileName()});
    // The listing compares names only; this shows that the name still belongs to the plain file
    // and was not replaced by a folder.
    QVERIFY(QFileInfo(temp.privateFolder()).isFile());
}

void TestPrivateTemp::privateFolderChecks_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ownFolder"); // the predictable folder is used, else a fresh one

    QTest::newRow("link to another folder") << QStringLiteral("symlink") << false;
    QTest::newRow("our folder with mode 0777 is tightened") << QStringLiteral("loose") << true;
    QTest::newRow("folder of another user") << QStringLiteral("foreign") << false;
    QTest::newRow("a plain file in its place") << QStringLiteral("file") << false;
}

// When the predictable name is taken by anything but our own folder, the file goes to a fresh
// private folder, which goes again with the file.
void TestPrivateTemp::privateFolderChecks()
{
    QFETCH(QString, state);
    QFETCH(bool, ownFolder);

    TempLocation temp;
    QVERIFY(temp.made);
    const QByteArray folder = QFile::encodeName(temp.privateFolder());
    // The target of the link in the "symlink" row. It has to be empty at the end, or the link was
    // followed.
    const QString elsewhere = temp.sandbox.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));

    if (state == QLatin1String("symlink")) {
        QVERIFY(QFile::link(elsewhere, temp.privateFolder()));
    } else if (state == QLatin1String("loose")) {
        // The mode is set by a separate chmod, since the umask limits what mkpath gives a new
        // folder.
        QVERIFY(QDir().mkpath(temp.privateFolder()));
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
    } else if (state == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("handing a folder to another user needs root");
        // The mode is already the right one, so the owner is the only reason left to reject this
        // folder.
        QVERIFY(QDir().mkpath(temp.privateFolder()));
        QCOMPARE(::chmod(folder.constData(), 0700), 0);
        QCOMPARE(::chown(folder.constData(), 65534, 65534), 0);
    } else if (state == QLatin1String("file")) {
        QVERIFY(!temp.sandbox.writeFile(QStringLiteral("tmp/rotoloop-%1").arg(::geteuid()), "x").isEmpty());
    }
    // Taken after the obstacle is in place and before the write, so that a later difference comes
    // from the call under test.
    const QStringList before = temp.tmpEntries();

    QString attempted;
    const QString path = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"),
                                              [](QIODevice* file) { return file->write("x") == 1; },
                                              &attempted);
    QVERIFY2(!path.isEmpty(), qPrintable(attempted));
    QCOMPARE(attempted, path);
    const QString used = QFileInfo(path).absolutePath();
    // Holds for every row, and in the "loose" row it shows that 0777 was brought down to 0700.
    QCOMPARE(modeOf(used), 0700);
    if (ownFolder) {
        QCOMPARE(used, temp.privateFolder());
    } else {
        QCOMPARE(QFileInfo(used).absolutePath(), temp.tmp);
        // A fallback folder has the predictable name, a dash and a further part, so it is
        // recognised by its prefix.
        QVERIFY2(QFileInfo(used).fileName().startsWith(QStringLiteral("rotoloop-%1-").arg(::geteuid())),
                 qPrintable(used));
        QCOMPARE(temp.tmpEntries().size(), before.size() + 1);
    }
    QVERIFY(QDir(elsewhere).isEmpty());

    removePrivateTempFile(path);
    QVERIFY(!QFileInfo::exists(path));
    // The fresh folder goes with its file; whatever held the name is left as it was.
    QCOMPARE(temp.tmpEntries(), ownFolder ? QStringList{QFileInfo(temp.privateFolder()).fileName()} : before);
}

void TestPrivateTemp::unusableTempLocation_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("temporary location is a file") << true;
    QTest::newRow("temporary location does not exist") << false;
}

void TestPrivateTemp::unusableTempLocation()
{
    QFETCH(bool, exists);

    testutils::Sandbox sandbox;
    // In one row TMPDIR names a plain file, in the other a folder whose parents are missing too;
    // neither can hold the private folder.
    const QString tmp = exists ? sandbox.writeFile(QStringLiteral("tmpfile"), "x")
                               : sandbox.filePath(QStringLiteral("no/such/folder"));
    QVERIFY(!tmp.isEmpty());
    testutils::ScopedEnv env("TMPDIR", QFile::encodeName(tmp));
    // Nothing may land in the working folder when the location cannot be used.
    const QString work = sandbox.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    // A file created under a relative path would land here, where the last check finds it.
    testutils::ScopedCurrentDir cwd(work);

    QString attempted;
    QCOMPARE(writePrivateTempFile(QStringLiteral("part-XXXXXX.png"),
                                  [](QIODevice* file) { return file->write("x") == 1; }, &attempted),
             QString());
    // The message names where the file would have gone.
    QVERIFY2(attempted.endsWith(QStringLiteral("/rotoloop-%1/part-XXXXXX.png").arg(::geteuid())),
             qPrintable(attempted));
    QVERIFY(QDir(work).isEmpty());
}

// The next run removes the files of processes that have ended, and only those: a live process's
// file, one with a second name, a link and a name without a mark stay; a fallback folder emptied
// of its stale file goes with it.
void TestPrivateTemp::filesOfEndedRunsAreCleared()
{
    TempLocation temp;
    QVERIFY(temp.made);
    // The shell prints its own process id and has finished before the id is used, so the mark
    // built from it belongs to an ended process.
    QProcess ended;
    ended.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
    QVERIFY(ended.waitForFinished());
    const QString dead = QString::fromLatin1(ended.readAllStandardOutput().trimmed()) + "-1";
    QVERIFY(QDir().mkpath(temp.privateFolder()));
    const QDir folder(temp.privateFolder());
    const auto make = [&](const QString& name) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    // Two files that have to go, followed by those that must stay: one with this process's own
    // mark, one with no mark, and one with a dead mark but a second name.
    const QString stale = "rotoloop_stdout-" + dead + "-Abc123.gif";
    const QString staleInput = "rotoloop_stdin-" + dead + "-Xyz789";
    const QString live = "rotoloop_stdout-" + processMark() + "-Abc123.gif";
    const QString unmarked = QStringLiteral("notes-Abc123.txt");
    const QString shared = "rotoloop_stdin-" + dead + "-Shared";
    QVERIFY(make(stale) && make(staleInput) && make(live) && make(unmarked) && make(shared));
    // A hard link outside the folder raises the link count to 2, which is the only thing that sets
    // this file apart from the stale ones.
    QVERIFY(::link(QFile::encodeName(folder.filePath(shared)).constData(),
                   QFile::encodeName(temp.sandbox.filePath(QStringLiteral("second-name"))).constData())
            == 0);
    // The link's own name carries a dead mark, so only its being a link protects it. The target's
    // contents are compared at the end.
    const QString victim = temp.sandbox.writeFile(QStringLiteral("victim.txt"), "keep me");
    const QString link = "rotoloop_stdin-" + dead + "-Link12";
    QVERIFY(QFile::link(victim, folder.filePath(link)));
    const QString fallback = QDir(temp.tmp).filePath(QStringLiteral("rotoloop-%1-Fall01").arg(::geteuid()));
    QVERIFY(QDir().mkpath(fallback));
    // The temporary QFile closes at the end of the statement and leaves an empty file with a dead
    // mark as the folder's only entry.
    QVERIFY(QFile(QDir(fallback).filePath("rotoloop_stdout-" + dead + "-Abc123.gif")).open(QIODevice::WriteOnly));
    // This folder is empty from the start and must stay: a fallback folder goes only when the
    // clearing has taken a stale file out of it.
    const QString busyFallback = QDir(temp.tmp).filePath(QStringLiteral("rotoloop-%1-Busy01").arg(::geteuid()));
    QVERIFY(QDir().mkpath(busyFallback));

    clearStalePrivateTemporaries();
    // Both lists are sorted, so the order in which the folder is listed does not matter.
    QStringList expected{live, unmarked, shared, link};
    expected.sort();
    QStringList remaining = temp.privateEntries();
    remaining.sort();
    QCOMPARE(remaining, expected);
    QVERIFY(!QFileInfo::exists(fallback));
    QVERIFY(QFileInfo(busyFallback).isDir());
    QFile kept(victim);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));
}

// The back faces earlier versions wrote into the private folder, unmarked, are cleared only when
// nothing can still need them: named as those versions named them, a regular file with one name,
// untouched for ten minutes, open in no process.
void TestPrivateTemp::oldBackFacesAreCleared_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minutesOld");
    QTest::addColumn<QString>("kind"); // "file", "open", "second name" or "link"
    QTest::addColumn<bool>("cleared");
    // The rows that are not cleared each differ from this one in a single respect, so each tests
    // one condition by itself.
    QTest::newRow("an hour old") << "rotoloop_back_sim-Ab12Cd.png" << 60 << "file" << true;
    QTest::newRow("the oldest name") << "rotoloop_back_sim.png" << 60 << "file" << true;
    QTest::newRow("in a fallback folder") << "rotoloop_back_sim-Ab12Cd.png" << 60 << "fallback" << true;
    QTest::newRow("two minutes old") << "rotoloop_back_sim-Ab12Cd.png" << 2 << "file" << false;
    QTest::newRow("open in a process") << "rotoloop_back_sim-Ab12Cd.png" << 60 << "open" << false;
    QTest::newRow("with a second name") << "rotoloop_back_sim-Ab12Cd.png" << 60 << "second name" << false;
    QTest::newRow("a link") << "rotoloop_back_sim-Ab12Cd.png" << 60 << "link" << false;
    QTest::newRow("another name") << "rotoloop_back_sim-Ab12Cd.jpg" << 60 << "file" << false;
    // Seven random characters where the name has six.
    QTest::newRow("longer random part") << "rotoloop_back_sim-Ab12Cd9.png" << 60 << "file" << false;
}

void TestPrivateTemp::oldBackFacesAreCleared()
{
    QFETCH(QString, name);
    QFETCH(int, minutesOld);
    QFETCH(QString, kind);
    QFETCH(bool, cleared);
    TempLocation temp;
    QVERIFY(temp.made);
    // The fallback row uses a folder named as a fallback would be, beside the usual private folder
    // and not inside it.
    const QString folder = kind == QLatin1String("fallback")
                               ? QDir(temp.tmp).filePath(QStringLiteral("rotoloop-%1-Old001").arg(::geteuid()))
                               : temp.privateFolder();
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(name);
    // Made in every row, though only the link row points at it, so the last check can be the same
    // for all.
    const QString victim = temp.sandbox.writeFile(QStringLiteral("victim.png"), "keep me");
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(victim, path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("png") == 3);
    }
    if (kind == QLatin1String("second name"))
        QVERIFY(::link(QFile::encodeName(path).constData(),
                       QFile::encodeName(temp.sandbox.filePath(QStringLiteral("second"))).constData())
                == 0);
    // 60 minutes puts both times 3600 s back, well past the limit of 600 s; 2 minutes puts them
    // 120 s back, within it. This has to follow the write, which would set the modification time
    // to now.
    const timespec old{::time(nullptr) - minutesOld * 60, 0};
    const timespec times[2] = {old, old};
    // Without AT_SYMLINK_NOFOLLOW the target would be dated instead, and the link would stay
    // merely because it was new.
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Held open by another process, as an earlier version reading it back would.
    QProcess holder;
    if (kind == QLatin1String("open")) {
        // The path is passed as `$0`, so it needs no quoting within the script. "ready" is printed
        // only once descriptor 3 is open, and `exec` lets sleep take over the shell's process with
        // that descriptor, so one kill ends the holder.
        holder.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; echo ready; exec sleep 30"), path});
        QVERIFY(holder.waitForReadyRead(10000));
    }

    clearStalePrivateTemporaries();
    // Only after the clearing, as the file must be open while it runs. In the rows that started no
    // process both calls do nothing.
    holder.kill();
    holder.waitForFinished();
    // `exists` follows links and would be false for one whose target is gone, so a link is asked
    // for separately.
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !cleared);
    if (kind == QLatin1String("fallback"))
        QCOMPARE(QFileInfo::exists(folder), !cleared);
    QFile kept(victim);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));
}

// A file with no name in the private folder: nothing shows in the folder, and the file is reached
// through its descriptor.
void TestPrivateTemp::unnamedFileHasNoName()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const int fd = createUnnamedPrivateTempFile();
    if (fd < 0)
        QSKIP("the file system here cannot make files without a name");
    // Checked while the descriptor is open, when a file that had a name would show.
    QVERIFY(temp.privateEntries().isEmpty());
    QCOMPARE(::write(fd, "abc", 3), ssize_t(3));
    struct stat st;
    QCOMPARE(::fstat(fd, &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    // Opening the /proc entry gives a new file position at 0. Reading through `fd` itself would
    // start after the three bytes just written.
    QFile again(QStringLiteral("/proc/self/fd/%1").arg(fd));
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), QByteArray("abc"));
    ::close(fd);
    // Closing the descriptor must not make a name appear either.
    QVERIFY(temp.privateEntries().isEmpty());
}

// The moc file is included after this because the class with Q_OBJECT is defined in a source file,
// not in a header.
ROTOLOOP_TEST_MAIN(TestPrivateTemp)
#include "tst_privatetemp.moc"
