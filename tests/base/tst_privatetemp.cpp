#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTest>

#include "base/privatetemp.h"
#include "fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

using testutils::TempLocation;

namespace {

int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class TestPrivateTemp : public QObject
{
    Q_OBJECT

private slots:
    void writesAFreshPrivateFile();
    void failedWriteLeavesNothing_data();
    void failedWriteLeavesNothing();
    void fallbackFolderGoesWithItsFile();
};

// Each call makes a new file (mode 0600, in the 0700 folder), named from the template with the
// suffix kept, holding what the writer wrote.
void TestPrivateTemp::writesAFreshPrivateFile()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const auto writer = [](const QByteArray& bytes) {
        return [bytes](QIODevice* file) { return file->write(bytes) == bytes.size(); };
    };
    QString attempted;
    const QString a = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"), writer("first"), &attempted);
    const QString b = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"), writer("second"));
    QCOMPARE(attempted, a);
    QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);
    for (const QString& path : {a, b}) {
        QCOMPARE(QFileInfo(path).absolutePath(), temp.privateFolder());
        QVERIFY2(QFileInfo(path).fileName().startsWith(QStringLiteral("part-")), qPrintable(path));
        QVERIFY(path.endsWith(QStringLiteral(".png")));
        QCOMPARE(QFileInfo(path).fileName().size(), QStringLiteral("part-XXXXXX.png").size());
        QCOMPARE(modeOf(path), 0600);
    }
    QCOMPARE(modeOf(temp.privateFolder()), 0700);
    QFile file(b);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("second"));

    removePrivateTempFile(a);
    QCOMPARE(temp.entries(temp.privateFolder()), QStringList{QFileInfo(b).fileName()});
    removePrivateTempFile(b);
    QVERIFY(temp.entries(temp.privateFolder()).isEmpty());
}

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
            called = true;
            file->write("half");
            return !writerFails;
        },
        &attempted);
    QCOMPARE(path, QString());
    QCOMPARE(called, writerFails);
    QVERIFY2(attempted.startsWith(temp.privateFolder() + QLatin1Char('/')), qPrintable(attempted));
    QVERIFY(temp.entries(temp.privateFolder()).isEmpty());
}

// With the usual name taken by a plain file, the file goes to a fresh private folder, which is
// removed with it; the file holding the name is left alone.
void TestPrivateTemp::fallbackFolderGoesWithItsFile()
{
    TempLocation temp;
    QVERIFY(temp.made);
    QVERIFY(!temp.sandbox.writeFile(QStringLiteral("tmp/rotoloop-%1").arg(::geteuid()), "someone's").isEmpty());
    const QString path = writePrivateTempFile(QStringLiteral("part-XXXXXX.png"),
                                              [](QIODevice* file) { return file->write("x") == 1; });
    QVERIFY(!path.isEmpty());
    const QString folder = QFileInfo(path).absolutePath();
    QVERIFY(folder != temp.privateFolder());
    QCOMPARE(QFileInfo(folder).absolutePath(), temp.tmp);
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(temp.entries(temp.tmp).size(), 2);

    removePrivateTempFile(path);
    QCOMPARE(temp.entries(temp.tmp), QStringList{QFileInfo(temp.privateFolder()).fileName()});
    QVERIFY(QFileInfo(temp.privateFolder()).isFile());
}

ROTOLOOP_TEST_MAIN(TestPrivateTemp)
#include "tst_privatetemp.moc"
