#include <QtTest>

#include <QBuffer>
#include <QStandardPaths>

#include "render/backside.h"
#include "render/picturereader.h"
#include "fixtures.h"

#include <atomic>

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
    void faceInMemoryIsTheFileFace_data();
    void faceInMemoryIsTheFileFace();
    void cancelStopsTheSimulation();
    void simulationWritesNothing();
    void keptFacesFollowTheFile();
    void memoryShortageIsAFailure();
    void childSimulationUnderMemoryLimit();
};

using testutils::TempLocation;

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

// What the back face was when it went through a PNG file: the face made in memory is the same to
// the bit, for every kind of picture and across the blocks it is made in, several at once.
void TestBackside::faceInMemoryIsTheFileFace_data()
{
    QTest::addColumn<QImage>("front");

    QTest::newRow("opaque, one block") << testutils::quadrantImage(70, 24).convertToFormat(QImage::Format_RGB32);
    QTest::newRow("opaque, a part block at the end") << testutils::quadrantImage(33, 150);
    // More blocks than threads: made side by side, each lands on its own rows.
    QTest::newRow("opaque, many blocks") << testutils::quadrantImage(57, 700);
    QImage soft(90, 131, QImage::Format_ARGB32);
    for (int y = 0; y < soft.height(); ++y)
        for (int x = 0; x < soft.width(); ++x)
            soft.setPixel(x, y, qRgba(x * 2, y, 255 - x, (x * 7 + y * 3) % 256));
    QTest::newRow("soft alpha") << soft;
    QTest::newRow("soft alpha, 16 bits a channel") << soft.convertToFormat(QImage::Format_RGBA64);
    QTest::newRow("premultiplied") << soft.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("palette") << testutils::quadrantImage(40, 65).convertToFormat(QImage::Format_Indexed8);
}

void TestBackside::faceInMemoryIsTheFileFace()
{
    QFETCH(QImage, front);
    bool ok = false;
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(simulateBackside(front, &ok, nullptr).save(&buffer, "PNG"));
    QVERIFY(ok);
    const QImage fromFile = QImage::fromData(png, "PNG");

    QString message = QStringLiteral("untouched");
    const QImage face = simulateBackFace(front, nullptr, &message);
    QCOMPARE(message, QStringLiteral("untouched"));
    QCOMPARE(face.format(), QImage::Format_ARGB32);
    COMPARE_IMAGES(face, fromFile.convertToFormat(QImage::Format_ARGB32));
}

// A cancel is seen before the next block: nothing comes back, with the cancelled run's text.
void TestBackside::cancelStopsTheSimulation()
{
    std::atomic<bool> cancelled{true};
    QString message;
    QVERIFY(simulateBackFace(testutils::quadrantImage(20, 300), &cancelled, &message).isNull());
    QCOMPARE(message, QStringLiteral("Cancelled."));
    QVERIFY(simulateBackFace(QImage(), nullptr, &message).isNull());
    QCOMPARE(message, QStringLiteral("Front image is empty."));
}

// With simulation the back face comes from the front picture itself, made in memory: nothing is
// written anywhere, and a back picture given alongside is passed over.
void TestBackside::simulationWritesNothing()
{
    TempLocation temp;
    QVERIFY(temp.made);
    const QString front = temp.sandbox.filePath(QStringLiteral("front.jpg"));
    QVERIFY(testutils::quadrantImage(70, 46).save(front, "JPEG", 90));
    const QString back = temp.sandbox.saveImage(QStringLiteral("back.png"), testutils::solidImage(5, 5, Qt::cyan));
    const QStringList before = testutils::entries(temp.sandbox.path());

    QString text = QStringLiteral("untouched");
    QCOMPARE(resolveBacksideImage(front, back, true, &text), front);
    QCOMPARE(text, QStringLiteral("untouched"));
    QVERIFY(temp.tmpEntries().isEmpty());
    QCOMPARE(testutils::entries(temp.sandbox.path()), before);
}

// A kept face is found again only for the same file as it stands and the same use; a file
// rewritten with the same size in the same second is another file.
void TestBackside::keptFacesFollowTheFile()
{
    forgetBackFaces();
    testutils::Sandbox sandbox;
    const QString path = sandbox.saveImage(QStringLiteral("front.png"), testutils::solidImage(8, 8, Qt::red));
    const QString key = backFaceKey(path, QStringLiteral("card 64"));
    QVERIFY(!key.isEmpty());
    QCOMPARE(backFaceKey(path, QStringLiteral("card 64")), key);
    QVERIFY(backFaceKey(path, QStringLiteral("card 128")) != key);
    QVERIFY(backFaceKey(sandbox.filePath(QStringLiteral("missing.png")), QString()).isEmpty());
    QVERIFY(backFaceKey(sandbox.path(), QString()).isEmpty());

    const QImage face = testutils::solidImage(64, 64, Qt::blue);
    QVERIFY(keptBackFace(key).isNull());
    keepBackFace(key, face);
    COMPARE_IMAGES(keptBackFace(key), face);
    QVERIFY(keptBackFace(backFaceKey(path, QStringLiteral("card 128"))).isNull());

    QVERIFY(testutils::solidImage(8, 8, Qt::green).save(path, "PNG"));
    const QString rewritten = backFaceKey(path, QStringLiteral("card 64"));
    QVERIFY(rewritten != key);
    QVERIFY(keptBackFace(rewritten).isNull());

    // Only a few are kept, the oldest going first.
    for (int i = 0; i < 10; ++i)
        keepBackFace(QStringLiteral("other %1").arg(i), face);
    QVERIFY(keptBackFace(key).isNull());
    QVERIFY(!keptBackFace(QStringLiteral("other 9")).isNull());
    forgetBackFaces();
    QVERIFY(keptBackFace(QStringLiteral("other 9")).isNull());
}

// A front that decodes to 1 GB in a child limited to 1.6 GB of address space: the picture loads,
// but its back face cannot be made, and the simulation says so.
void TestBackside::memoryShortageIsAFailure()
{
    SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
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
    const QImage picture = loadPicture(front);
    QVERIFY(!picture.isNull());
    QString text;
    QVERIFY(simulateBackFace(picture, nullptr, &text).isNull());
    QCOMPARE(text, QStringLiteral("Not enough memory to simulate the back face."));
}

ROTOLOOP_TEST_MAIN(TestBackside)
#include "tst_backside.moc"
