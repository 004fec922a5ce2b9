#include <QtTest>

#include <QImageReader>
#include <QRegularExpression>
#include <QStandardPaths>

#include "render/backside.h"
#include "fixtures.h"

#include <sys/stat.h>
#include <thread>
#include <vector>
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
    void everyRunHasAFileOfItsOwn();
    void parallelRunsNeverShareABackFace();
    void removalLeavesOtherFilesAlone();
    void privateFolderChecks_data();
    void privateFolderChecks();
    void unusableTempLocation_data();
    void unusableTempLocation();
    void memoryShortageIsAFailure();
    void childSimulationUnderMemoryLimit();
};

using testutils::TempLocation;

namespace {

// A simulated back face of this run's own: "rotoloop_back_sim-" and six random characters.
bool isRunFileName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^rotoloop_back_sim-[A-Za-z0-9]{6}\\.png$"));
    return pattern.match(name).hasMatch();
}

int modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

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
    QVERIFY(temp.privateEntries().isEmpty());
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
    QCOMPARE(QFileInfo(path).absolutePath(), temp.privateFolder());
    QVERIFY2(isRunFileName(QFileInfo(path).fileName()), qPrintable(path));
    QCOMPARE(QImageReader::imageFormat(path), QByteArray("png"));

    const QImage written = readBack(path);
    QCOMPARE(written.size(), QSize(70, 46));
    bool ok = false;
    COMPARE_IMAGES(written, simulateBackside(QImage(front), &ok, nullptr));
    QCOMPARE(modeOf(temp.privateFolder()), 0700);
    QCOMPARE(modeOf(path), 0600);

    removeSimulatedBackside(path);
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(temp.privateEntries().isEmpty());
}

// Two simulations give two files, each with its own picture; removing one leaves the other.
void TestBackside::everyRunHasAFileOfItsOwn()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString first = temp.sandbox.saveImage(QStringLiteral("first.png"), testutils::solidImage(6, 4, Qt::red));
    const QString second = temp.sandbox.saveImage(QStringLiteral("second.png"), testutils::solidImage(9, 3, Qt::blue));

    const QString a = resolveBacksideImage(first, QString(), true, nullptr);
    const QString b = resolveBacksideImage(second, QString(), true, nullptr);
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    QVERIFY(a != b);
    QCOMPARE(readBack(a).size(), QSize(6, 4));
    QCOMPARE(readBack(a).pixel(0, 0), qRgb(205, 9, 9));
    QCOMPARE(readBack(b).size(), QSize(9, 3));
    QCOMPARE(readBack(b).pixel(0, 0), qRgb(3, 3, 198));
    // Nothing else is left beside them (no half-written files).
    QCOMPARE(temp.privateEntries().size(), 2);

    removeSimulatedBackside(a);
    QCOMPARE(temp.privateEntries(), QStringList{QFileInfo(b).fileName()});
    removeSimulatedBackside(b);
    QVERIFY(temp.privateEntries().isEmpty());
}

// Many runs at once, each with a front of its own colour: every run reads back its own face.
void TestBackside::parallelRunsNeverShareABackFace()
{
    TempLocation temp;
    QVERIFY(temp.made);
    constexpr int kRuns = 24;
    QStringList fronts;
    QList<QRgb> expected;
    for (int i = 0; i < kRuns; ++i) {
        const QColor colour = QColor::fromHsv(i * 15, 255, 255);
        fronts << temp.sandbox.saveImage(QStringLiteral("front%1.png").arg(i), testutils::solidImage(40, 30, colour));
        expected << simulateBacksidePixel(colour.rgb());
    }
    std::vector<QRgb> seen(kRuns, 0);
    std::vector<QString> paths(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
            paths[size_t(i)] = resolveBacksideImage(fronts.at(i), QString(), true, nullptr);
            const QImage back = readBack(paths[size_t(i)]);
            seen[size_t(i)] = back.isNull() ? 0 : back.pixel(0, 0);
            removeSimulatedBackside(paths[size_t(i)]);
        });
    for (std::thread& run : runs)
        run.join();
    for (int i = 0; i < kRuns; ++i)
        QCOMPARE(seen[size_t(i)], expected.at(i));
    QVERIFY(temp.privateEntries().isEmpty());
}

// Only a file that a simulation made is removed: never the user's own back picture, a file of
// that name outside the private folder, or a link planted there.
void TestBackside::removalLeavesOtherFilesAlone()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString own = temp.sandbox.saveImage(QStringLiteral("back.png"), testutils::solidImage(4, 4, Qt::red));
    const QString lookalike = temp.sandbox.writeFile(QStringLiteral("rotoloop_back_sim-abcdef.png"), "mine");
    const QString victim = temp.sandbox.writeFile(QStringLiteral("victim.txt"), "keep me");
    QVERIFY(QDir().mkpath(temp.privateFolder()));
    const QString link = QDir(temp.privateFolder()).filePath(QStringLiteral("rotoloop_back_sim-ghijkl.png"));
    QVERIFY(QFile::link(victim, link));

    removeSimulatedBackside(own);
    removeSimulatedBackside(lookalike);
    removeSimulatedBackside(link);
    removeSimulatedBackside(QString());
    QVERIFY(QFileInfo::exists(own));
    QVERIFY(QFileInfo::exists(lookalike));
    QVERIFY(QFileInfo(link).isSymLink());
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));
}

void TestBackside::privateFolderChecks_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ownFolder"); // the predictable folder is used, else a fresh one

    QTest::newRow("link to another folder") << QStringLiteral("symlink") << false;
    QTest::newRow("our folder with mode 0777 is tightened") << QStringLiteral("loose") << true;
    QTest::newRow("folder of another user") << QStringLiteral("foreign") << false;
    QTest::newRow("a plain file in its place") << QStringLiteral("file") << false;
}

// When the predictable name is taken by anything but our own folder, the simulated face goes to a
// fresh private folder, which goes again with the file.
void TestBackside::privateFolderChecks()
{
    QFETCH(QString, state);
    QFETCH(bool, ownFolder);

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
    }
    const QStringList before = temp.tmpEntries();

    const QString front = temp.sandbox.saveImage(QStringLiteral("front.png"), testutils::quadrantImage(8, 6));
    QString text;
    const QString path = resolveBacksideImage(front, QString(), true, &text);
    QVERIFY2(!path.isEmpty(), qPrintable(text));
    QVERIFY(text.isEmpty());
    QCOMPARE(readBack(path).size(), QSize(8, 6));
    const QString used = QFileInfo(path).absolutePath();
    QCOMPARE(modeOf(used), 0700);
    if (ownFolder) {
        QCOMPARE(used, temp.privateFolder());
    } else {
        QCOMPARE(QFileInfo(used).absolutePath(), temp.tmp);
        QVERIFY2(QFileInfo(used).fileName().startsWith(QStringLiteral("rotoloop-%1-").arg(::geteuid())),
                 qPrintable(used));
        QCOMPARE(temp.tmpEntries().size(), before.size() + 1);
    }
    QVERIFY(QDir(elsewhere).isEmpty());

    removeSimulatedBackside(path);
    QVERIFY(!QFileInfo::exists(path));
    // The fresh folder goes with its file; whatever held the name is left as it was.
    QCOMPARE(temp.tmpEntries(), ownFolder ? QStringList{QFileInfo(temp.privateFolder()).fileName()} : before);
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
    QVERIFY(text.endsWith(QStringLiteral("/rotoloop_back_sim-XXXXXX.png")));
    QVERIFY(QDir(work).isEmpty());
}

// A front that decodes to 1 GB in a child limited to 1.6 GB of address space: the picture loads,
// but its mirrored copy cannot be made, and the simulation says so.
void TestBackside::memoryShortageIsAFailure()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("needs prlimit");
    TempLocation temp;
    QVERIFY(temp.made);
    const QString front = temp.sandbox.writeFile(QStringLiteral("huge.gif"), testutils::gifClaiming(16000, 16000));
    QByteArray output;
    const int code = testutils::runTestInChild(
        QStringLiteral("childSimulationUnderMemoryLimit"),
        {prlimit, QStringLiteral("--as=%1").arg(qint64(1600) * 1024 * 1024)},
        {{QStringLiteral("ROTOLOOP_CHILD_FRONT"), front}}, &output);
    QVERIFY2(code == 0 && output.contains("PASS   : TestBackside::childSimulationUnderMemoryLimit()"),
             output.constData());
    QVERIFY(temp.privateEntries().isEmpty());
}

// Runs only as the child of memoryShortageIsAFailure.
void TestBackside::childSimulationUnderMemoryLimit()
{
    const QString front = qEnvironmentVariable("ROTOLOOP_CHILD_FRONT");
    if (front.isEmpty())
        QSKIP("run by memoryShortageIsAFailure under a memory limit");
    QString text;
    QCOMPARE(resolveBacksideImage(front, QString(), true, &text), QString());
    QCOMPARE(text, QStringLiteral("Not enough memory to simulate the back face."));
}

ROTOLOOP_TEST_MAIN(TestBackside)
#include "tst_backside.moc"
