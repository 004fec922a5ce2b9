// Installing and removing the program: both programs, the video formats' module, the menu entry
// and the icons land under the prefix, the entry is valid and names the installed program, the
// programs run from there (the module found beside them),
// and removing takes away exactly what was installed.

#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include "testutils.h"

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
};

Run run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ROTOLOOP_BUILD_DIR"), QStringLiteral(ROTOLOOP_BUILD_DIR));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAll();
    return result;
}

QString installScript()
{
    return QStringLiteral(ROTOLOOP_SOURCE_DIR "/scripts/install.sh");
}

// Everything under `root`, as paths relative to it, folders ending in "/".
QStringList contents(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found << QDir(root).relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    found.sort();
    return found;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void installRunsAndRemovesCleanly();
    void removingKeepsWhatOthersPutThere();
};

void TestInstall::installRunsAndRemovesCleanly()
{
    testutils::Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    // A prefix with a blank and a dollar: the menu entry must still start exactly this program.
    const QString prefix = sandbox.filePath(QStringLiteral("my $apps"));

    const Run installed = run(installScript(), {QStringLiteral("--prefix"), prefix,
                                                QStringLiteral("--no-build")});
    QVERIFY2(installed.exitCode == 0, installed.out.constData());

    const QString bin = prefix + QStringLiteral("/bin/");
    for (const QString& program : {QStringLiteral("rotoloop"), QStringLiteral("rotoloop-cli")})
        QVERIFY2(QFileInfo(bin + program).isExecutable(), qPrintable(program));

    // The programs run from where they were installed.
    const Run cli = run(bin + QStringLiteral("rotoloop-cli"), {QStringLiteral("--version")});
    QCOMPARE(cli.exitCode, 0);
    QVERIFY2(cli.out.contains("0."), cli.out.constData());
    // The video formats' module is installed with them, and found from the program's folder; when
    // it is gone or not safe to load, a run says why and writes nothing.
    const QString picture = sandbox.filePath(QStringLiteral("picture.png"));
    QImage square(24, 24, QImage::Format_ARGB32);
    square.fill(QColor(200, 40, 30));
    QVERIFY(square.save(picture));
    const QStringList small = {QStringLiteral("-q"), QStringLiteral("--size"), QStringLiteral("64"),
                               QStringLiteral("--fps"), QStringLiteral("4"),
                               QStringLiteral("--duration"), QStringLiteral("1"), picture};
    const QString apng = sandbox.filePath(QStringLiteral("loop.png"));
    const Run video = run(bin + QStringLiteral("rotoloop-cli"), small + QStringList{apng});
    QVERIFY2(video.exitCode == 0, video.out.constData());
    QVERIFY(QFileInfo(apng).size() > 0);
    const QString module = prefix + QStringLiteral("/" ROTOLOOP_AV_MODULE_DIR "/rotoloop-av.so");
    QVERIFY2(QFile::rename(module, module + QStringLiteral(".away")), qPrintable(module));
    const QString webm = sandbox.filePath(QStringLiteral("loop.webm"));
    const Run missing = run(bin + QStringLiteral("rotoloop-cli"), small + QStringList{webm});
    QVERIFY(QFile::rename(module + QStringLiteral(".away"), module));
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.out.contains(QFile::encodeName(module) + " is missing"), missing.out.constData());
    QVERIFY(!QFileInfo::exists(webm));
    // Nor is it loaded from a folder other users may write to (where anyone could have put it).
    const QString folder = QFileInfo(module).absolutePath();
    const QFile::Permissions mode = QFile::permissions(folder);
    QVERIFY(QFile::setPermissions(folder, mode | QFile::WriteOther));
    const Run open = run(bin + QStringLiteral("rotoloop-cli"), small + QStringList{webm});
    QVERIFY(QFile::setPermissions(folder, mode));
    QCOMPARE(open.exitCode, 1);
    QVERIFY2(open.out.contains(QFile::encodeName(folder) + " may be written by other users"),
             open.out.constData());
    QVERIFY(!QFileInfo::exists(webm));
    // Qt's own options still work before the program's; more than one picture is refused.
    const Run window = run(bin + QStringLiteral("rotoloop"),
                           {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                            QStringLiteral("--version")});
    QCOMPARE(window.exitCode, 0);
    QVERIFY2(window.out.contains("0."), window.out.constData());
    const Run two = run(bin + QStringLiteral("rotoloop"), {QStringLiteral("a.png"), QStringLiteral("b.png")});
    QCOMPARE(two.exitCode, 2);
    QVERIFY2(two.out.contains("one picture at most"), two.out.constData());

    // The menu entry is valid, in the menus, with the icon, for the pictures the window reads.
    const QString entry = prefix + QStringLiteral("/share/applications/rotoloop.desktop");
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QFAIL("desktop-file-validate is missing: install desktop-file-utils");
    const Run valid = run(validator, {entry});
    QVERIFY2(valid.exitCode == 0 && valid.out.trimmed().isEmpty(), valid.out.constData());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.contains(QStringLiteral("\nName=Rotoloop\n")));
    QVERIFY(text.contains(QStringLiteral("\nIcon=rotoloop\n")));
    // Quoted, the dollar escaped (once for the argument, once for the entry's string).
    QString quoted = prefix;
    quoted.replace(QStringLiteral("$"), QStringLiteral("\\\\$"));
    QVERIFY2(text.contains(QStringLiteral("\nExec=\"") + quoted + QStringLiteral("/bin/rotoloop\" %f\n")),
             qPrintable(text));
    for (const QString& type : {QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                QStringLiteral("image/gif"), QStringLiteral("image/webp")})
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("\nMimeType=(.*;)?%1;").arg(type))),
                 qPrintable(type));
    const QString& realPrefix = prefix;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const QImage icon(realPrefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/rotoloop.png").arg(size));
        QCOMPARE(icon.size(), QSize(size, size));
        QVERIFY(icon.hasAlphaChannel());
    }

    // Installing again replaces the install; removing leaves nothing behind.
    const Run again = run(installScript(), {QStringLiteral("--prefix"), realPrefix,
                                            QStringLiteral("--no-build")});
    QVERIFY2(again.exitCode == 0, again.out.constData());
    const Run removed = run(installScript(), {QStringLiteral("--prefix"), realPrefix,
                                              QStringLiteral("--uninstall")});
    QVERIFY2(removed.exitCode == 0, removed.out.constData());
    QCOMPARE(contents(realPrefix), QStringList());
}

void TestInstall::removingKeepsWhatOthersPutThere()
{
    testutils::Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString prefix = sandbox.filePath(QStringLiteral("local"));
    QVERIFY(!sandbox.writeFile(QStringLiteral("local/bin/other-tool"), "#!/bin/sh\n").isEmpty());
    QVERIFY(!sandbox.writeFile(QStringLiteral("local/share/applications/other.desktop"),
                               "[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n"
                               "MimeType=image/png;\n").isEmpty());
    const QStringList before = contents(prefix);

    const Run installed = run(installScript(), {QStringLiteral("--prefix"), prefix,
                                                QStringLiteral("--no-build")});
    QVERIFY2(installed.exitCode == 0, installed.out.constData());
    const Run removed = run(installScript(), {QStringLiteral("--prefix"), prefix,
                                              QStringLiteral("--uninstall")});
    QVERIFY2(removed.exitCode == 0, removed.out.constData());
    // The other program's files stay, and so does the cache the menus read for it.
    QStringList after = contents(prefix);
    after.removeAll(QStringLiteral("share/applications/mimeinfo.cache"));
    QCOMPARE(after, before);

    // Nothing to remove a second time: said, and nothing is touched.
    const Run twice = run(installScript(), {QStringLiteral("--prefix"), prefix,
                                            QStringLiteral("--uninstall")});
    QVERIFY(twice.exitCode != 0);
    QVERIFY2(twice.out.contains("nothing to remove"), twice.out.constData());
}

ROTOLOOP_TEST_MAIN(TestInstall)
#include "tst_install.moc"
