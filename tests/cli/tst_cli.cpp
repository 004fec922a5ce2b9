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

#include <QBuffer>
#include <QImageWriter>
#include <QtEndian>

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

quint32 pngCrc(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    const QByteArray body = type + data;
    return bigEndian(quint32(data.size())) + body + bigEndian(pngCrc(body));
}

// A small PNG whose header claims width x height: what a decompression bomb shows before its
// first pixel.
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8)
           + pngChunk("IHDR", bigEndian(width) + bigEndian(height)
                                  + QByteArray("\x08\x06\x00\x00\x00", 5))
           + pngChunk("IDAT", QByteArray("\x78\x9c\x01\x00\x00\xff\xff", 7))
           + pngChunk("IEND", QByteArray());
}

// A picture in `format` ("WEBP", "GIF") cut to half its length.
QByteArray cutPicture(const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    testutils::quadrantImage(64, 64).save(&buffer, format);
    return bytes.left(bytes.size() / 2);
}

// The command that runs rotoloop-cli: as root, through setpriv as `uid` (root reads every file and
// ignores process limits), behind prlimit with `nproc` when that is above 0.
QStringList cliCommand(int uid, int nproc = 0)
{
    QStringList command;
    if (nproc > 0)
        command << QStandardPaths::findExecutable(QStringLiteral("prlimit"))
                << QStringLiteral("--nproc=%1").arg(nproc);
    if (::geteuid() == 0)
        command << QStandardPaths::findExecutable(QStringLiteral("setpriv"))
                << QStringLiteral("--reuid=%1").arg(uid) << QStringLiteral("--regid=%1").arg(uid)
                << QStringLiteral("--clear-groups");
    return command << kCli;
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

    CliResult runCommand(QStringList command, const QProcessEnvironment& environment)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(command.takeFirst(), command);
        CliResult result;
        result.finished = process.waitForFinished(60000);
        if (!result.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        result.exitStatus = process.exitStatus();
        result.exitCode = process.exitCode();
        result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    static bool processIsZombie(pid_t pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        return close >= 0 && line.mid(close + 2, 1) == "Z";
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

    // Every picture the program cannot use is refused at once with the reason, the window's text
    // first: as the front picture the run fails with it, as the back picture the command line
    // warns and goes on with the front on both faces. Run as a user who is not root, since root
    // reads a file whatever its mode.
    void badPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << "empty.png" << "The file is empty.";
        QTest::newRow("folder") << "folder.png" << "It is a folder.";
        QTest::newRow("text") << "notes.png" << "It is not a picture (text).";
        QTest::newRow("SVG") << "drawing.svg" << "It is not a picture (an SVG drawing).";
        QTest::newRow("cut PNG") << "cut.png" << "The PNG is cut short.";
        QTest::newRow("cut JPEG") << "cut.jpg" << "The JPEG is cut short.";
        QTest::newRow("cut GIF") << "cut.gif" << "The GIF is cut short.";
        QTest::newRow("cut WebP") << "cut.webp" << "The WebP is cut short.";
        QTest::newRow("oversized header")
            << "bomb.png" << "60000 x 60000 is larger than the 1024 MB a picture may take.";
        QTest::newRow("not readable") << "secret.png" << "You may not read it (Permission denied).";
        QTest::newRow("FIFO") << "pipe.png" << "It is a FIFO, which is not a regular file.";
        QTest::newRow("socket") << "socket.png" << "It is a socket, which is not a regular file.";
        QTest::newRow("link loop")
            << "loop.png" << "It cannot be opened (Too many levels of symbolic links).";
    }
    void badPictures()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        if (::geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs setpriv to run as a user who is not root");
        if (name == "cut.webp" && !QImageWriter::supportedImageFormats().contains("webp"))
            QSKIP("no WebP writer");
        sandbox->writeFile(QStringLiteral("empty.png"), QByteArray());
        QDir(sandbox->path()).mkdir(QStringLiteral("folder.png"));
        sandbox->writeFile(QStringLiteral("notes.png"), "a text file with a picture's name\n");
        sandbox->writeFile(QStringLiteral("drawing.svg"),
                           "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>\n");
        sandbox->writeFile(QStringLiteral("cut.png"), testutils::truncatedPicture("PNG"));
        sandbox->writeFile(QStringLiteral("cut.jpg"), testutils::truncatedPicture("JPEG"));
        sandbox->writeFile(QStringLiteral("cut.gif"), testutils::gifClaiming(64, 64, true));
        sandbox->writeFile(QStringLiteral("cut.webp"), cutPicture("WEBP"));
        sandbox->writeFile(QStringLiteral("bomb.png"), pngHeaderClaiming(60000, 60000));
        const QString secret = sandbox->saveImage(QStringLiteral("secret.png"),
                                                  testutils::quadrantImage(16, 16));
        QVERIFY(QFile::setPermissions(secret, QFileDevice::Permissions()));
        QCOMPARE(::mkfifo(QFile::encodeName(file("pipe.png")).constData(), 0644), 0);
        const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(file("socket.png"));
        QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        QCOMPARE(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QVERIFY(QFile::link(file("loop.png"), file("loop.png")));
        // The other user reads the sandbox and writes the output there.
        QVERIFY(QFile::setPermissions(sandbox->path(), QFileDevice::Permissions(0x7777)));
        const QProcessEnvironment environment = withFakeMagick("writeRunGif\n");

        QStringList front = cliCommand(65534);
        front << "--fps" << "2" << "--size" << "64" << "--duration" << "1" << name << "front.gif";
        const CliResult refused = runCommand(front, environment);
        ::close(listening);
        QVERIFY(refused.finished);
        QCOMPARE(refused.exitCode, 1);
        // Qt's decoders may say their own piece first; the program's line is the last.
        QVERIFY2(refused.standardError.endsWith(
                     QStringLiteral("rotoloop-cli: Failed to load front image. %1\n").arg(reason)),
                 qPrintable(refused.standardError));
        QVERIFY(!QFileInfo::exists(file("front.gif")));

        QStringList back = cliCommand(65534);
        back << "-m" << "yaw" << "-b" << name << "--fps" << "2" << "--size" << "64" << "--duration"
             << "1" << "front.png" << "back.gif";
        const CliResult warned = runCommand(back, environment);
        QVERIFY(warned.finished);
        QCOMPARE(warned.exitCode, 0);
        QString clause = reason;
        clause.chop(1);
        clause[0] = clause.at(0).toLower();
        QVERIFY2(warned.standardError.contains(
                     QStringLiteral("rotoloop-cli: warning: back picture %1 cannot be used: %2; "
                                    "the front picture is used for the back face\n")
                         .arg(name, clause)),
                 qPrintable(warned.standardError));
        QCOMPARE(warned.standardError.count(QStringLiteral("rotoloop-cli: ")), 1);
        QVERIFY(QFileInfo::exists(file("back.gif")));
    }

    // Under a limit on the threads of its user the run ends within moments, with the GIF or with
    // a message naming the cause; with no thread at all to be had it says so. A large picture
    // and frames make Qt split its image work over its thread pool, where a run used to hang.
    void threadLimitEndsTheRun_data()
    {
        QTest::addColumn<int>("nproc");
        QTest::newRow("1") << 1;
        QTest::newRow("2") << 2;
        QTest::newRow("3") << 3;
        QTest::newRow("5") << 5;
    }
    void threadLimitEndsTheRun()
    {
        QFETCH(int, nproc);
        if (::geteuid() != 0)
            QSKIP("needs root to run as a user id of its own, whose thread count the test knows");
        if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs prlimit and setpriv");
        QVERIFY(!sandbox->saveImage(QStringLiteral("large.png"),
                                    testutils::quadrantImage(1600, 1000)).isEmpty());
        QVERIFY(QFile::setPermissions(sandbox->path(), QFileDevice::Permissions(0x7777)));
        // A user id no other process has: the limit counts every process and thread of the user.
        QStringList command = cliCommand(64919, nproc);
        command << "--fps" << "4" << "--size" << "512" << "--duration" << "1" << "large.png"
                << "out.gif";
        const CliResult result = runCommand(command, withFakeMagick("writeRunGif\n"));
        QVERIFY2(result.finished, "the run did not end");
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        if (nproc == 1)
            QCOMPARE(result.standardError,
                     QStringLiteral("rotoloop-cli: cannot start threads: Resource temporarily "
                                    "unavailable\n"));
        if (result.exitCode != 0) {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.standardError.startsWith("rotoloop-cli: ")
                         && result.standardError.size() > int(qstrlen("rotoloop-cli: \n")),
                     qPrintable(result.standardError));
            QVERIFY(!QFileInfo::exists(file("out.gif")));
        }
    }

    // A run killed outright (SIGKILL, no chance to clean up) takes ImageMagick with it, and the
    // next run in the same folder clears what it left: its workspace and any temporary file.
    void killedRunLeavesNothingAfterTheNext()
    {
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        QProcess first;
        first.setProcessEnvironment(
            withFakeMagick("echo $$ > magick-pid\nwriteGif 'half a GIF'\nexec sleep 60\n"));
        first.setWorkingDirectory(sandbox->path());
        first.start(kCli, {"--fps", "2", "--size", "64", "--duration", "1", "front.png", "out.gif"});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!fileBytes(file("magick-pid")).trimmed().isEmpty(), 30000);
        const pid_t magick = pid_t(fileBytes(file("magick-pid")).trimmed().toInt());
        QVERIFY(magick > 0);
        QCOMPARE(testutils::workspaces(sandbox->path()).size(), 1);
        QVERIFY(::kill(pid_t(first.processId()), SIGKILL) == 0);
        QVERIFY(first.waitForFinished(20000));
        // The stand-in dies with the program (it is not our child, so it is reaped elsewhere:
        // gone or a zombie).
        QTRY_VERIFY_WITH_TIMEOUT(::kill(magick, 0) != 0 || processIsZombie(magick), 10000);
        QCOMPARE(fileBytes(file("out.gif")), QByteArray("GIF89a old"));

        const CliResult second = runCli({"--fps", "2", "--size", "64", "--duration", "1",
                                         "front.png", "out.gif"},
                                        withFakeMagick("writeRunGif\n"));
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(testutils::workspaces(sandbox->path()), QStringList());
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
        QVERIFY(fileBytes(file("out.gif")).startsWith("GIF89a"));
        QVERIFY(fileBytes(file("out.gif")) != QByteArray("GIF89a old"));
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
