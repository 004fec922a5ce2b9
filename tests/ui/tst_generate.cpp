// The Generate button: the two path checks and the mode check with their boxes, the choice of
// exactly one generator, the form values each is handed, the failure box and the result movie.
//
// Most runs go through a stand-in ImageMagick early on PATH that records its arguments and keeps a
// copy of the frame files it was given; the frames are then compared with frames drawn directly
// from the values the form should have produced, so a wrong mapping shows as a wrong picture.

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>

#include <algorithm>

#include "logcapture.h"
#include "render/backside.h"
#include "render/generaterequest.h"
#include "render/globe.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/oscillation.h"
#include "output/estimate.h"
#include "render/rotation.h"
#include "testutils.h"
#include "ui/mainwindow.h"
#include "ui/motionpreview.h"

#include <functional>

#include <unistd.h>

namespace {

// Records its frames argument, keeps the frames folder as "captured" in the working directory
// and writes a stand-in GIF to its output target, standard output ("gif:-").
constexpr char kRecordingMagick[] =
    "printf '%s\\n' \"$first\" >> magick-calls\n"
    "rm -rf captured && cp -R \"$(dirname \"$first\")\" captured\n"
    "writeRunGif\n";

const QStringList kModes = {QStringLiteral("radioSpin"), QStringLiteral("radioYawSpin"),
                            QStringLiteral("radioFlipUD"), QStringLiteral("radioOscillate"),
                            QStringLiteral("radioGlobe")};

// Empty when the captured frames are exactly `count` frames equal to reference(0 .. count-1).
QString compareCapturedFrames(const QString& capturedDir, int count,
                              const std::function<QImage(int)>& reference)
{
    const QStringList files =
        QDir(capturedDir).entryList({QStringLiteral("frame_*.png")}, QDir::Files, QDir::Name);
    if (files.size() != count)
        return QStringLiteral("%1 frames, expected %2").arg(files.size()).arg(count);
    for (int i = 0; i < count; ++i) {
        const QImage actual(QDir(capturedDir).filePath(files.at(i)));
        const QString difference = testutils::imageDifference(
            actual.convertToFormat(QImage::Format_ARGB32),
            reference(i).convertToFormat(QImage::Format_ARGB32));
        if (!difference.isEmpty())
            return QStringLiteral("frame %1: %2").arg(i).arg(difference);
    }
    return QString();
}

} // namespace

class TestGenerate : public QObject, protected testutils::WindowFixture
{
    Q_OBJECT

private:
    QString front() const { return sandbox->filePath(QStringLiteral("front.png")); }
    QString output() const { return sandbox->filePath(QStringLiteral("out.gif")); }
    QString captured() const { return sandbox->filePath(QStringLiteral("captured")); }


    // Puts a stand-in ImageMagick named "magick" (found before "convert") first on PATH.
    void useFakeMagick(const QByteArray& body)
    {
        sandbox->writeScript(QStringLiteral("magick"), testutils::fakeMagickPrologue() + body);
        putToolsFirstOnPath();
    }
    QStringList magickCalls() const
    {
        QFile file(sandbox->filePath(QStringLiteral("magick-calls")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    void setPaths(const QString& frontPath, const QString& outputPath)
    {
        widget<QLineEdit>("editImagePath")->setText(frontPath);
        widget<QLineEdit>("editOutputPath")->setText(outputPath);
    }
    void checkModes(const QStringList& names)
    {
        for (const QString& name : kModes)
            window->findChild<QRadioButton*>(name)->setChecked(names.contains(name));
    }
    // Selects `text` in a combo box, adding it as an item when the form has no such item.
    void selectText(const char* name, const QString& text)
    {
        auto* combo = widget<QComboBox>(name);
        QVERIFY(combo);
        if (combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            combo->addItem(text);
        combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
        QCOMPARE(combo->currentText(), text);
    }
    void setDuration(double seconds)
    {
        auto* spin = widget<QDoubleSpinBox>("spinDuration");
        spin->setMinimum(-10.0);
        spin->setValue(seconds);
        QCOMPARE(spin->value(), seconds);
    }
    // Clicks Generate and waits until the run it may start has ended and shown its outcome.
    void clickGenerate()
    {
        widget<QPushButton>("btnGenerate")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isGenerating(), 120000);
    }

    // Clicks Generate and expects exactly one box, parented to the window with one OK button and
    // shown without the busy cursor.
    void expectBox(QMessageBox::Icon icon, const QString& title, const QString& text)
    {
        testutils::MessageBoxCatcher catcher;
        clickGenerate();
        QCOMPARE(catcher.boxes().size(), 1);
        const testutils::MessageBoxCatcher::Box& box = catcher.boxes().first();
        QCOMPARE(box.title, title);
        QCOMPARE(box.text, text);
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, window.get());
        QVERIFY(!box.overrideCursor);
        QVERIFY(!QApplication::overrideCursor());
    }
    void expectNoBox()
    {
        testutils::MessageBoxCatcher catcher;
        clickGenerate();
        QVERIFY2(catcher.boxes().isEmpty(), qPrintable(catcher.boxes().value(0).text));
        QVERIFY(!QApplication::overrideCursor());
    }

private slots:
    void init()
    {
        sandbox = std::make_unique<testutils::Sandbox>();
        QVERIFY(sandbox->isValid());
        // Not square, so the background shows above and below the picture.
        QVERIFY(!sandbox->saveImage(QStringLiteral("front.png"), testutils::quadrantImage(48, 32))
                     .isEmpty());
        QVERIFY(!sandbox->saveImage(QStringLiteral("back.png"),
                                    testutils::solidImage(20, 20, Qt::magenta)).isEmpty());
        sandbox->writeFile(QStringLiteral("notes.txt"), "not a picture\n");
        cwd = std::make_unique<testutils::ScopedCurrentDir>(sandbox->path());
        QDir(sandbox->path()).mkdir(QStringLiteral("tmp"));
        tmpdir = std::make_unique<testutils::ScopedEnv>(
            "TMPDIR", QFile::encodeName(sandbox->filePath(QStringLiteral("tmp"))));
        testutils::clearSettingsStore();

        window = std::make_unique<MainWindow>();
        // These runs follow ImageMagick's path: its calls, its messages, its workspace.
        widget<QComboBox>("comboEncoder")->setCurrentIndex(1);
        checkModes({});
        widget<QRadioButton>("radioSimBackface")->setChecked(false);
        widget<QRadioButton>("radioSimBackfaceUpsideDown")->setChecked(false);
        widget<QCheckBox>("checkCropToContent")->setChecked(false);
        widget<QSpinBox>("spinFPS")->setValue(3);
        widget<QSpinBox>("spinSizePx")->setValue(64);
        setDuration(1.0);
        setPaths(front(), output());
    }
    void cleanup()
    {
        window.reset();
        QVERIFY(testutils::workspaces(sandbox->path()).isEmpty());
        tear();
    }

    // The paths are checked first, then the mode; each problem has its own warning and nothing
    // is generated.
    void warnings_data()
    {
        QTest::addColumn<QString>("frontPath");
        QTest::addColumn<QString>("outputPath");
        QTest::addColumn<bool>("spin");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString missingImage = QStringLiteral("Missing Image");
        const QString chooseImage = QStringLiteral("Please choose a valid source image.");
        const QString missingOutput = QStringLiteral("Missing Output");
        const QString chooseOutput = QStringLiteral("Please choose an output GIF filename.");
        QTest::newRow("front of spaces") << "   " << "out.gif" << true << missingImage << chooseImage;
        QTest::newRow("front empty, output empty") << "" << "" << true << missingImage << chooseImage;
        QTest::newRow("front missing") << "nowhere.png" << "out.gif" << true << missingImage
                                       << chooseImage;
        QTest::newRow("output of spaces") << "front.png" << "  \t " << true << missingOutput
                                          << chooseOutput;
        QTest::newRow("a folder counts as existing") << "tmp" << "" << true << missingOutput
                                                     << chooseOutput;
        QTest::newRow("output before mode") << "front.png" << "" << false << missingOutput
                                            << chooseOutput;
        QTest::newRow("no mode") << " front.png " << " out.gif " << false << "No Mode Selected"
                                 << "Choose Spin, Yaw, Flip, Oscillate, or Globe.";
    }
    void warnings()
    {
        QFETCH(QString, frontPath);
        QFETCH(QString, outputPath);
        QFETCH(bool, spin);
        QFETCH(QString, title);
        QFETCH(QString, text);
        useFakeMagick(kRecordingMagick);
        const auto inSandbox = [this](QString name) {
            return name.trimmed().isEmpty() ? name
                                            : name.replace(name.trimmed(),
                                                           sandbox->filePath(name.trimmed()));
        };
        setPaths(inSandbox(frontPath), inSandbox(outputPath));
        if (spin)
            checkModes({QStringLiteral("radioSpin")});
        expectBox(QMessageBox::Warning, title, text);
        QVERIFY(magickCalls().isEmpty());
        QVERIFY(!QFileInfo::exists(output()));
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
    }

    // Exactly one generator runs: globe before everything, then spin/yaw/flip, then oscillate.
    void branch_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<QString>("workspace");
        QTest::newRow("globe and spin") << QStringList{"radioGlobe", "radioSpin"} << "gif_globe_";
        QTest::newRow("all five") << kModes << "gif_globe_";
        QTest::newRow("spin and oscillate") << QStringList{"radioSpin", "radioOscillate"}
                                            << "gif_combo_";
        QTest::newRow("yaw and flip") << QStringList{"radioYawSpin", "radioFlipUD"} << "gif_combo_";
        QTest::newRow("flip and oscillate") << QStringList{"radioFlipUD", "radioOscillate"}
                                            << "gif_combo_";
        QTest::newRow("oscillate") << QStringList{"radioOscillate"} << "gif_osc_";
    }
    void branch()
    {
        QFETCH(QStringList, modes);
        QFETCH(QString, workspace);
        useFakeMagick(kRecordingMagick);
        checkModes(modes);
        QStringList statusTexts;
        connect(window->statusBar(), &QStatusBar::messageChanged, this,
                [&statusTexts](const QString& text) { statusTexts << text; });
        expectNoBox();
        const QStringList calls = magickCalls();
        QCOMPARE(calls.size(), 1);
        QVERIFY2(calls.first().startsWith(workspace), qPrintable(calls.first()));
        QVERIFY(QFileInfo::exists(output()));
        // The busy text while the GIF is made, then what was written.
        QCOMPARE(statusTexts.size(), 3);
        QCOMPARE(statusTexts.mid(0, 2), (QStringList{QStringLiteral("Generating GIF…"), QString()}));
        QVERIFY2(statusTexts.at(2).startsWith(QStringLiteral("Saved out.gif: 3 frames, ")),
                 qPrintable(statusTexts.at(2)));
        QVERIFY(statusTexts.at(2).endsWith(formatByteSize(QFileInfo(output()).size())));
    }

    // Spin, yaw and flip get whole seconds (the duration rounded up), 360 / duration as the spin
    // rate, the yaw turns as they are, the flip cycles cut to a whole number and the background.
    void rotationValues_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("yawTurns");
        QTest::addColumn<double>("flipCycles");
        QTest::addColumn<QString>("backgroundText");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<double>("spinRate");
        QTest::addColumn<int>("cycles");
        QTest::addColumn<QColor>("background");
        const QStringList spin{"radioSpin"};
        const QStringList flip{"radioFlipUD"};
        const QColor transparent(Qt::transparent);
        QTest::newRow("2.5 s") << spin << 2.5 << 1.0 << 1.0 << "Transparent" << 3 << 144.0 << 1
                               << transparent;
        QTest::newRow("0.5 s") << spin << 0.5 << 1.0 << 1.0 << "Transparent" << 1 << 720.0 << 1
                               << transparent;
        QTest::newRow("3 s") << spin << 3.0 << 1.0 << 1.0 << "Transparent" << 3 << 120.0 << 1
                             << transparent;
        QTest::newRow("0 raised to 0.1") << spin << 0.0 << 1.0 << 1.0 << "Transparent" << 1
                                         << 3600.0 << 1 << transparent;
        QTest::newRow("flip cycles 3.9") << flip << 1.0 << 1.0 << 3.9 << "Transparent" << 1
                                         << 360.0 << 3 << transparent;
        QTest::newRow("flip cycles 1.9") << flip << 1.0 << 1.0 << 1.9 << "Transparent" << 1
                                         << 360.0 << 1 << transparent;
        QTest::newRow("yaw turns 2.5") << QStringList{"radioYawSpin"} << 1.0 << 2.5 << 1.0
                                       << "Transparent" << 1 << 360.0 << 1 << transparent;
        QTest::newRow("black") << spin << 1.0 << 1.0 << 1.0 << "black" << 1 << 360.0 << 1
                               << QColor(Qt::black);
        QTest::newRow("WHITE") << spin << 1.0 << 1.0 << 1.0 << "WHITE" << 1 << 360.0 << 1
                               << QColor(Qt::white);
        QTest::newRow("whole text only") << spin << 1.0 << 1.0 << 1.0 << "Black " << 1 << 360.0
                                         << 1 << transparent;
        QTest::newRow("all three") << QStringList{"radioSpin", "radioYawSpin", "radioFlipUD"}
                                   << 1.5 << 0.5 << 2.0 << "White" << 2 << 240.0 << 2
                                   << QColor(Qt::white);
    }
    void rotationValues()
    {
        QFETCH(QStringList, modes);
        QFETCH(double, duration);
        QFETCH(double, yawTurns);
        QFETCH(double, flipCycles);
        QFETCH(QString, backgroundText);
        QFETCH(int, seconds);
        QFETCH(double, spinRate);
        QFETCH(int, cycles);
        QFETCH(QColor, background);
        useFakeMagick(kRecordingMagick);
        checkModes(modes);
        setDuration(duration);
        widget<QDoubleSpinBox>("spinYawMax")->setValue(yawTurns);
        widget<QDoubleSpinBox>("spinYawMax_2")->setValue(flipCycles);
        selectText("comboBackground", backgroundText);
        expectNoBox();

        const int fps = 3;
        const CardFaces faces =
            makeCardFaces(loadPicture(front()), QImage(), 64, background, false, false);
        const CardMotion motion =
            makeCardMotion(fps * seconds, seconds, spinRate, yawTurns, modes.contains("radioSpin"),
                           modes.contains("radioYawSpin"), modes.contains("radioFlipUD"), cycles);
        const QString difference = compareCapturedFrames(captured(), fps * seconds, [&](int i) {
            return renderCardFrame(faces, motion, i);
        });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Oscillate gets the degrees as amplitude, with the common seconds and background.
    void oscillationValues_data()
    {
        QTest::addColumn<int>("degrees");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("backgroundText");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QColor>("background");
        QTest::newRow("40 degrees, 1.5 s, white") << 40 << 1.5 << "White" << 2 << QColor(Qt::white);
        QTest::newRow("95 degrees, 1 s, black") << 95 << 1.0 << "BLACK" << 1 << QColor(Qt::black);
    }
    void oscillationValues()
    {
        QFETCH(int, degrees);
        QFETCH(double, duration);
        QFETCH(QString, backgroundText);
        QFETCH(int, seconds);
        QFETCH(QColor, background);
        useFakeMagick(kRecordingMagick);
        checkModes({QStringLiteral("radioOscillate")});
        widget<QSpinBox>("spinMaxDegrees")->setValue(degrees);
        setDuration(duration);
        selectText("comboBackground", backgroundText);
        expectNoBox();

        const int n = 3 * seconds;
        const QImage canvas = fitToSquareCanvas(loadPicture(front()), 64, background);
        const QString difference = compareCapturedFrames(captured(), n, [&](int i) {
            return renderOscillationFrame(canvas, background, oscillationAngle(i, n, degrees));
        });
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // The globe gets its turns and zoom as they are, the axis from the combo text, the trimmed
    // back path or the simulated back face, and the common seconds and background.
    void globeValues_data()
    {
        QTest::addColumn<QString>("axisText");
        QTest::addColumn<double>("turns");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("backText");
        QTest::addColumn<bool>("simulate");
        QTest::addColumn<QString>("backgroundText");
        QTest::addColumn<int>("axis");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("back");
        QTest::addColumn<QColor>("background");
        const QColor transparent(Qt::transparent);
        QTest::newRow("Horizontal") << "Horizontal" << 1.0 << 100.0 << 1.0 << "" << false
                                    << "Transparent" << 0 << 1 << "" << transparent;
        QTest::newRow("Vertical") << "Vertical" << 1.0 << 100.0 << 1.0 << "" << false
                                  << "Transparent" << 1 << 1 << "" << transparent;
        QTest::newRow("Both (Tumble)") << "Both (Tumble)" << 1.0 << 100.0 << 1.0 << "" << false
                                       << "Transparent" << 2 << 1 << "" << transparent;
        QTest::newRow("vertical wins over both") << "both or VERTICAL" << 1.0 << 100.0 << 1.0 << ""
                                                 << false << "Transparent" << 1 << 1 << ""
                                                 << transparent;
        QTest::newRow("tumble") << "tumble BOTH" << 1.0 << 100.0 << 1.0 << "" << false
                                << "Transparent" << 2 << 1 << "" << transparent;
        QTest::newRow("turns, zoom, seconds, black")
            << "Horizontal" << 2.5 << 150.0 << 1.2 << "" << false << "Black" << 0 << 2 << ""
            << QColor(Qt::black);
        QTest::newRow("back path trimmed") << "Horizontal" << 1.0 << 60.0 << 1.0 << "  back.png "
                                           << false << "White" << 0 << 1 << "back.png"
                                           << QColor(Qt::white);
        QTest::newRow("simulated back") << "Horizontal" << 1.0 << 100.0 << 1.0 << "" << true
                                        << "Transparent" << 0 << 1 << "simulated" << transparent;
    }
    void globeValues()
    {
        QFETCH(QString, axisText);
        QFETCH(double, turns);
        QFETCH(double, zoom);
        QFETCH(double, duration);
        QFETCH(QString, backText);
        QFETCH(bool, simulate);
        QFETCH(QString, backgroundText);
        QFETCH(int, axis);
        QFETCH(int, seconds);
        QFETCH(QString, back);
        QFETCH(QColor, background);
        useFakeMagick(kRecordingMagick);
        checkModes({QStringLiteral("radioGlobe"), QStringLiteral("radioOscillate")});
        widget<QSpinBox>("spinFPS")->setValue(4);
        widget<QDoubleSpinBox>("spinGlobeRotations")->setValue(turns);
        widget<QDoubleSpinBox>("spinGlobeZoom")->setValue(zoom);
        setDuration(duration);
        widget<QLineEdit>("editBackPath")->setText(
            backText.isEmpty() ? backText
                               : backText.replace(backText.trimmed(),
                                                  sandbox->filePath(backText.trimmed())));
        widget<QRadioButton>("radioSimBackface")->setChecked(simulate);
        selectText("comboGlobeAxis", axisText);
        selectText("comboBackground", backgroundText);
        LogCapture log;
        expectNoBox();
        QVERIFY(log.statusLines().isEmpty());

        // The simulated face is made in memory: nothing of it is written to the private folder.
        // The expected frames come from the same simulation made again.
        const QString privateFolder = QDir(sandbox->filePath(QStringLiteral("tmp")))
                                          .filePath(QStringLiteral("rotoloop-%1").arg(::geteuid()));
        QVERIFY(QDir(privateFolder).isEmpty());
        const bool simulated = back == QLatin1String("simulated");
        const QString backPath = simulated ? resolveBacksideImage(front(), QString(), true, nullptr)
                                 : back.isEmpty() ? QString()
                                                  : sandbox->filePath(back);
        QVERIFY(backPath.isEmpty() || QFileInfo::exists(backPath));
        Animation animation;
        QString error;
        forgetBackFaces(); // made again, not taken from the run
        QVERIFY(prepareGlobeAnimation(front(), backPath, 4, seconds, turns, zoom, 64,
                                      static_cast<GlobeAxis>(axis), background, &animation, &error,
                                      simulated));
        QCOMPARE(animation.frameCount, 4 * seconds);
        const QString difference =
            compareCapturedFrames(captured(), animation.frameCount, animation.frame);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // A failed back-face simulation is logged only while simulation is on, and never stops the
    // globe: a front that is no picture still reaches the globe, which then fails on it.
    void globeBacksideFailure_data()
    {
        QTest::addColumn<bool>("simulate");
        QTest::newRow("simulation on") << true;
        QTest::newRow("simulation off") << false;
    }
    void globeBacksideFailure()
    {
        QFETCH(bool, simulate);
        useFakeMagick(kRecordingMagick);
        checkModes({QStringLiteral("radioGlobe")});
        widget<QRadioButton>("radioSimBackface")->setChecked(simulate);
        widget<QLineEdit>("editBackPath")->setText(sandbox->filePath(QStringLiteral("none.png")));
        setPaths(sandbox->filePath(QStringLiteral("notes.txt")), output());
        LogCapture log;
        window->statusBar()->clearMessage();
        QStringList statusTexts;
        connect(window->statusBar(), &QStatusBar::messageChanged, this,
                [&statusTexts](const QString& text) { statusTexts << text; });
        expectBox(QMessageBox::Critical, QStringLiteral("GIF Generation Failed"),
                  QStringLiteral("Failed to load front texture image. It is not a picture (text)."));
        const QString logged = QStringLiteral("Backside simulation failed: Front image is empty.");
        QCOMPARE(log.statusLines(),
                 simulate ? QStringList{QStringLiteral("[Rotoloop] ") + logged} : QStringList());
        // The status text of the failed simulation replaces the busy text and is shown again, for
        // its full time, when the run ends.
        const QString busy = QStringLiteral("Generating GIF…");
        QVERIFY2(statusTexts == (simulate ? QStringList{busy, logged}
                                          : QStringList{busy, QString()}),
                 qPrintable(statusTexts.join(" | ")));
        QCOMPARE(window->statusBar()->currentMessage(), simulate ? logged : QString());
        QVERIFY(magickCalls().isEmpty());
    }

    // A failed simulation in either branch that uses a back face stays in the status bar after the
    // run, as any status message does for its time. A front that takes more than half of what a
    // run may decode leaves no room for its simulated back face.
    void failedSimulationStaysShown_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("globe") << "radioGlobe";
        QTest::newRow("flip") << "radioFlipUD";
    }
    void failedSimulationStaysShown()
    {
        QFETCH(QString, mode);
        useFakeMagick(kRecordingMagick);
        checkModes({mode});
        widget<QSpinBox>("spinFPS")->setValue(4);
        widget<QRadioButton>("radioSimBackface")->setChecked(true);
        setPaths(sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(12000, 12000)),
                 output());
        expectNoBox();
        QVERIFY(QFileInfo::exists(output()));
        QVERIFY2(window->statusBar()->currentMessage().startsWith(
                     QStringLiteral("Backside simulation failed: The front picture is too large "
                                    "to simulate its back face within the 1024 MB")),
                 qPrintable(window->statusBar()->currentMessage()));
    }

    // With simulation on but no room for the simulated face, the globe is made without a back
    // picture.
    void globeWithoutSimulatedBack()
    {
        useFakeMagick(kRecordingMagick);
        checkModes({QStringLiteral("radioGlobe")});
        widget<QSpinBox>("spinFPS")->setValue(4);
        widget<QRadioButton>("radioSimBackface")->setChecked(true);
        const QString big =
            sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(12000, 12000));
        setPaths(big, output());
        LogCapture log;
        expectNoBox();
        QCOMPARE(log.statusLines().size(), 1);
        QVERIFY2(log.statusLines().first().startsWith(
                     QStringLiteral("[Rotoloop] Backside simulation failed: The front picture is "
                                    "too large")),
                 qPrintable(log.statusLines().first()));

        Animation animation;
        QVERIFY(prepareGlobeAnimation(big, QString(), 4, 1, 3.0, 100.0, 64, GlobeHorizontal,
                                      Qt::transparent, &animation, nullptr));
        const QString difference = compareCapturedFrames(captured(), 4, animation.frame);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // A failed run shows the generator's reason as it is, after the busy cursor and status text
    // are gone, and puts no movie in the preview: the live motion of the form plays on. (Every
    // generator names a reason when it fails, so an empty text cannot be produced from the
    // window.)
    void failureBox_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("text");
        QTest::newRow("writes nothing") << QByteArray("exit 0\n")
                                        << "ImageMagick reported success but wrote no GIF for %1.";
        QTest::newRow("fails") << QByteArray("echo 'no frames <here>' >&2\nexit 3\n")
                               << "ImageMagick failed (exit 3): no frames <here>\n";
    }
    void failureBox()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, text);
        useFakeMagick(script);
        checkModes({QStringLiteral("radioYawSpin")});
        auto* preview = widget<QLabel>("lblPreview");
        expectBox(QMessageBox::Critical, QStringLiteral("GIF Generation Failed"),
                  text.contains(QLatin1String("%1")) ? text.arg(output()) : text);
        QVERIFY(window->statusBar()->currentMessage().isEmpty());
        QVERIFY(!preview->movie());
        auto* motion = window->findChild<MotionPreview*>(QStringLiteral("motionPreview"));
        QVERIFY(motion);
        QSignalSpy shown(motion, &MotionPreview::frameShown);
        QVERIFY(shown.wait(5000));
        QVERIFY(motion->isPlaying());
        QVERIFY(!preview->movie());
    }

    // Two real runs in a row: the second movie replaces the first, which is stopped and deleted
    // at once; a result smaller than the preview area plays at its own size, and the label keeps
    // the form's size policy and minimum size.
    void previewReplacesMovie()
    {
        checkModes({QStringLiteral("radioSpin")});
        widget<QSpinBox>("spinFPS")->setValue(2);
        auto* preview = widget<QLabel>("lblPreview");
        preview->setScaledContents(true);
        const QSizePolicy policy = preview->sizePolicy();
        const QSize minimum = preview->minimumSize();

        expectNoBox();
        QPointer<QMovie> first = preview->movie();
        QVERIFY(first);
        QCOMPARE(first->parent(), preview);
        QVERIFY(first->isValid());
        QCOMPARE(first->state(), QMovie::Running);
        QCOMPARE(first->device()->property("fileName").toString(), output());
        QVERIFY(!first->scaledSize().isValid());
        QCOMPARE(first->currentPixmap().size(), QSize(64, 64));
        QVERIFY(!preview->hasScaledContents());
        QCOMPARE(preview->alignment(), Qt::AlignCenter);
        QCOMPARE(preview->sizePolicy(), policy);
        QCOMPARE(preview->minimumSize(), minimum);

        widget<QSpinBox>("spinSizePx")->setValue(96);
        expectNoBox();
        QPointer<QMovie> second = preview->movie();
        QVERIFY(second);
        QVERIFY(second != first);
        QVERIFY(first.isNull());
        QCOMPARE(preview->findChildren<QMovie*>().size(), 1);
        QCOMPARE(second->state(), QMovie::Running);
        QCOMPARE(preview->sizePolicy(), policy);
        QCOMPARE(preview->minimumSize(), minimum);
    }

    // Results of 512, 1024 and 2048 pixels (made by ImageMagick) play scaled down to the preview area,
    // aspect kept, and leave the window's minimum size and the controls' room as they were.
    void largeResultFitsTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("512") << 512 << 512;
        QTest::newRow("2048") << 2048 << 2048;
        QTest::newRow("1024") << 1024 << 1024;
    }
    void largeResultFitsTheWindow()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        // A GIF of the run's size and frame count, as the real tool would write it.
        QCOMPARE(width, height);
        const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
        QVERIFY(!convert.isEmpty());
        useFakeMagick("'" + QFile::encodeName(convert) + "' -size " + QByteArray::number(width) + "x"
                      + QByteArray::number(height)
                      + " xc:red -duplicate $((frames - 1)) -loop 0 gif:-\n");
        widget<QSpinBox>("spinFPS")->setValue(2);
        widget<QDoubleSpinBox>("spinDuration")->setValue(1);
        widget<QSpinBox>("spinSizePx")->setValue(width);
        checkModes({QStringLiteral("radioSpin")});
        window->resize(1000, 640);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* preview = widget<QLabel>("lblPreview");
        auto* generate = widget<QPushButton>("btnGenerate");
        const QSize windowMinimum = window->minimumSize();
        const QSize windowHint = window->minimumSizeHint();
        const QSize area = preview->contentsRect().size();
        const QSize buttonSize = generate->size();
        QVERIFY(area.width() < width || area.height() < height);

        expectNoBox();
        QMovie* movie = preview->movie();
        QVERIFY(movie);
        const QSize fitted = QSize(width, height).scaled(area, Qt::KeepAspectRatio);
        QCOMPARE(movie->scaledSize(), fitted);
        QTRY_COMPARE(movie->currentPixmap().size(), fitted);
        QCoreApplication::processEvents();
        QCOMPARE(window->minimumSize(), windowMinimum);
        QCOMPARE(window->minimumSizeHint(), windowHint);
        QVERIFY(preview->minimumSizeHint().width() <= area.width() + 2 * preview->frameWidth());
        QVERIFY(preview->minimumSizeHint().height() <= area.height() + 2 * preview->frameWidth());
        QCOMPARE(generate->size(), buttonSize);

        // The source preview takes the label back: the movie goes at once, nothing of it stays.
        widget<QLineEdit>("editImagePath")->setText(sandbox->filePath(QStringLiteral("back.png")));
        QVERIFY(!preview->movie());
        QVERIFY(preview->findChildren<QMovie*>().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(window->minimumSize(), windowMinimum);
    }

    // The finished GIF plays on, and nothing is printed, when its file is deleted while it shows:
    // the movie reads the file it was shown, not whatever its name holds at the next loop.
    void resultPlaysOnWhenItsFileGoes()
    {
        checkModes({QStringLiteral("radioSpin")});
        widget<QSpinBox>("spinFPS")->setValue(4);
        expectNoBox();
        QMovie* movie = widget<QLabel>("lblPreview")->movie();
        QVERIFY(movie);
        QVERIFY(QFile::remove(output()));
        LogCapture log;
        QSignalSpy frames(movie, &QMovie::frameChanged);
        QTest::qWait(2500); // several loops of a 1 s GIF
        QCOMPARE(movie->state(), QMovie::Running);
        QVERIFY(frames.size() >= 8);
        QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(QLatin1Char('\n'))));
    }

    // Many results one after another keep exactly one movie on the label.
    void manyResultsKeepOneMovie()
    {
        checkModes({QStringLiteral("radioSpin")});
        widget<QSpinBox>("spinFPS")->setValue(1);
        auto* preview = widget<QLabel>("lblPreview");
        QList<QPointer<QMovie>> seen;
        for (int run = 0; run < 12; ++run) {
            widget<QSpinBox>("spinSizePx")->setValue(64 + run);
            expectNoBox();
            QVERIFY(preview->movie());
            seen << QPointer<QMovie>(preview->movie());
            QCOMPARE(preview->findChildren<QMovie*>().size(), 1);
        }
        for (int run = 0; run + 1 < seen.size(); ++run)
            QVERIFY(seen.at(run).isNull());
    }

    // A tool that exits 0 over a damaged GIF fails the run with the reason: the GIF shown and the
    // file on disk stay those of the run before.
    void damagedResultReplacesNothing_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("reason");
        QTest::newRow("garbage") << QByteArray("head -c 300000 /dev/urandom\n")
                                 << QStringLiteral("it is not a GIF");
        QTest::newRow("cut short") << QByteArray("writeRunGif | head -c 40\n")
                                   << QStringLiteral("it ends before its trailer");
    }
    void damagedResultReplacesNothing()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        checkModes({QStringLiteral("radioSpin")});
        auto* preview = widget<QLabel>("lblPreview");
        expectNoBox();
        QPointer<QMovie> first = preview->movie();
        QVERIFY(first);
        QFile written(output());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray before = written.readAll();
        written.close();

        useFakeMagick(script);
        testutils::MessageBoxCatcher catcher;
        clickGenerate();
        QCOMPARE(catcher.boxes().size(), 1);
        QCOMPARE(catcher.boxes().at(0).text,
                 QStringLiteral("ImageMagick wrote a damaged GIF (%1).").arg(reason));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), before);
        QCOMPARE(testutils::entries(sandbox->path()).filter(QStringLiteral("gif_")), QStringList());
    }

    // A long run keeps the window alive: the progress dialog names the stage, Generate cannot start
    // a second run, and Cancel ends ImageMagick with no error box, no workspace, no temporary file
    // and the old GIF as it was.
    void cancelWhileImageMagickRuns()
    {
        useFakeMagick("printf '%s\\n' \"$first\" >> magick-calls\nwriteGif 'half a GIF'\n"
                      "exec sleep 60\n");
        checkModes({QStringLiteral("radioSpin")});
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        testutils::MessageBoxCatcher catcher(QMessageBox::Yes); // replace the old GIF
        auto* generate = widget<QPushButton>("btnGenerate");
        generate->click();
        QCOMPARE(catcher.boxes().size(), 1);
        QVERIFY(catcher.boxes().first().text.startsWith(QStringLiteral("Replace out.gif?")));
        QVERIFY(window->isGenerating());
        QVERIFY(!generate->isEnabled());
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_btnGenerate_clicked"));

        QProgressDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window->findChild<QProgressDialog*>()) && dialog->isVisible(),
                                 20000);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->labelText().startsWith(QStringLiteral("Writing GIF")), 20000);
        QCOMPARE(magickCalls().size(), 1);
        auto* cancel = dialog->findChild<QPushButton*>();
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        cancel->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isGenerating(), 20000);

        QCOMPARE(catcher.boxes().size(), 1); // the Replace question, no error
        QCOMPARE(window->statusBar()->currentMessage(),
                 QStringLiteral("GIF generation cancelled; nothing was written."));
        QCOMPARE(magickCalls().size(), 1);
        QVERIFY(generate->isEnabled());
        QFile old(output());
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("GIF89a old"));
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // Closing the window during a run cancels it without waiting for it: the window leaves the
    // screen at once and closes for good when the run has ended. Nothing of the run stays
    // (cleanup checks the workspace) and no box is left waiting.
    void closingTheWindowCancelsTheRun()
    {
        useFakeMagick("printf '%s\\n' \"$first\" >> magick-calls\nexec sleep 60\n");
        checkModes({QStringLiteral("radioGlobe")});
        widget<QPushButton>("btnGenerate")->click();
        QTRY_COMPARE_WITH_TIMEOUT(magickCalls().size(), 1, 20000);
        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());
        QVERIFY(window->isGenerating());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!window->isGenerating());
        window.reset();
        QVERIFY(!QFileInfo::exists(output()));
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // Closing the window while a large picture is being prepared (its back face simulated) never
    // waits for the preparation: close() returns at once, and the run stops within a block of
    // rows instead of going on through the picture. The times are measured against the whole
    // preparation on this machine as it is now.
    void closingDuringPreparation_data()
    {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<bool>("backFace");
        // An 8000 x 6000 photo of noise: most of a plain spin's preparation is its decoding.
        QTest::newRow("decoding a large JPEG") << QStringLiteral("big.jpg") << false;
        // 9000 x 9000 pixels to prepare, from a file of a few bytes: a second or two of simulation.
        QTest::newRow("simulating a back face") << QStringLiteral("big.gif") << true;
    }
    void closingDuringPreparation()
    {
        QFETCH(QString, picture);
        QFETCH(bool, backFace);
        const QString big = picture.endsWith(QLatin1String(".gif"))
                                ? sandbox->writeFile(picture, testutils::gifClaiming(9000, 9000))
                                : sandbox->filePath(picture);
        if (!backFace)
            QVERIFY(testutils::noiseImage(8000, 6000, 3).save(big, "JPEG", 60));
        checkModes({backFace ? QStringLiteral("radioYawSpin") : QStringLiteral("radioSpin")});
        widget<QRadioButton>("radioSimBackface")->setChecked(backFace);
        setPaths(big, output());
        QElapsedTimer timer;
        timer.start();
        {
            Animation animation;
            QString error;
            GenerateRequest request;
            request.frontPath = big;
            request.spin = !backFace;
            request.yaw = backFace;
            request.simulateBack = backFace;
            request.size = widget<QSpinBox>("spinSizePx")->value();
            QVERIFY2(prepareRequestedAnimation(request, {}, &animation, &error), qPrintable(error));
        }
        const qint64 whole = timer.elapsed();
        forgetBackFaces(); // the run must make its own

        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        widget<QPushButton>("btnGenerate")->click();
        QVERIFY(window->isGenerating());
        // Half way: into the decoding of the photo, or past the reading of the small GIF (a fifth
        // of the whole) into its back face.
        QTest::qWait(int(whole / 2));
        QVERIFY(window->isGenerating());

        timer.restart();
        QVERIFY(!window->close());
        const qint64 closeReturned = timer.elapsed();
        QVERIFY(!window->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        const qint64 runEnded = timer.elapsed();
        qInfo("whole preparation %lld ms; close() returned after %lld ms, the run ended %lld ms "
              "after the close",
              whole, closeReturned, runEnded);
        QCOMPARE(finished.first().first().toBool(), false);
        // Far from waiting for the half still to come; bounds relative to the machine's own
        // pace, so a busy machine slows both sides alike.
        QVERIFY2(closeReturned < std::max<qint64>(200, whole / 4),
                 qPrintable(QString::number(closeReturned)));
        // Half of the preparation was still to come, and the frames after it: the cancel cut it
        // short (a third, for the scheduling of a busy machine).
        QVERIFY2(runEnded < whole / 3, qPrintable(QString::number(runEnded)));
        QVERIFY(!QFileInfo::exists(output()));
        window.reset();
    }

    // ImageMagick can print a line per frame: the box shows the first lines, never taller than the
    // screen, and the whole text under "Show Details...".
    void longFailureKeepsTheBoxSmall()
    {
        useFakeMagick("i=0; while [ $i -lt 2000 ]; do echo \"convert: cache resources exhausted "
                      "frame_$i.png\" >&2; i=$((i+1)); done\nexit 1\n");
        checkModes({QStringLiteral("radioOscillate")});
        testutils::MessageBoxCatcher catcher;
        clickGenerate();
        QCOMPARE(catcher.boxes().size(), 1);
        const auto& box = catcher.boxes().first();
        QCOMPARE(box.title, QStringLiteral("GIF Generation Failed"));
        QVERIFY(box.text.startsWith(QStringLiteral("ImageMagick failed (exit 1): convert: cache")));
        QVERIFY2(box.text.count(QLatin1Char('\n')) <= 13, qPrintable(box.text));
        QVERIFY(box.detailedText.startsWith(QStringLiteral("ImageMagick failed (exit 1): ")));
        QCOMPARE(box.detailedText.count(QLatin1Char('\n')), 2000);
        QVERIFY(box.detailedText.endsWith(QStringLiteral("frame_1999.png\n")));
    }
};

ROTOLOOP_TEST_MAIN(TestGenerate)
#include "tst_generate.moc"
