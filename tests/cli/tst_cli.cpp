// rotoloop-cli: the options read into the request the window would build, the GIF byte for byte
// the window's, usage errors, failed runs and a cancel by signal.
//
// The same-GIF cases set the window's form, press Generate and let it write its GIF with the real
// ImageMagick, then run the command line with the matching options and compare the two files.

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>

#include "cli/commandline.h"
#include "output/imagemagick/imagemagick.h"
#include "testutils.h"
#include "ui/mainwindow.h"

#include <csignal>
#include <memory>

namespace {

const QString kCli = QStringLiteral(ROTOLOOP_CLI_PATH);

struct CliResult
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    QString standardError;
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testutils::Sandbox> sandbox;
    std::unique_ptr<testutils::ScopedCurrentDir> cwd;
    std::unique_ptr<testutils::ScopedEnv> tmpdir;

    QString file(const QString& name) const { return sandbox->filePath(name); }

    CliResult runCli(const QStringList& arguments, const QProcessEnvironment& environment =
                                                       QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(kCli, arguments);
        CliResult result;
        result.finished = process.waitForFinished(120000);
        result.exitStatus = process.exitStatus();
        result.exitCode = process.exitCode();
        result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // The environment with a stand-in ImageMagick named "magick" (found before "convert") first
    // on PATH.
    QProcessEnvironment withFakeMagick(const QByteArray& body) const
    {
        sandbox->writeScript(QStringLiteral("magick"), testutils::fakeMagickPrologue() + body);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           sandbox->binDir() + QLatin1Char(':') + environment.value("PATH"));
        return environment;
    }

private slots:
    void init()
    {
        sandbox = std::make_unique<testutils::Sandbox>();
        QVERIFY(sandbox->isValid());
        QVERIFY(!sandbox->saveImage(QStringLiteral("front.png"), testutils::quadrantImage(48, 32))
                     .isEmpty());
        QImage back = testutils::solidImage(30, 40, QColor(200, 40, 160));
        QPainter(&back).fillRect(5, 5, 10, 30, Qt::cyan);
        QVERIFY(!sandbox->saveImage(QStringLiteral("back.png"), back).isEmpty());
        cwd = std::make_unique<testutils::ScopedCurrentDir>(sandbox->path());
        QDir(sandbox->path()).mkdir(QStringLiteral("tmp"));
        tmpdir = std::make_unique<testutils::ScopedEnv>("TMPDIR",
                                                         QFile::encodeName(file("tmp")));
        QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).clear();
    }
    void cleanup()
    {
        QVERIFY(testutils::workspaces(sandbox->path()).isEmpty());
        tmpdir.reset();
        cwd.reset();
        sandbox.reset();
    }

    // Each option lands in the request as the window's form would put it there: the defaults of
    // the form, the duration rounded up to whole seconds, flip cycles cut to a whole number, the
    // backside mode as the two simulation flags, motions combined.
    void parse_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected");
        // fps size duration seconds background motions yaw flip amplitude turns zoom axis crop
        // simulate upsideDown back
        QTest::newRow("defaults") << QStringList{}
                                  << "18 256 3 3 #00000000 spin 3 3 180 3 100 0 0 0 0 -";
        QTest::newRow("lowest values")
            << QStringList{"--fps", "1", "--size", "64", "--duration", "0.1", "--yaw-turns", "0.1",
                           "--flip-cycles", "0.1", "--amplitude", "0", "--globe-turns", "0.1",
                           "--globe-zoom", "1"}
            << "1 64 0.1 1 #00000000 spin 0.1 1 0 0.1 1 0 0 0 0 -";
        QTest::newRow("highest values")
            << QStringList{"--fps", "60", "--size", "2048", "--duration", "25", "--yaw-turns", "25",
                           "--flip-cycles", "25", "--amplitude", "360", "--globe-turns", "25.0",
                           "--globe-zoom", "300"}
            << "60 2048 25 25 #00000000 spin 25 25 360 25 300 0 0 0 0 -";
        QTest::newRow("2.5 s makes a 3 s loop, 2.9 flips make 2")
            << QStringList{"--duration", "2.5", "--flip-cycles", "2.9", "-m", "flip"}
            << "18 256 2.5 3 #00000000 flip 3 2 180 3 100 0 0 0 0 -";
        QTest::newRow("motions listed and repeated")
            << QStringList{"--motion", "Yaw,FLIP", "-m", "oscillate", "-m", "globe"}
            << "18 256 3 3 #00000000 yaw flip oscillate globe 3 3 180 3 100 0 0 0 0 -";
        QTest::newRow("black, vertical, crop, back")
            << QStringList{"--background", "black", "--globe-axis", "vertical", "--crop", "-b",
                           " back.png"}
            << "18 256 3 3 #ff000000 spin 3 3 180 3 100 1 1 0 0  back.png";
        QTest::newRow("white, both, normal backside")
            << QStringList{"--background", "White", "--globe-axis", "both", "--backside", "normal"}
            << "18 256 3 3 #ffffffff spin 3 3 180 3 100 2 0 1 0 -";
        QTest::newRow("upside-down backside")
            << QStringList{"--backside", "upside-down"}
            << "18 256 3 3 #00000000 spin 3 3 180 3 100 0 0 1 1 -";
        QTest::newRow("the last of a repeated value counts")
            << QStringList{"--fps", "12", "--fps", "24"}
            << "24 256 3 3 #00000000 spin 3 3 180 3 100 0 0 0 0 -";
    }
    void parse()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, expected);
        const CommandLine command =
            parseCommandLine(QStringList{"rotoloop-cli"} + options + QStringList{"f.png", "o.gif"});
        QCOMPARE(command.action, CommandLine::Action::Run);
        const GenerateRequest& r = command.request;
        QCOMPARE(r.frontPath, QStringLiteral("f.png"));
        QCOMPARE(r.outputPath, QStringLiteral("o.gif"));
        QStringList motions;
        if (r.spin)
            motions << "spin";
        if (r.yaw)
            motions << "yaw";
        if (r.flip)
            motions << "flip";
        if (r.oscillate)
            motions << "oscillate";
        if (r.globe)
            motions << "globe";
        const QString actual =
            QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12 %13 %14 %15 %16")
                .arg(r.fps)
                .arg(r.size)
                .arg(r.duration)
                .arg(r.seconds)
                .arg(r.background.name(QColor::HexArgb), motions.join(' '))
                .arg(r.yawTurns)
                .arg(r.flipCycles)
                .arg(r.amplitude)
                .arg(r.globeTurns)
                .arg(r.globeZoom)
                .arg(int(r.globeAxis))
                .arg(int(r.crop))
                .arg(int(r.simulateBack))
                .arg(int(r.upsideDown))
                .arg(r.backPath.isEmpty() ? QStringLiteral("-") : r.backPath);
        QCOMPARE(actual, expected);
    }

    // Anything the form could not hold, and any call without exactly two file names, is a usage
    // error: status 2, one line naming the problem, nothing drawn and nothing written.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        const QStringList files{"front.png", "out.gif"};
        QTest::newRow("no files") << QStringList{} << "needs a front picture and an output GIF";
        QTest::newRow("one file") << QStringList{"front.png"}
                                  << "needs a front picture and an output GIF";
        QTest::newRow("three files") << QStringList{"front.png", "back.png", "out.gif"}
                                     << "not 3 file names";
        QTest::newRow("empty name") << QStringList{"front.png", ""} << "a file name is empty";
        QTest::newRow("unknown option") << QStringList{"--speed", "2"} + files
                                        << "Unknown option 'speed'";
        QTest::newRow("missing value") << QStringList{"front.png", "out.gif", "--fps"}
                                       << "Missing value after '--fps'";
        QTest::newRow("fps 0") << QStringList{"--fps", "0"} + files
                               << "--fps takes a whole number from 1 to 60, not \"0\"";
        QTest::newRow("fps 61") << QStringList{"--fps", "61"} + files << "from 1 to 60";
        QTest::newRow("fps 18.5") << QStringList{"--fps", "18.5"} + files
                                  << "--fps takes a whole number";
        QTest::newRow("fps word") << QStringList{"--fps", "fast"} + files << "not \"fast\"";
        QTest::newRow("size 63") << QStringList{"--size", "63"} + files << "from 64 to 2048";
        QTest::newRow("size 2049") << QStringList{"--size", "2049"} + files << "from 64 to 2048";
        QTest::newRow("duration 0") << QStringList{"--duration", "0"} + files
                                    << "--duration takes a number from 0.1 to 25.0";
        QTest::newRow("duration 25.1") << QStringList{"--duration", "25.1"} + files
                                       << "from 0.1 to 25.0";
        QTest::newRow("duration 2.55") << QStringList{"--duration", "2.55"} + files
                                       << "--duration takes at most 1 decimal";
        QTest::newRow("duration nan") << QStringList{"--duration", "nan"} + files
                                      << "not \"nan\"";
        QTest::newRow("yaw turns 0") << QStringList{"--yaw-turns", "0"} + files
                                     << "--yaw-turns takes a number from 0.1 to 25.0";
        QTest::newRow("flip cycles 26") << QStringList{"--flip-cycles", "26"} + files
                                        << "--flip-cycles takes";
        QTest::newRow("amplitude -1") << QStringList{"--amplitude=-1"} + files
                                      << "from 0 to 360";
        QTest::newRow("amplitude 361") << QStringList{"--amplitude", "361"} + files
                                       << "from 0 to 360";
        QTest::newRow("globe turns 0.05") << QStringList{"--globe-turns", "0.05"} + files
                                          << "--globe-turns takes";
        QTest::newRow("globe zoom 301") << QStringList{"--globe-zoom", "301"} + files
                                        << "from 1 to 300";
        QTest::newRow("globe zoom 50.5") << QStringList{"--globe-zoom", "50.5"} + files
                                         << "--globe-zoom takes a whole number";
        QTest::newRow("comma decimal") << QStringList{"--duration", "2,5"} + files
                                       << "not \"2,5\"";
        QTest::newRow("unknown motion") << QStringList{"-m", "spin,wobble"} + files
                                        << "--motion takes spin, yaw, flip, oscillate, globe";
        QTest::newRow("empty motion") << QStringList{"-m", ""} + files << "--motion takes";
        QTest::newRow("background red") << QStringList{"--background", "red"} + files
                                        << "--background takes transparent, black, white";
        QTest::newRow("backside sideways") << QStringList{"--backside", "sideways"} + files
                                           << "--backside takes off, normal, upside-down";
        QTest::newRow("axis diagonal") << QStringList{"--globe-axis", "diagonal"} + files
                                       << "--globe-axis takes horizontal, vertical, both";
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const CliResult result = runCli(arguments);
        QVERIFY(result.finished);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.standardError.startsWith(QStringLiteral("rotoloop-cli: ")),
                 qPrintable(result.standardError));
        QVERIFY2(result.standardError.contains(reason), qPrintable(result.standardError));
        QCOMPARE(result.standardError.count(QLatin1Char('\n')), 1);
        QVERIFY(result.standardError.endsWith(QLatin1Char('\n')));
        QVERIFY(!QFileInfo::exists(file("out.gif")));
    }

    void helpAndVersion()
    {
        const CliResult help = runCli({"--help"});
        QCOMPARE(help.exitCode, 0);
        QProcess process;
        process.start(kCli, {"--help"});
        QVERIFY(process.waitForFinished(30000));
        const QString text = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(text.startsWith(QStringLiteral("Usage: rotoloop-cli [options] FRONT OUTPUT.gif")),
                 qPrintable(text));
        for (const char* option :
             {"--motion", "--back", "--backside", "--background", "--fps", "--size", "--duration",
              "--yaw-turns", "--flip-cycles", "--amplitude", "--globe-turns", "--globe-zoom",
              "--globe-axis", "--crop", "--timings", "--version"})
            QVERIFY2(text.contains(QLatin1String(option)), option);

        process.start(kCli, {"--version"});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().startsWith("rotoloop-cli "));
    }

    // The command line writes exactly the GIF the window writes for the same values: the window's
    // form is set, Generate pressed, and its GIF compared byte for byte with the command line's.
    void sameGifAsWindow_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<QStringList>("formValues"); // widget name, value, ...
        QTest::addColumn<QStringList>("options");
        QTest::newRow("spin with every default") << QStringList{"radioSpin"} << QStringList{}
                                                 << QStringList{};
        QTest::newRow("yaw with a back picture, white, crop")
            << QStringList{"radioYawSpin"}
            << QStringList{"spinFPS", "10", "spinSizePx", "96", "spinDuration", "1.5",
                           "spinYawMax", "2", "comboBackground", "White", "editBackPath", "back.png",
                           "checkCropToContent", "1"}
            << QStringList{"-m", "yaw", "--fps", "10", "--size", "96", "--duration", "1.5",
                           "--yaw-turns", "2", "--background", "white", "--back", "back.png",
                           "--crop"};
        QTest::newRow("flip and spin, upside-down simulated back")
            << QStringList{"radioFlipUD", "radioSpin"}
            << QStringList{"spinFPS", "8", "spinSizePx", "80", "spinDuration", "1", "spinYawMax_2",
                           "2.7", "radioSimBackfaceUpsideDown", "1"}
            << QStringList{"-m", "flip,spin", "--fps", "8", "--size", "80", "--duration", "1",
                           "--flip-cycles", "2.7", "--backside", "upside-down"};
        QTest::newRow("oscillation, black")
            << QStringList{"radioOscillate"}
            << QStringList{"spinFPS", "12", "spinSizePx", "100", "spinDuration", "0.7",
                           "spinMaxDegrees", "35", "comboBackground", "Black"}
            << QStringList{"-m", "oscillate", "--fps", "12", "--size", "100", "--duration", "0.7",
                           "--amplitude", "35", "--background", "black"};
        QTest::newRow("globe, tumbling, with back picture and zoom")
            << QStringList{"radioGlobe", "radioOscillate"}
            << QStringList{"spinFPS", "9", "spinSizePx", "72", "spinDuration", "2",
                           "spinGlobeRotations", "3", "spinGlobeZoom", "140", "comboGlobeAxis",
                           "Both (Tumble)", "editBackPath", "back.png"}
            << QStringList{"-m", "globe", "-m", "oscillate", "--fps", "9", "--size", "72",
                           "--duration", "2", "--globe-turns", "3", "--globe-zoom", "140",
                           "--globe-axis", "both", "-b", "back.png"};
    }
    void sameGifAsWindow()
    {
        QFETCH(QStringList, modes);
        QFETCH(QStringList, formValues);
        QFETCH(QStringList, options);
        if (findImageMagick().isEmpty())
            QSKIP("ImageMagick is not installed");

        MainWindow window;
        for (QRadioButton* radio : window.findChildren<QRadioButton*>())
            if (radio->objectName().startsWith(QLatin1String("radio")))
                radio->setChecked(modes.contains(radio->objectName()));
        for (qsizetype i = 0; i + 1 < formValues.size(); i += 2) {
            const QString name = formValues.at(i);
            const QString value = formValues.at(i + 1);
            QWidget* widget = window.findChild<QWidget*>(name);
            QVERIFY2(widget, qPrintable(name));
            if (auto* spin = qobject_cast<QSpinBox*>(widget))
                spin->setValue(value.toInt());
            else if (auto* spin = qobject_cast<QDoubleSpinBox*>(widget))
                spin->setValue(value.toDouble());
            else if (auto* combo = qobject_cast<QComboBox*>(widget))
                combo->setCurrentText(value);
            else if (auto* edit = qobject_cast<QLineEdit*>(widget))
                edit->setText(file(value));
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                button->setChecked(value == QLatin1String("1"));
            else
                QFAIL(qPrintable(name));
        }
        window.findChild<QLineEdit*>("editImagePath")->setText(file("front.png"));
        window.findChild<QLineEdit*>("editOutputPath")->setText(file("window.gif"));
        {
            testutils::MessageBoxCatcher catcher;
            window.findChild<QPushButton*>("btnGenerate")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!window.isGenerating(), 120000);
            QVERIFY2(catcher.boxes().isEmpty(), qPrintable(catcher.boxes().value(0).text));
        }
        const QByteArray windowGif = fileBytes(file("window.gif"));
        QVERIFY(windowGif.startsWith("GIF89a"));

        QStringList arguments = options;
        const int back = int(arguments.indexOf(QRegularExpression("^(-b|--back)$")));
        if (back >= 0)
            arguments[back + 1] = file(arguments.at(back + 1));
        const CliResult result = runCli(arguments << file("front.png") << file("cli.gif"));
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.standardError.isEmpty(), qPrintable(result.standardError));
        QVERIFY(fileBytes(file("cli.gif")) == windowGif);
    }

    // A run that fails exits 1 with the generator's own message, and leaves an existing GIF
    // as it was.
    void failedRun_data()
    {
        QTest::addColumn<QString>("front");
        QTest::addColumn<QByteArray>("magick"); // a stand-in's body, or empty for the real one
        QTest::addColumn<QString>("message");
        QTest::newRow("front missing") << "nowhere.png" << QByteArray()
                                       << "rotoloop-cli: Front image does not exist.\n";
        QTest::newRow("front is no picture") << "notes.txt" << QByteArray()
                                             << "rotoloop-cli: Failed to load front image. It "
                                                "is not a picture (text).\n";
        QTest::newRow("ImageMagick fails")
            << "front.png" << QByteArray("echo 'convert: no room' >&2\nexit 3\n")
            << "rotoloop-cli: ImageMagick failed (exit 3): convert: no room\n";
    }
    void failedRun()
    {
        QFETCH(QString, front);
        QFETCH(QByteArray, magick);
        QFETCH(QString, message);
        sandbox->writeFile(QStringLiteral("notes.txt"), "not a picture\n");
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        const CliResult result =
            runCli({"--fps", "2", "--size", "64", "--duration", "1", front, "out.gif"},
                   magick.isEmpty() ? QProcessEnvironment::systemEnvironment()
                                    : withFakeMagick(magick));
        QVERIFY(result.finished);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.standardError, message);
        QCOMPARE(fileBytes(file("out.gif")), QByteArray("GIF89a old"));
    }

    // A signal during the run cancels it: ImageMagick is ended, the workspace removed, the old GIF
    // kept, and the program ends as the signal ends a program, after saying so.
    void signalCancels_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void signalCancels()
    {
        QFETCH(int, signal);
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        const QProcessEnvironment environment =
            withFakeMagick("echo $$ > magick-pid\nwriteGif 'half a GIF'\nexec sleep 60\n");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(kCli, {"--fps", "2", "--size", "64", "--duration", "1", "front.png",
                             "out.gif"});
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!fileBytes(file("magick-pid")).trimmed().isEmpty(), 30000);
        const pid_t magick = pid_t(fileBytes(file("magick-pid")).trimmed().toInt());
        QVERIFY(magick > 0);
        QVERIFY(::kill(pid_t(process.processId()), signal) == 0);
        QVERIFY(process.waitForFinished(20000));

        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), signal);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
                 QStringLiteral("rotoloop-cli: Cancelled.\n"));
        QCOMPARE(fileBytes(file("out.gif")), QByteArray("GIF89a old"));
        QVERIFY(::kill(magick, 0) != 0); // the stand-in was ended with the run
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // Progress is for a person watching: on a terminal the stage and frames done are shown, then
    // the line is cleared; into a pipe or file nothing but the outcome is written. --timings adds
    // one line with the time of each stage.
    void progressOnlyOnATerminal()
    {
        const QProcessEnvironment environment = withFakeMagick("writeRunGif\n");
        const QStringList arguments{"--fps", "4", "--size", "64", "--duration", "1", "front.png",
                                    "out.gif"};
        const CliResult piped = runCli(arguments, environment);
        QCOMPARE(piped.exitCode, 0);
        QCOMPARE(piped.standardError, QString());

        const CliResult timed = runCli(QStringList{"--timings"} + arguments, environment);
        QCOMPARE(timed.exitCode, 0);
        const QRegularExpression timings(QStringLiteral(
            "^rotoloop-cli: timings: preparing [0-9.]+ ms, frames [0-9.]+ ms \\(worker time: "
            "drawing [0-9.]+ ms, frame files [0-9.]+ ms\\), assembly [0-9.]+ ms, total [0-9.]+ "
            "ms\\n$"));
        QVERIFY2(timings.match(timed.standardError).hasMatch(), qPrintable(timed.standardError));

        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        // script(1) runs the command on a new terminal and copies what it writes there.
        QStringList quoted;
        for (const QString& argument : QStringList{kCli} + arguments)
            quoted << QLatin1Char('\'') + argument + QLatin1Char('\'');
        QProcess process;
        QProcessEnvironment slow = withFakeMagick("sleep 0.5\nwriteRunGif\n");
        process.setProcessEnvironment(slow);
        process.setWorkingDirectory(sandbox->path());
        process.start(script, {"-qec", quoted.join(QLatin1Char(' ')), "/dev/null"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QString shown = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(shown.contains(QStringLiteral("Writing GIF: 4 frames")), qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("\r\033[K")), qPrintable(shown));
        QVERIFY(fileBytes(file("out.gif")).startsWith("GIF89a"));
    }
};

ROTOLOOP_TEST_MAIN(TestCli)
#include "tst_cli.moc"
