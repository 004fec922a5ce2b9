#include <QtTest>

#include <QImageReader>

#include "render/backside.h"
#include "testutils.h"

#include <sys/stat.h>
#include <unistd.h>

class TestBackside : public QObject
{
    Q_OBJECT

private slots:
    void pixelFormula_data();
    void pixelFormula();
    void mirrorsRowsAndRecolours();
    void nullFrontFails();

    void resolveWithoutSimulation_data();
    void resolveWithoutSimulation();
    void resolveSimulationFailures_data();
    void resolveSimulationFailures();
    void simulatedJpegFrontGivesPngBack();
    void nextSimulationReplacesTheFile();
    void symlinkAtTheFileIsNotFollowed();
    void privateFolderChecks_data();
    void privateFolderChecks();
    void unusableTempLocation_data();
    void unusableTempLocation();
};

namespace {

// A sandbox whose "tmp" folder is the process's temporary location while the object lives.
struct TempLocation
{
    testutils::Sandbox sandbox;
    QString tmp = sandbox.filePath(QStringLiteral("tmp"));
    bool made = QDir().mkpath(tmp);
    testutils::ScopedEnv env{"TMPDIR", QFile::encodeName(tmp)};

    QString privateFolder() const
    {
        return QDir(tmp).filePath(QStringLiteral("rotoloop-%1").arg(::geteuid()));
    }
    QString backFile() const { return QDir(privateFolder()).filePath(QStringLiteral("rotoloop_back_sim.png")); }
};

QImage readBack(const QString& path)
{
    QImageReader reader(path);
    return reader.read();
}

} // namespace

void TestBackside::pixelFormula_data()
{
    QTest::addColumn<QRgb>("premultiplied");
    QTest::addColumn<QRgb>("expected");

    QTest::newRow("white") << qRgb(255, 255, 255) << qRgb(229, 229, 229);
    QTest::newRow("black") << qRgb(0, 0, 0) << qRgb(0, 0, 0);
    QTest::newRow("red") << qRgb(255, 0, 0) << qRgb(205, 9, 9);
    QTest::newRow("green") << qRgb(0, 255, 0) << qRgb(19, 215, 19);
    QTest::newRow("blue") << qRgb(0, 0, 255) << qRgb(3, 3, 198);
    // Its grey level comes out a hair below 128 and truncates to 127.
    QTest::newRow("grey 128") << qRgb(128, 128, 128) << qRgb(114, 114, 114);
    QTest::newRow("transparent") << qRgba(0, 0, 0, 0) << qRgba(0, 0, 0, 0);
    QTest::newRow("half-transparent red keeps alpha") << qRgba(128, 0, 0, 128) << qRgba(102, 4, 4, 128);
}

void TestBackside::pixelFormula()
{
    QFETCH(QRgb, premultiplied);
    QFETCH(QRgb, expected);
    QCOMPARE(simulateBacksidePixel(premultiplied), expected);

    // The same through the whole picture, from a premultiplied one-pixel image.
    QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
    one.setPixel(0, 0, premultiplied);
    bool ok = false;
    const QImage back = simulateBackside(one, &ok, nullptr);
    QVERIFY(ok);
    QCOMPARE(reinterpret_cast<const QRgb*>(back.constScanLine(0))[0], expected);
}

void TestBackside::mirrorsRowsAndRecolours()
{
    // Two rows of three: each row is reversed, the rows keep their order.
    QImage front(3, 2, QImage::Format_RGB32);
    const QRgb top[3] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    const QRgb bottom[3] = {qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(128, 128, 128)};
    for (int x = 0; x < 3; ++x) {
        front.setPixel(x, 0, top[x]);
        front.setPixel(x, 1, bottom[x]);
    }

    bool ok = false;
    QString message = QStringLiteral("untouched");
    const QImage back = simulateBackside(front, &ok, &message);
    QVERIFY(ok);
    QCOMPARE(message, QStringLiteral("untouched"));
    QCOMPARE(back.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(back.size(), QSize(3, 2));
    for (int x = 0; x < 3; ++x) {
        QCOMPARE(back.pixel(x, 0), simulateBacksidePixel(top[2 - x]));
        QCOMPARE(back.pixel(x, 1), simulateBacksidePixel(bottom[2 - x]));
    }
    QCOMPARE(back.pixel(0, 0), qRgb(3, 3, 198));
}

void TestBackside::nullFrontFails()
{
    bool ok = true;
    QString message;
    QVERIFY(simulateBackside(QImage(), &ok, &message).isNull());
    QVERIFY(!ok);
    QCOMPARE(message, QStringLiteral("Front image is empty."));
    QVERIFY(simulateBackside(QImage(), nullptr, nullptr).isNull());
}

void TestBackside::resolveWithoutSimulation_data()
{
    QTest::addColumn<QString>("backName"); // inside the sandbox; empty: use `backPath` as is
    QTest::addColumn<QString>("backPath");
    QTest::addColumn<bool>("returned");
    QTest::addColumn<bool>("error");

    QTest::newRow("empty") << QString() << QString() << false << false;
    QTest::newRow("blanks only") << QString() << QStringLiteral("  \t ") << false << false;
    // Not a picture: the path comes back without the file being read.
    QTest::newRow("existing file") << QStringLiteral("back.txt") << QString() << true << false;
    QTest::newRow("missing file") << QStringLiteral("missing.png") << QString() << false << true;
}

void TestBackside::resolveWithoutSimulation()
{
    QFETCH(QString, backName);
    QFETCH(QString, backPath);
    QFETCH(bool, returned);
    QFETCH(bool, error);

    testutils::Sandbox sandbox;
    const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(8, 8));
    sandbox.writeFile(QStringLiteral("back.txt"), "not a picture");
    if (!backName.isEmpty())
        backPath = sandbox.filePath(backName);

    QString text = QStringLiteral("untouched");
    const QString result = resolveBacksideImage(front, backPath, false, &text);
    QCOMPARE(result, returned ? backPath : QString());
    QCOMPARE(text, error ? QStringLiteral("Back image does not exist: ") + backPath
                         : QStringLiteral("untouched"));

    // An existing path with blanks around it is taken as it stands, and so does not exist.
    if (returned) {
        const QString padded = backPath + QStringLiteral("  ");
        QCOMPARE(resolveBacksideImage(front, padded, false, &text), QString());
        QCOMPARE(text, QStringLiteral("Back image does not exist: ") + padded);
    }
}

void TestBackside::resolveSimulationFailures_data()
{
    QTest::addColumn<QString>("frontName"); // inside the sandbox, or a literal path when it starts with '!'
    QTest::addColumn<QString>("expected");

    const QString missing = QStringLiteral("Front image not set or missing; cannot simulate backside.");
    QTest::newRow("empty front") << QStringLiteral("!") << missing;
    QTest::newRow("blank front") << QStringLiteral("!   ") << missing;
    QTest::newRow("missing front") << QStringLiteral("nothing.png") << missing;
    QTest::newRow("front is text") << QStringLiteral("front.txt") << QStringLiteral("Front image is empty.");
    QTest::newRow("front is a folder") << QStringLiteral("folder") << QStringLiteral("Front image is empty.");
}

void TestBackside::resolveSimulationFailures()
{
    QFETCH(QString, frontName);
    QFETCH(QString, expected);

    TempLocation temp;
    QVERIFY(temp.made);
    temp.sandbox.writeFile(QStringLiteral("front.txt"), "hello");
    QDir().mkpath(temp.sandbox.filePath(QStringLiteral("folder")));
    const QString back = temp.sandbox.saveImage(QStringLiteral("back.png"), testutils::quadrantImage(4, 4));
    const QString front = frontName.startsWith(QLatin1Char('!')) ? frontName.mid(1)
                                                                  : temp.sandbox.filePath(frontName);

    QString text;
    QCOMPARE(resolveBacksideImage(front, back, true, &text), QString());
    QCOMPARE(text, expected);
    QVERIFY(!QFileInfo::exists(temp.backFile()));
    QCOMPARE(resolveBacksideImage(front, back, true, nullptr), QString());
}

void TestBackside::simulatedJpegFrontGivesPngBack()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString front = temp.sandbox.filePath(QStringLiteral("front.jpg"));
    QVERIFY(testutils::quadrantImage(70, 46).save(front, "JPEG", 90));
    // A back picture given alongside is ignored when simulating.
    const QString back = temp.sandbox.saveImage(QStringLiteral("back.png"), testutils::solidImage(5, 5, Qt::cyan));

    QString text = QStringLiteral("untouched");
    const QString path = resolveBacksideImage(front, back, true, &text);
    QCOMPARE(text, QStringLiteral("untouched"));
    QCOMPARE(path, temp.backFile());
    QCOMPARE(path, simulatedBacksidePath());
    QCOMPARE(QImageReader::imageFormat(path), QByteArray("png"));

    const QImage written = readBack(path);
    QCOMPARE(written.size(), QSize(70, 46));
    bool ok = false;
    COMPARE_IMAGES(written, simulateBackside(QImage(front), &ok, nullptr));

    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(temp.privateFolder()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
}

void TestBackside::nextSimulationReplacesTheFile()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString first = temp.sandbox.saveImage(QStringLiteral("first.png"), testutils::solidImage(6, 4, Qt::red));
    const QString second = temp.sandbox.saveImage(QStringLiteral("second.png"), testutils::solidImage(9, 3, Qt::blue));

    QCOMPARE(resolveBacksideImage(first, QString(), true, nullptr), temp.backFile());
    QCOMPARE(resolveBacksideImage(second, QString(), true, nullptr), temp.backFile());
    const QImage written = readBack(temp.backFile());
    QCOMPARE(written.size(), QSize(9, 3));
    QCOMPARE(written.pixel(0, 0), qRgb(3, 3, 198));
    // No temporary files are left beside it.
    QCOMPARE(QDir(temp.privateFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("rotoloop_back_sim.png")});
}

void TestBackside::symlinkAtTheFileIsNotFollowed()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString victim = temp.sandbox.writeFile(QStringLiteral("victim.txt"), "keep me");
    QVERIFY(QDir().mkpath(temp.privateFolder()));
    QVERIFY(QFile::link(victim, temp.backFile()));
    const QString front = temp.sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(8, 6));

    QCOMPARE(resolveBacksideImage(front, QString(), true, nullptr), temp.backFile());
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));
    QVERIFY(!QFileInfo(temp.backFile()).isSymLink());
    QCOMPARE(readBack(temp.backFile()).size(), QSize(8, 6));
}

void TestBackside::privateFolderChecks_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("link to another folder") << QStringLiteral("symlink") << false;
    QTest::newRow("our folder with mode 0777 is tightened") << QStringLiteral("loose") << true;
    QTest::newRow("folder of another user") << QStringLiteral("foreign") << false;
    QTest::newRow("a plain file in its place") << QStringLiteral("file") << false;
    QTest::newRow("a folder where the picture goes") << QStringLiteral("target-folder") << false;
}

void TestBackside::privateFolderChecks()
{
    QFETCH(QString, state);
    QFETCH(bool, accepted);

    TempLocation temp;
    QVERIFY(temp.made);
    const QByteArray folder = QFile::encodeName(temp.privateFolder());
    const QString elsewhere = temp.sandbox.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));

    if (state == QLatin1String("symlink")) {
        QVERIFY(QFile::link(elsewhere, temp.privateFolder()));
    } else if (state == QLatin1String("loose")) {
        QVERIFY(QDir().mkpath(temp.privateFolder()));
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
    } else if (state == QLatin1String("foreign")) {
        if (::geteuid() != 0)
            QSKIP("handing a folder to another user needs root");
        QVERIFY(QDir().mkpath(temp.privateFolder()));
        QCOMPARE(::chmod(folder.constData(), 0700), 0);
        QCOMPARE(::chown(folder.constData(), 65534, 65534), 0);
    } else if (state == QLatin1String("file")) {
        QVERIFY(!temp.sandbox.writeFile(QStringLiteral("tmp/rotoloop-%1").arg(::geteuid()), "x").isEmpty());
    } else if (state == QLatin1String("target-folder")) {
        QVERIFY(QDir().mkpath(temp.backFile()));
    }

    const QString front = temp.sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(8, 6));
    QString text;
    const QString path = resolveBacksideImage(front, QString(), true, &text);
    if (accepted) {
        QCOMPARE(path, temp.backFile());
        QVERIFY(text.isEmpty());
        struct stat st;
        QCOMPARE(::lstat(folder.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
    } else {
        QCOMPARE(path, QString());
        QCOMPARE(text, QStringLiteral("Could not save simulated backside to: ") + temp.backFile());
    }
    QVERIFY(QDir(elsewhere).isEmpty());
}

void TestBackside::unusableTempLocation_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("temporary location is a file") << true;
    QTest::newRow("temporary location does not exist") << false;
}

void TestBackside::unusableTempLocation()
{
    QFETCH(bool, exists);

    testutils::Sandbox sandbox;
    const QString front = sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(8, 6));
    const QString tmp = exists ? sandbox.writeFile(QStringLiteral("tmpfile"), "x")
                               : sandbox.filePath(QStringLiteral("no/such/folder"));
    QVERIFY(!tmp.isEmpty());
    testutils::ScopedEnv env("TMPDIR", QFile::encodeName(tmp));
    // Nothing may land in the working folder when the location cannot be used.
    const QString work = sandbox.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    testutils::ScopedCurrentDir cwd(work);

    QString text;
    QCOMPARE(resolveBacksideImage(front, QString(), true, &text), QString());
    QVERIFY2(text.startsWith(QStringLiteral("Could not save simulated backside to: ")), qPrintable(text));
    QVERIFY(text.endsWith(QStringLiteral("/rotoloop_back_sim.png")));
    QVERIFY(QDir(work).isEmpty());
}

ROTOLOOP_TEST_MAIN(TestBackside)
#include "tst_backside.moc"
