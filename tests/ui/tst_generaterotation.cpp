#include <QBuffer>
#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QList>
#include <QPainter>
#include <QRadioButton>
#include <QSettings>
#include <QStatusBar>
#include <QtTest>

#include <QComboBox>

#include "ui/mainwindow.h"
#include "testutils.h"

#include <unistd.h>

namespace {

bool near(QRgb actual, const QColor& expected, int tolerance = 12)
{
    return qAbs(qRed(actual) - expected.red()) <= tolerance
           && qAbs(qGreen(actual) - expected.green()) <= tolerance
           && qAbs(qBlue(actual) - expected.blue()) <= tolerance;
}

struct Gif
{
    QList<QImage> frames;
    QList<int> delays;
    int loopCount = 0;
};

Gif readGif(const QString& path)
{
    Gif gif;
    QImageReader reader(path);
    if (reader.format() != "gif")
        return gif;
    gif.loopCount = reader.loopCount();
    for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read()) {
        gif.frames << frame.convertToFormat(QImage::Format_ARGB32);
        gif.delays << reader.nextImageDelay();
    }
    return gif;
}

// The same mirror/turn test on quadrants for any picture: the colour at the centre of each
// quarter of the frame, top-left, top-right, bottom-left, bottom-right.
QList<QRgb> quarters(const QImage& frame)
{
    const int w = frame.width();
    const int h = frame.height();
    return { frame.pixel(w / 4, h / 4), frame.pixel(3 * w / 4, h / 4),
             frame.pixel(w / 4, 3 * h / 4), frame.pixel(3 * w / 4, 3 * h / 4) };
}

// A stand-in ImageMagick that only writes a GIF header to its output target.
constexpr char kFakeMagick[] = "writeRunGif\n";

} // namespace

class TestGenerateRotation : public QObject
{
    Q_OBJECT

private:
    // One sandbox per test with the pictures and a working directory inside it.
    std::unique_ptr<testutils::Sandbox> sandbox;
    std::unique_ptr<testutils::ScopedCurrentDir> cwd;
    std::unique_ptr<testutils::ScopedEnv> tmpdir;
    std::unique_ptr<MainWindow> window;

    QString front() const { return sandbox->filePath(QStringLiteral("front.png")); }
    QString output() const { return sandbox->filePath(QStringLiteral("card.gif")); }

    void setBackPath(const QString& path)
    {
        auto* edit = window->findChild<QLineEdit*>(QStringLiteral("editBackPath"));
        QVERIFY(edit);
        edit->setText(path);
    }
    void check(const char* name, bool on)
    {
        auto* button = window->findChild<QAbstractButton*>(QLatin1String(name));
        QVERIFY2(button, name);
        button->setChecked(on);
    }

    bool generate(int fps, int seconds, int size, bool spin, bool yaw, bool flip, QString* error,
                  const QString& frontPath = QString())
    {
        return window->generateRotationGif(frontPath.isEmpty() ? front() : frontPath, output(),
                                           fps, seconds, size, 360.0 / seconds, 1.0, spin, yaw,
                                           flip, 1, Qt::white, error);
    }

private slots:
    void init()
    {
        testutils::clearSettingsStore();
        sandbox = std::make_unique<testutils::Sandbox>();
        QVERIFY(sandbox->isValid());
        QVERIFY(!sandbox->saveImage(QStringLiteral("front.png"),
                                    testutils::quadrantImage(64, 64)).isEmpty());
        cwd = std::make_unique<testutils::ScopedCurrentDir>(sandbox->path());
        // The simulated back picture goes to the temporary location: keep it in the sandbox.
        QDir(sandbox->path()).mkdir(QStringLiteral("tmp"));
        tmpdir = std::make_unique<testutils::ScopedEnv>(
            "TMPDIR", QFile::encodeName(sandbox->filePath(QStringLiteral("tmp"))));
        QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).clear();
        window = std::make_unique<MainWindow>();
        // The checks below are ImageMagick's path, in its order and with its messages.
        window->findChild<QComboBox*>(QStringLiteral("comboEncoder"))->setCurrentIndex(1);
        check("radioSimBackface", false);
        check("radioSimBackfaceUpsideDown", false);
    }
    void cleanup()
    {
        window.reset();
        QVERIFY(testutils::workspaces(sandbox->path()).isEmpty());
        tmpdir.reset();
        cwd.reset();
        sandbox.reset();
    }

    // Each check in its order, with its own message; nothing is written at the output path.
    void checks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("withMagick");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing file before fps 0")
            << "missing.png" << 0 << 1 << true << "Front image does not exist.";
        QTest::newRow("missing file before no ImageMagick")
            << "missing.png" << 4 << 1 << false << "Front image does not exist.";
        QTest::newRow("fps 0 before no ImageMagick")
            << "front.png" << 0 << 1 << false << "FPS and duration must be > 0.";
        QTest::newRow("fps 0") << "front.png" << 0 << 1 << true << "FPS and duration must be > 0.";
        QTest::newRow("duration 0") << "front.png" << 4 << 0 << true
                                    << "FPS and duration must be > 0.";
        QTest::newRow("duration negative") << "front.png" << 4 << -2 << true
                                           << "FPS and duration must be > 0.";
        QTest::newRow("no ImageMagick before loading")
            << "notes.txt" << 4 << 1 << false << "ImageMagick not found (install imagemagick).";
        QTest::newRow("not a picture") << "notes.txt" << 4 << 1 << true
                                       << "Failed to load front image. It is not a picture (text).";
        QTest::newRow("zero bytes") << "empty.png" << 4 << 1 << true
                                    << "Failed to load front image. The file is empty.";
        QTest::newRow("directory") << "folder" << 4 << 1 << true
                                   << "Failed to load front image. It is a folder.";
        QTest::newRow("truncated PNG") << "cut.png" << 4 << 1 << true
                                       << "Failed to load front image. The PNG is cut short.";
        QTest::newRow("truncated JPEG") << "cut.jpg" << 4 << 1 << true
                                        << "Failed to load front image. The JPEG is cut short.";
    }
    void checks()
    {
        QFETCH(QString, name);
        QFETCH(int, fps);
        QFETCH(int, seconds);
        QFETCH(bool, withMagick);
        QFETCH(QString, message);
        sandbox->writeFile(QStringLiteral("notes.txt"), "not a picture\n");
        sandbox->writeFile(QStringLiteral("empty.png"), QByteArray());
        sandbox->writeFile(QStringLiteral("cut.png"), testutils::truncatedPicture("PNG"));
        sandbox->writeFile(QStringLiteral("cut.jpg"), testutils::truncatedPicture("JPEG"));
        QDir(sandbox->path()).mkdir(QStringLiteral("folder"));
        QDir(sandbox->path()).mkdir(QStringLiteral("empty-bin"));
        // A stand-in that would write the GIF: no check may get that far.
        sandbox->writeScript(QStringLiteral("magick"), testutils::fakeMagickPrologue() + kFakeMagick);
        testutils::ScopedEnv path("PATH", QFile::encodeName(withMagick
                                          ? sandbox->binDir()
                                          : sandbox->filePath(QStringLiteral("empty-bin"))));
        QString error = QStringLiteral("untouched");
        QVERIFY(!generate(fps, seconds, 64, true, true, false, &error, sandbox->filePath(name)));
        QCOMPARE(error, message);
        QVERIFY(!QFileInfo::exists(output()));
        QVERIFY(!generate(fps, seconds, 64, true, true, false, nullptr, sandbox->filePath(name)));
        QVERIFY(!QFileInfo::exists(output()));
    }

    // Spin with yaw through the real ImageMagick: 4 fps over 2 s is 8 frames of 1/4 s, 64 px,
    // looping forever.
    void writesLoopingGif()
    {
        QString error;
        QVERIFY2(generate(4, 2, 64, true, true, false, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        const Gif gif = readGif(output());
        QCOMPARE(gif.frames.size(), 8);
        QCOMPARE(gif.loopCount, -1);
        for (int i = 0; i < gif.frames.size(); ++i) {
            QCOMPARE(gif.frames.at(i).size(), QSize(64, 64));
            QCOMPARE(gif.delays.at(i), 250);
        }
        // Frame 0 is the front face as it is.
        const QList<QRgb> q = quarters(gif.frames.first());
        QVERIFY(near(q[0], Qt::red) && near(q[1], Qt::green) && near(q[2], Qt::blue)
                && near(q[3], Qt::yellow));
    }

    // Size below 32 becomes 256.
    void smallSizeIsReplaced()
    {
        QString error;
        QVERIFY2(generate(1, 1, 20, true, false, false, &error), qPrintable(error));
        const Gif gif = readGif(output());
        QCOMPARE(gif.frames.size(), 1);
        QCOMPARE(gif.frames.first().size(), QSize(256, 256));
    }

    // A back picture that is missing or cannot be read is no error: the front face, not
    // mirrored, shows on the back. A readable one is shown half way through the yaw.
    void backPicture_data()
    {
        QTest::addColumn<QString>("back");
        QTest::addColumn<QColor>("topLeft");
        QTest::addColumn<QColor>("bottomRight");
        QTest::newRow("none") << QString() << QColor(Qt::red) << QColor(Qt::yellow);
        QTest::newRow("naming no file") << "nowhere/back.png" << QColor(Qt::red)
                                        << QColor(Qt::yellow);
        QTest::newRow("not a picture") << "back.txt" << QColor(Qt::red) << QColor(Qt::yellow);
        QTest::newRow("a picture") << "back.png" << QColor(Qt::magenta) << QColor(Qt::magenta);
    }
    void backPicture()
    {
        QFETCH(QString, back);
        QFETCH(QColor, topLeft);
        QFETCH(QColor, bottomRight);
        sandbox->writeFile(QStringLiteral("back.txt"), "no picture");
        sandbox->saveImage(QStringLiteral("back.png"), testutils::solidImage(20, 20, Qt::magenta));
        setBackPath(back.isEmpty() ? QStringLiteral("  ")
                                   : QStringLiteral("  ") + sandbox->filePath(back) + " ");
        QString error;
        // 4 fps over 1 s, one yaw turn: frame 2 is the back face-on.
        QVERIFY2(generate(4, 1, 64, false, true, false, &error), qPrintable(error));
        const Gif gif = readGif(output());
        QCOMPARE(gif.frames.size(), 4);
        const QList<QRgb> q = quarters(gif.frames.at(2));
        QVERIFY(near(q[0], topLeft));
        QVERIFY(near(q[3], bottomRight));
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
    }

    // With the generated backside the back is the front mirrored and darkened; for the flip,
    // the upside-down mode turns it by 180 degrees. Without the radio in the window the stored
    // mode decides.
    void simulatedBacksideForFlip_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("upsideDown");
        QTest::newRow("normal radio") << "radio normal" << false;
        QTest::newRow("upside-down radio") << "radio upside-down" << true;
        QTest::newRow("stored upside-down") << "stored 2" << true;
        QTest::newRow("stored normal") << "stored 1" << false;
    }
    void simulatedBacksideForFlip()
    {
        QFETCH(QString, mode);
        QFETCH(bool, upsideDown);
        if (mode == QLatin1String("radio normal")) {
            check("radioSimBackface", true);
        } else if (mode == QLatin1String("radio upside-down")) {
            check("radioSimBackfaceUpsideDown", true);
        } else {
            // Both radios gone from the window: the stored mode is all there is.
            window->findChild<QRadioButton*>(QStringLiteral("radioSimBackface"))
                ->setObjectName(QStringLiteral("renamedNormal"));
            window->findChild<QRadioButton*>(QStringLiteral("radioSimBackfaceUpsideDown"))
                ->setObjectName(QStringLiteral("renamedUpsideDown"));
            QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge"))
                .setValue(QStringLiteral("backfaceMode"), mode.right(1).toInt());
        }
        QString error;
        QVERIFY2(generate(4, 1, 64, false, false, true, &error), qPrintable(error));
        // The simulated face is made in memory: nothing is written for it.
        QVERIFY(testutils::entries(sandbox->filePath(QStringLiteral("tmp"))).isEmpty());
        const Gif gif = readGif(output());
        QCOMPARE(gif.frames.size(), 4);
        const QList<QRgb> q = quarters(gif.frames.at(2));
        // Mirrored: green red / yellow blue. Turned on top of that: blue yellow / red green.
        // Each colour as the simulation washes out and darkens it.
        const QColor mirrored[] = { QColor(19, 215, 19), QColor(205, 9, 9), QColor(225, 225, 29),
                                    QColor(3, 3, 198) };
        for (int k = 0; k < 4; ++k) {
            const QColor expected = mirrored[upsideDown ? 3 - k : k];
            QVERIFY2(near(q[k], expected, 24),
                     qPrintable(QStringLiteral("quarter %1 is #%2").arg(k).arg(q[k], 8, 16)));
        }
    }

    // A simulation that cannot be made (a front taking more than half of what a run may decode
    // leaves no room for it) is reported in the status bar and the run goes on with the front on
    // both sides.
    void failedSimulationIsLogged()
    {
        check("radioSimBackface", true);
        const QString big = sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(12000, 12000));
        // A stand-in ImageMagick that only writes the output file.
        sandbox->writeScript(QStringLiteral("magick"), testutils::fakeMagickPrologue() + kFakeMagick);
        testutils::ScopedEnv path("PATH", QFile::encodeName(sandbox->binDir()));
        QString error;
        QVERIFY2(generate(4, 1, 64, false, true, false, &error, big), qPrintable(error));
        QVERIFY(QFileInfo::exists(output()));
        QVERIFY2(window->statusBar()->currentMessage().startsWith(
                     QStringLiteral("Backside simulation failed: ")),
                 qPrintable(window->statusBar()->currentMessage()));
    }

    // A front and a back picture each within the bound but past it together: the run stops with
    // the reason before the back is decoded, and writes nothing.
    void frontAndBackShareOneBound()
    {
        const QString big = sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(12000, 12000));
        setBackPath(sandbox->writeFile(QStringLiteral("bigback.gif"), testutils::gifClaiming(12000, 12000)));
        QString error;
        QVERIFY(!generate(4, 1, 64, false, true, false, &error, big));
        QCOMPARE(error, QStringLiteral("The front and back pictures are too large together: more "
                                       "than 1024 MB decoded."));
        QVERIFY(!QFileInfo::exists(output()));
    }

    // Crop to Content is read from the window.
    void cropIsReadFromWindow()
    {
        QImage picture = testutils::solidImage(120, 80, Qt::white);
        QPainter(&picture).fillRect(50, 30, 20, 20, Qt::blue);
        const QString path = sandbox->saveImage(QStringLiteral("bordered.png"), picture);
        auto* crop = window->findChild<QCheckBox*>(QStringLiteral("checkCropToContent"));
        QVERIFY(crop);
        for (bool on : { false, true }) {
            crop->setChecked(on);
            QString error;
            QVERIFY2(generate(1, 1, 64, true, false, false, &error, path), qPrintable(error));
            const QImage frame = readGif(output()).frames.value(0);
            QCOMPARE(frame.size(), QSize(64, 64));
            QCOMPARE(near(frame.pixel(2, 32), Qt::blue), on);
        }
    }
};

ROTOLOOP_TEST_MAIN(TestGenerateRotation)
#include "tst_generaterotation.moc"
