// rotoloop-cli: the options read into the request the window would build, the GIF byte for byte
// the window's, the format from the output's name, usage errors, failed runs, a cancel by signal,
// the line about the file written, --quiet, and standard input and output as files.
//
// The same-GIF cases set the window's form, press Generate and let it write its GIF with the real
// ImageMagick, then run the command line with the matching options and compare the two files.

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImageReader>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>

#include "cli/commandline.h"
#include "output/estimate.h"
#include "output/imagemagick/imagemagick.h"
#include "render/picturereader.h"
#include "testutils.h"
#include "ui/mainwindow.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtEndian>

#include <csignal>
#include <cstring>

#include <sys/mount.h>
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
    QByteArray standardOutput;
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

// A BMP whose header claims width x height, with the pixels of a small one.
QByteArray bmpClaiming(qint32 width, qint32 height)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    testutils::quadrantImage(16, 16).save(&buffer, "BMP");
    qToLittleEndian(width, bytes.data() + 18);
    qToLittleEndian(height, bytes.data() + 22);
    return bytes;
}

// Whether every folder above `path` lets other users through.
bool othersCanReach(const QString& path)
{
    for (QString folder = QFileInfo(path).absolutePath();; folder = QFileInfo(folder).absolutePath()) {
        struct stat info;
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !(info.st_mode & S_IXOTH))
            return false;
        if (folder == QLatin1String("/"))
            return true;
    }
}

// rotoloop-cli as another user can start it. Root starts a program in a folder only root may
// enter (a build in /root), but the program then cannot reach the module beside it that writes
// APNG, MP4 and WebM; so there it is a copy laid out as installed, in a folder open to all.
QString cliForOtherUsers()
{
    static QTemporaryDir copy;
    static const QString program = [] {
        if (othersCanReach(kCli))
            return kCli;
        const QString bin = copy.filePath(QStringLiteral("bin"));
        const QString modules = copy.filePath(QStringLiteral(ROTOLOOP_AV_MODULE_DIR));
        const QString module = QFileInfo(kCli).dir().filePath(QStringLiteral("rotoloop-av.so"));
        const QString cli = bin + QStringLiteral("/rotoloop-cli");
        const bool made = copy.isValid() && QDir().mkpath(bin) && QDir().mkpath(modules)
                          && QFile::copy(kCli, cli)
                          && QFile::copy(module, modules + QStringLiteral("/rotoloop-av.so"))
                          && ::chmod(QFile::encodeName(copy.path()).constData(), 0755) == 0;
        return made ? cli : kCli;
    }();
    return program;
}

// The command that runs rotoloop-cli: as root, through setpriv as `uid` (root reads every file and
// ignores process limits), behind prlimit with `nproc` when that is above 0.
QStringList cliCommand(int uid, int nproc = 0)
{
    QStringList command;
    if (nproc > 0)
        command << QStandardPaths::findExecutable(QStringLiteral("prlimit"))
                << QStringLiteral("--nproc=%1").arg(nproc);
    if (::geteuid() != 0)
        return command << kCli;
    return command << QStandardPaths::findExecutable(QStringLiteral("setpriv"))
                   << QStringLiteral("--reuid=%1").arg(uid) << QStringLiteral("--regid=%1").arg(uid)
                   << QStringLiteral("--clear-groups") << cliForOtherUsers();
}

// How many frames an animated GIF or WebP holds, as Qt's reader counts them; -1 when it is none.
int frameCount(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return -1;
    const QByteArray format = reader.format();
    if (format != "gif" && format != "webp")
        return -1;
    return reader.imageCount();
}

// The line a written run ends with, as the command line prints it.
QString savedText(const QString& name, int frames, int frameSize, qint64 bytes)
{
    return QStringLiteral("rotoloop-cli: ") + savedFileText(name, frames, frameSize, bytes)
           + QLatin1Char('\n');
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

    // Runs the program with `input` on its standard input (then closed).
    CliResult runCli(const QStringList& arguments,
                     const QProcessEnvironment& environment =
                         QProcessEnvironment::systemEnvironment(),
                     const QByteArray& input = QByteArray())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(kCli, arguments);
        CliResult result;
        if (!process.waitForStarted())
            return result;
        process.write(input);
        process.closeWriteChannel();
        result.finished = process.waitForFinished(120000);
        result.exitStatus = process.exitStatus();
        result.exitCode = process.exitCode();
        result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        result.standardOutput = process.readAllStandardOutput();
        return result;
    }

    CliResult runCommand(QStringList command, const QProcessEnvironment& environment,
                         const QByteArray& input = QByteArray())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(command.takeFirst(), command);
        CliResult result;
        if (!input.isEmpty() && process.waitForStarted()) {
            process.write(input);
            process.closeWriteChannel();
        }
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

    // A shell command line that runs the program with `arguments`, each quoted.
    static QString quotedCommand(const QStringList& arguments)
    {
        QStringList quoted;
        for (const QString& argument : QStringList{kCli} + arguments)
            quoted << QLatin1Char('\'') + argument + QLatin1Char('\'');
        return quoted.join(QLatin1Char(' '));
    }

    // What the program keeps in this user's private temporary folder (the run's temporaries).
    QStringList privateTemporaries() const
    {
        return testutils::entries(
            QDir(file(QStringLiteral("tmp"))).filePath(QStringLiteral("rotoloop-%1").arg(::geteuid())));
    }

    // The files without a name that process `pid` holds open in this user's private temporary
    // folder, as the system shows them ("<folder>/#123 (deleted)").
    QStringList unnamedPrivateFiles(pid_t pid) const
    {
        const QString folder = QDir(file(QStringLiteral("tmp")))
                                   .filePath(QStringLiteral("rotoloop-%1/").arg(::geteuid()));
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        QStringList found;
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds.filePath(fd));
            if (target.startsWith(folder))
                found << target;
        }
        return found;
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
    // The copy for other users, if one is needed, is made now: the tests point TMPDIR into
    // sandboxes that are gone after each.
    void initTestCase() { QVERIFY(!cliForOtherUsers().isEmpty()); }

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
        QCOMPARE(privateTemporaries(), QStringList());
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

    // The motion's timing, the turn that keeps its corners and a background of one's own land
    // in the request as the form's controls put them there.
    void parseMotionOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected");
        // reverse boomerang easing hold start fit background
        QTest::newRow("defaults") << QStringList{} << "0 0 0 0 0 0 #00000000";
        QTest::newRow("reverse") << QStringList{"--reverse"} << "1 0 0 0 0 0 #00000000";
        QTest::newRow("boomerang, eased") << QStringList{"--boomerang", "--easing", "Ease"}
                                          << "0 1 1 0 0 0 #00000000";
        QTest::newRow("linear by name") << QStringList{"--easing", "linear"} << "0 0 0 0 0 0 #00000000";
        QTest::newRow("rest and start") << QStringList{"--hold", "1.5", "--start-angle", "-90"}
                                        << "0 0 0 1.5 -90 0 #00000000";
        QTest::newRow("fit the turn") << QStringList{"--fit-turn"} << "0 0 0 0 0 1 #00000000";
        QTest::newRow("a colour of one's own") << QStringList{"--background", "#336699"}
                                               << "0 0 0 0 0 0 #ff336699";
        QTest::newRow("upper-case hex") << QStringList{"--background", "#FFaa00"}
                                        << "0 0 0 0 0 0 #ffffaa00";
    }
    void parseMotionOptions()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, expected);
        const CommandLine command =
            parseCommandLine(QStringList{"rotoloop-cli"} + options + QStringList{"f.png", "o.gif"});
        QCOMPARE(command.action, CommandLine::Action::Run);
        const GenerateRequest& r = command.request;
        const QString actual = QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                                   .arg(int(r.timing.reverse))
                                   .arg(int(r.timing.boomerang))
                                   .arg(int(r.timing.easing == Easing::Ease))
                                   .arg(r.timing.holdSeconds)
                                   .arg(r.timing.startDegrees)
                                   .arg(int(r.fitTurn))
                                   .arg(r.background.name(QColor::HexArgb));
        QCOMPARE(actual, expected);
    }

    // The format comes from the output's ending (any case) or, for a name without one and for
    // standard output, from --format; the GIF's encoder and the quality land in the request as
    // given, the built-in encoder and the output stage's default quality when not; "-" stands for
    // standard input as FRONT and standard output as OUTPUT.
    void parseOutput_data()
    {
        QTest::addColumn<QStringList>("arguments"); // options, FRONT, OUTPUT
        QTest::addColumn<QString>("expected");      // format encoder quality stdin stdout quiet
        const QString defaults = QStringLiteral(" builtin %1 ").arg(kDefaultQuality);
        QTest::newRow(".gif") << QStringList{"f.png", "o.gif"} << "gif" + defaults + "0 0 0";
        QTest::newRow(".WEBP") << QStringList{"f.png", "o.WEBP"} << "webp" + defaults + "0 0 0";
        QTest::newRow(".Gif in a folder with a dot")
            << QStringList{"f.png", "out.d/o.Gif"} << "gif" + defaults + "0 0 0";
        QTest::newRow("no ending, --format webp")
            << QStringList{"--format", "webp", "f.png", "anim"} << "webp" + defaults + "0 0 0";
        QTest::newRow("--format agreeing with the name")
            << QStringList{"--format", "GIF", "f.png", "o.gif"} << "gif" + defaults + "0 0 0";
        QTest::newRow("standard output is a GIF unless told")
            << QStringList{"f.png", "-"} << "gif" + defaults + "0 1 0";
        QTest::newRow("standard output as WebP")
            << QStringList{"--format", "webp", "f.png", "-"} << "webp" + defaults + "0 1 0";
        QTest::newRow("front from standard input")
            << QStringList{"-", "o.gif"} << "gif" + defaults + "1 0 0";
        QTest::newRow("both streams, quiet")
            << QStringList{"-q", "-", "-"} << "gif" + defaults + "1 1 1";
        QTest::newRow("--quiet") << QStringList{"--quiet", "f.png", "o.gif"}
                                 << "gif" + defaults + "0 0 1";
        QTest::newRow("ImageMagick") << QStringList{"--encoder", "imagemagick", "f.png", "o.gif"}
                                     << QStringLiteral("gif imagemagick %1 0 0 0")
                                            .arg(kDefaultQuality);
        QTest::newRow("built-in named, quality 0")
            << QStringList{"--encoder", "BuiltIn", "--quality", "0", "f.png", "o.gif"}
            << "gif builtin 0 0 0 0";
        QTest::newRow("quality 100 WebP") << QStringList{"--quality", "100", "f.png", "o.webp"}
                                          << "webp builtin 100 0 0 0";
        QTest::newRow(".png is APNG") << QStringList{"f.png", "o.png"} << "png" + defaults + "0 0 0";
        QTest::newRow(".APNG") << QStringList{"f.png", "o.APNG"} << "png" + defaults + "0 0 0";
        QTest::newRow(".mp4") << QStringList{"f.png", "o.mp4"} << "mp4" + defaults + "0 0 0";
        QTest::newRow(".webm") << QStringList{"f.png", "o.webm"} << "webm" + defaults + "0 0 0";
        QTest::newRow("--format apng with a name ending in .png")
            << QStringList{"--format", "apng", "f.png", "o.png"} << "png" + defaults + "0 0 0";
        QTest::newRow("MP4 to standard output")
            << QStringList{"--format", "mp4", "f.png", "-"} << "mp4" + defaults + "0 1 0";
        QTest::newRow("a file really named -")
            << QStringList{"./-", "./-.gif"} << "gif" + defaults + "0 0 0";
    }
    void parseOutput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const CommandLine command = parseCommandLine(QStringList{"rotoloop-cli"} + arguments);
        QCOMPARE(command.action, CommandLine::Action::Run);
        const OutputOptions& output = command.request.output;
        const QString actual =
            QStringLiteral("%1 %2 %3 %4 %5 %6")
                .arg(formatSuffix(output.format),
                     output.encoder == GifEncoder::BuiltIn ? QStringLiteral("builtin")
                                                           : QStringLiteral("imagemagick"))
                .arg(output.quality)
                .arg(int(command.frontFromStdin))
                .arg(int(command.outputToStdout))
                .arg(int(command.quiet));
        QCOMPARE(actual, expected);
        // The names stay as given; the run puts its temporaries in the place of "-".
        QCOMPARE(command.request.frontPath, arguments.at(arguments.size() - 2));
        QCOMPARE(command.request.outputPath, arguments.constLast());
    }

    // How many times the animation plays: for ever unless told, once, or that many times.
    void parseLoop_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("loopCount");
        QTest::newRow("not given") << QStringList{"f.png", "o.gif"} << 0;
        QTest::newRow("for ever") << QStringList{"--loop", "0", "f.png", "o.gif"} << 0;
        QTest::newRow("once") << QStringList{"--loop", "1", "f.png", "o.gif"} << 1;
        QTest::newRow("five WebP plays") << QStringList{"--loop=5", "f.png", "o.webp"} << 5;
        QTest::newRow("the most") << QStringList{"--loop", "65535", "f.png", "o.gif"} << 65535;
        QTest::newRow("APNG plays") << QStringList{"--loop", "2", "f.png", "o.apng"} << 2;
        // A video has no count to keep, but "for ever", the default, is no request for one.
        QTest::newRow("for ever, an MP4") << QStringList{"--loop", "0", "f.png", "o.mp4"} << 0;
    }
    void parseLoop()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, loopCount);
        const CommandLine command = parseCommandLine(QStringList{"rotoloop-cli"} + arguments);
        QCOMPARE(command.action, CommandLine::Action::Run);
        QCOMPARE(command.request.output.loopCount, loopCount);
    }

    // Anything the form could not hold, and any call without exactly two file names, is a usage
    // error: status 2, one line naming the problem, nothing drawn and nothing written.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        const QStringList files{"front.png", "out.gif"};
        QTest::newRow("no files") << QStringList{} << "needs a front picture and an output file";
        QTest::newRow("one file") << QStringList{"front.png"}
                                  << "needs a front picture and an output file";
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
        QTest::newRow("quality -1") << QStringList{"--quality=-1"} + files
                                    << "--quality takes a whole number from 0 to 100, not \"-1\"";
        QTest::newRow("quality 101") << QStringList{"--quality", "101"} + files << "from 0 to 100";
        QTest::newRow("quality 50.5") << QStringList{"--quality", "50.5"} + files
                                      << "--quality takes a whole number";
        QTest::newRow("loop -1") << QStringList{"--loop=-1"} + files
                                 << "--loop takes a whole number from 0 to 65535, not \"-1\"";
        QTest::newRow("loop 65536") << QStringList{"--loop", "65536"} + files << "from 0 to 65535";
        QTest::newRow("loop 1.5") << QStringList{"--loop", "1.5"} + files
                                  << "--loop takes a whole number";
        // A name says what the file holds: a GIF written into o.jpg is refused, whatever --format
        // says, and so is a name that ends in a dot.
        const QString notWritten = QStringLiteral("does not end in .gif, .webp, .png, .apng, .mp4 or .webm");
        QTest::newRow("o.jpg") << QStringList{"front.png", "o.jpg"}
                               << "the output name o.jpg " + notWritten;
        QTest::newRow("o.jpg with --format gif")
            << QStringList{"--format", "gif", "front.png", "o.jpg"}
            << "the output name o.jpg " + notWritten;
        QTest::newRow("o.gif.mov") << QStringList{"front.png", "o.gif.mov"} << notWritten;
        QTest::newRow("ending in a dot") << QStringList{"front.png", "o."} << notWritten;
        QTest::newRow("no ending, no --format")
            << QStringList{"front.png", "anim"}
            << "the output name anim has no ending: name it .gif, .webp, .png, .mp4 or .webm, or give --format";
        QTest::newRow("--format against the name")
            << QStringList{"--format", "webp", "front.png", "out.gif"}
            << "--format webp does not match the output name out.gif";
        QTest::newRow("--format apng against .webm")
            << QStringList{"--format", "apng", "front.png", "out.webm"}
            << "--format apng does not match the output name out.webm";
        QTest::newRow("--format jpeg") << QStringList{"--format", "jpeg", "front.png", "-"}
                                       << "--format takes gif, webp, apng, mp4, webm, not \"jpeg\"";
        QTest::newRow("a loop count for an MP4") << QStringList{"--loop", "1", "front.png", "out.mp4"}
                                                 << "--loop: an MP4 has no loop count";
        QTest::newRow("a loop count for a WebM to standard output")
            << QStringList{"--loop", "3", "--format", "webm", "front.png", "-"}
            << "--loop: a WebM has no loop count";
        QTest::newRow("ImageMagick and an .mp4")
            << QStringList{"--encoder", "imagemagick", "front.png", "out.mp4"}
            << "--encoder imagemagick writes GIF only";
        QTest::newRow("--encoder ffmpeg") << QStringList{"--encoder", "ffmpeg"} + files
                                          << "--encoder takes builtin, imagemagick";
        QTest::newRow("ImageMagick and a .webp")
            << QStringList{"--encoder", "imagemagick", "front.png", "out.webp"}
            << "--encoder imagemagick writes GIF only";
        QTest::newRow("ImageMagick and WebP to standard output")
            << QStringList{"--encoder", "imagemagick", "--format", "webp", "front.png", "-"}
            << "--encoder imagemagick writes GIF only";
        QTest::newRow("back from standard input") << QStringList{"-b", "-"} + files
                                                  << "--back cannot be read from standard input";
        QTest::newRow("hold 25.5") << QStringList{"--hold", "25.5"} + files
                                   << "--hold takes a number from 0.0 to 25.0, not \"25.5\"";
        QTest::newRow("hold -1") << QStringList{"--hold=-1"} + files << "from 0.0 to 25.0";
        QTest::newRow("hold 0.25") << QStringList{"--hold", "0.25"} + files
                                   << "--hold takes at most 1 decimal";
        QTest::newRow("start angle 361") << QStringList{"--start-angle", "361"} + files
                                         << "--start-angle takes a whole number from -360 to 360";
        QTest::newRow("start angle 12.5") << QStringList{"--start-angle", "12.5"} + files
                                          << "--start-angle takes a whole number";
        QTest::newRow("easing bouncy") << QStringList{"--easing", "bouncy"} + files
                                       << "--easing takes linear, ease, not \"bouncy\"";
        for (const char* colour : {"#12345", "#12345g", "336699", "#+12345", "#3366990", "red"})
            QTest::newRow(qPrintable(QStringLiteral("background %1").arg(QLatin1String(colour))))
                << QStringList{"--background", colour} + files
                << QStringLiteral("--background takes transparent, black, white or #RRGGBB, not \"%1\"")
                       .arg(QLatin1String(colour));
        QTest::newRow("size limit without a size")
            << QStringList{"--max-size", "small"} + files
            << "--max-size takes a size such as 256k, 10M or 5000000, not \"small\"";
        QTest::newRow("size limit of nothing") << QStringList{"--max-size", "0k"} + files
                                               << "--max-size takes a size";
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
        QVERIFY2(text.startsWith(QStringLiteral("Usage: rotoloop-cli [options] FRONT OUTPUT\n")),
                 qPrintable(text));
        for (const char* option :
             {"--motion", "--back", "--backside", "--background", "--fps", "--size", "--duration",
              "--yaw-turns", "--flip-cycles", "--amplitude", "--globe-turns", "--globe-zoom",
              "--globe-axis", "--quality", "--loop", "--format", "--encoder", "--crop", "--quiet",
              "--timings", "--version", "--reverse", "--hold", "--easing", "--boomerang",
              "--start-angle", "--fit-turn", "#RRGGBB"})
            QVERIFY2(text.contains(QLatin1String(option)), option);

        process.start(kCli, {"--version"});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().startsWith("rotoloop-cli "));
        // The default the help states is the output stage's own.
        QVERIFY2(text.contains(QStringLiteral("(default %1)").arg(kDefaultQuality)),
                 qPrintable(text));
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
        QTest::newRow("spin and yaw reversed from 90, a rest, eased, the whole turn, a colour")
            << QStringList{"radioSpin", "radioYawSpin"}
            << QStringList{"spinFPS", "10", "spinSizePx", "64", "spinDuration", "2",
                           "spinYawMax", "1", "checkReverse", "1", "spinStartAngle", "90",
                           "spinHold", "0.5", "comboEasing", "Ease In and Out", "checkFitTurn", "1",
                           "customBackground", "#336699"}
            << QStringList{"-m", "spin,yaw", "--fps", "10", "--size", "64", "--duration", "2",
                           "--yaw-turns", "1", "--reverse", "--start-angle", "90", "--hold", "0.5",
                           "--easing", "ease", "--fit-turn", "--background", "#336699"};
        QTest::newRow("globe boomerang at an odd frame count")
            << QStringList{"radioGlobe"}
            << QStringList{"spinFPS", "9", "spinSizePx", "64", "spinDuration", "1",
                           "spinGlobeRotations", "1", "checkBoomerang", "1", "spinStartAngle", "-45"}
            << QStringList{"-m", "globe", "--fps", "9", "--size", "64", "--duration", "1",
                           "--globe-turns", "1", "--boomerang", "--start-angle", "-45"};
        QTest::newRow("oscillation boomerang with a rest, white")
            << QStringList{"radioOscillate"}
            << QStringList{"spinFPS", "8", "spinSizePx", "64", "spinDuration", "1",
                           "checkBoomerang", "1", "spinHold", "0.3", "comboBackground", "White"}
            << QStringList{"-m", "oscillate", "--fps", "8", "--size", "64", "--duration", "1",
                           "--boomerang", "--hold", "0.3", "--background", "white"};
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
            if (name == QLatin1String("customBackground")) { // what the colour dialog sets
                window.setCustomBackground(QColor::fromString(value));
                continue;
            }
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

        // The window writes with the encoder its request starts with until it has a choice of its
        // own on the form; the command line is told the same one.
        QStringList arguments = options;
        arguments << "-q" << "--encoder"
                  << (GenerateRequest().output.encoder == GifEncoder::ImageMagick
                          ? QStringLiteral("imagemagick")
                          : QStringLiteral("builtin"));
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
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<QString>("front");
        QTest::addColumn<QByteArray>("magick"); // a stand-in's body, or empty for the real one
        QTest::addColumn<QString>("message");
        for (const char* encoder : {"builtin", "imagemagick"}) {
            QTest::addRow("%s: front missing", encoder)
                << encoder << "nowhere.png" << QByteArray()
                << "rotoloop-cli: Front image does not exist.\n";
            QTest::addRow("%s: front is no picture", encoder)
                << encoder << "notes.txt" << QByteArray()
                << "rotoloop-cli: Failed to load front image. It is not a picture (text).\n";
        }
        QTest::newRow("ImageMagick fails")
            << "imagemagick" << "front.png" << QByteArray("echo 'convert: no room' >&2\nexit 3\n")
            << "rotoloop-cli: ImageMagick failed (exit 3): convert: no room\n";
    }
    void failedRun()
    {
        QFETCH(QString, encoder);
        QFETCH(QString, front);
        QFETCH(QByteArray, magick);
        QFETCH(QString, message);
        sandbox->writeFile(QStringLiteral("notes.txt"), "not a picture\n");
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        const CliResult result =
            runCli({"--encoder", encoder, "--fps", "2", "--size", "64", "--duration", "1", front,
                    "out.gif"},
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
        // Qt's reader leaves a cut BMP's missing rows blank and reports success.
        QTest::newRow("cut BMP") << "cut.bmp" << "The BMP is cut short.";
        QTest::newRow("oversized header")
            << "bomb.png" << "60000 x 60000 is larger than the 1024 MB a picture may take.";
        // Qt's readers refuse to name these sizes; the reason is still their size.
        QTest::newRow("oversized BMP")
            << "bomb.bmp" << "60000 x 60000 is larger than the 1024 MB a picture may take.";
        QTest::newRow("animated WebP on an oversized canvas")
            << "bomb.webp" << "60000 x 60000 is larger than the 1024 MB a picture may take.";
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
        sandbox->writeFile(QStringLiteral("cut.bmp"), cutPicture("BMP"));
        sandbox->writeFile(QStringLiteral("bomb.png"), pngHeaderClaiming(60000, 60000));
        sandbox->writeFile(QStringLiteral("bomb.bmp"), bmpClaiming(60000, 60000));
        if (name == "bomb.webp") {
            // The program's own animated WebP, its canvas (VP8X: width and height less one, 24
            // bits each) made 60000 x 60000.
            const CliResult made = runCli({"--fps", "2", "--size", "64", "--duration", "1",
                                           "front.png", "anim.webp"});
            QCOMPARE(made.exitCode, 0);
            QByteArray webp = fileBytes(file("anim.webp"));
            QCOMPARE(webp.mid(12, 4), QByteArray("VP8X"));
            for (const int field : {24, 27})
                for (int k = 0; k < 3; ++k)
                    webp[field + k] = char(((60000 - 1) >> (8 * k)) & 0xFF);
            sandbox->writeFile(QStringLiteral("bomb.webp"), webp);
        }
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
        QCOMPARE(warned.standardError.count(QStringLiteral("rotoloop-cli: warning: ")), 1);
        QVERIFY(QFileInfo::exists(file("back.gif")));
    }

    // Under a limit on the threads of its user the run ends within moments, with the GIF or with
    // a message naming the cause; with no thread at all to be had it says so. A large picture
    // and frames make Qt split its image work over its thread pool, where a run used to hang.
    void threadLimitEndsTheRun_data()
    {
        QTest::addColumn<QString>("limit"); // prlimit's option
        QTest::addColumn<QString>("picture");
        QTest::newRow("1 thread") << "--nproc=1" << "large.png";
        QTest::newRow("2 threads") << "--nproc=2" << "large.png";
        QTest::newRow("3 threads") << "--nproc=3" << "large.png";
        QTest::newRow("5 threads") << "--nproc=5" << "large.png";
        // A 48-megapixel photo under a tight address space: its threads' stacks and memory
        // arenas count against what the photo needs.
        QTest::newRow("330 MiB of address space") << "--as=346030080" << "photo.jpg";
    }
    void threadLimitEndsTheRun()
    {
        QFETCH(QString, limit);
        QFETCH(QString, picture);
        if (limit.startsWith(QLatin1String("--as=")))
            SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
        if (::geteuid() != 0)
            QSKIP("needs root to run as a user id of its own, whose thread count the test knows");
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs prlimit and setpriv");
        if (picture == "large.png")
            QVERIFY(!sandbox->saveImage(picture, testutils::quadrantImage(1600, 1000)).isEmpty());
        else
            QVERIFY(testutils::solidImage(8000, 6000, QColor(30, 120, 200), QImage::Format_RGB32)
                        .save(file(picture), "JPEG", 50));
        QVERIFY(QFile::setPermissions(sandbox->path(), QFileDevice::Permissions(0x7777)));
        // A user id no other process has: the limit counts every process and thread of the user.
        QStringList command = QStringList{prlimit, limit} + cliCommand(testutils::userIdOfItsOwn());
        command << "--fps" << "4" << "--size" << "512" << "--duration" << "1" << picture
                << "out.gif";
        const CliResult result = runCommand(command, withFakeMagick("writeRunGif\n"));
        QVERIFY2(result.finished, "the run did not end");
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        if (limit == "--nproc=1")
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
        first.start(kCli, {"--encoder", "imagemagick", "--fps", "2", "--size", "64", "--duration",
                           "1", "front.png", "out.gif"});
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

        const CliResult second = runCli({"--encoder", "imagemagick", "--fps", "2", "--size", "64",
                                         "--duration", "1", "front.png", "out.gif"},
                                        withFakeMagick("writeRunGif\n"));
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(testutils::workspaces(sandbox->path()), QStringList());
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
        QVERIFY(fileBytes(file("out.gif")).startsWith("GIF89a"));
        QVERIFY(fileBytes(file("out.gif")) != QByteArray("GIF89a old"));
    }

    // A run killed outright (SIGKILL) at each stage leaves nothing that survives the next run of
    // any kind: the copy of standard input and the file beside the output have no name at all;
    // what has a name (an ImageMagick workspace, the file made for standard output) carries the
    // process's mark, and the next run, with whatever encoder, removes it.
    void killedAtEachStage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("stage"); // what to wait for: "input", "magick" or "drawing"
        QTest::addColumn<QStringList>("left"); // what stays until the next run

        const QStringList magick{"--encoder", "imagemagick", "--fps", "2", "--size", "64",
                                 "--duration", "1"};
        const QStringList workspace{"workspace"};
        QTest::newRow("reading standard input") << QStringList{"-", "out.gif"} << "input"
                                                << QStringList();
        QTest::newRow("ImageMagick assembling a file") << magick + QStringList{"front.png", "out.gif"}
                                                       << "magick" << workspace;
        QTest::newRow("ImageMagick, the front from standard input")
            << magick + QStringList{"-", "out.gif"} << "magick" << workspace;
        QTest::newRow("ImageMagick, to standard output")
            << magick + QStringList{"front.png", "-"} << "magick"
            << QStringList{"workspace", "standard output"};
        QTest::newRow("preparing a large picture and its back face")
            << QStringList{"-m", "yaw", "--backside", "normal", "big.gif", "out.gif"} << "drawing"
            << QStringList();
        QTest::newRow("built-in encoder writing a file")
            << QStringList{"--fps", "50", "--duration", "20", "--size", "512", "front.png", "out.gif"}
            << "drawing" << QStringList();
        QTest::newRow("built-in encoder writing to standard output")
            << QStringList{"--fps", "50", "--duration", "20", "--size", "512", "front.png", "-"}
            << "drawing" << QStringList{"standard output"};
    }
    void killedAtEachStage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, stage);
        QFETCH(QStringList, left);
        sandbox->writeFile(QStringLiteral("out.gif"), "GIF89a old");
        sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(9000, 9000));
        QProcess run;
        run.setProcessEnvironment(
            withFakeMagick("echo $$ > magick-pid\nwriteGif 'half a GIF'\nexec sleep 60\n"));
        run.setWorkingDirectory(sandbox->path());
        run.start(kCli, arguments);
        QVERIFY(run.waitForStarted());
        const pid_t pid = pid_t(run.processId());
        if (stage == QLatin1String("input")) {
            run.write(fileBytes(file("front.png")).left(20)); // and the pipe stays open
            QTRY_VERIFY_WITH_TIMEOUT(!unnamedPrivateFiles(pid).isEmpty(), 30000);
        } else {
            if (arguments.contains(QStringLiteral("-")) && arguments.indexOf("-") < arguments.size() - 1) {
                run.write(fileBytes(file("front.png")));
                run.closeWriteChannel();
            }
            if (stage == QLatin1String("magick"))
                QTRY_VERIFY_WITH_TIMEOUT(!fileBytes(file("magick-pid")).trimmed().isEmpty(), 30000);
            else
                QTest::qWait(600);
        }
        QCOMPARE(run.state(), QProcess::Running);
        QVERIFY(::kill(pid, SIGKILL) == 0);
        QVERIFY(run.waitForFinished(20000));
        QCOMPARE(run.exitCode(), int(SIGKILL));
        if (stage == QLatin1String("magick")) {
            const pid_t magickPid = pid_t(fileBytes(file("magick-pid")).trimmed().toInt());
            QTRY_VERIFY_WITH_TIMEOUT(::kill(magickPid, 0) != 0 || processIsZombie(magickPid), 10000);
        }

        QStringList found;
        if (!testutils::workspaces(sandbox->path()).isEmpty())
            found << QStringLiteral("workspace");
        const QStringList temporaries = privateTemporaries();
        if (!temporaries.isEmpty()) {
            QCOMPARE(temporaries.size(), 1);
            QVERIFY2(temporaries.first().startsWith(QStringLiteral("rotoloop_stdout-%1-").arg(pid)),
                     qPrintable(temporaries.first()));
            found << QStringLiteral("standard output");
        }
        QCOMPARE(found, left);
        // Nothing beside the output, whose old file stays as it was.
        QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral(".out.gif*")},
                                                 QDir::Files | QDir::Hidden),
                 QStringList());
        QCOMPARE(fileBytes(file("out.gif")), QByteArray("GIF89a old"));

        // The next run, of another kind, clears it.
        const CliResult next = runCli({"--fps", "2", "--size", "64", "--duration", "1", "front.png",
                                       "next.gif"});
        QCOMPARE(next.exitCode, 0);
        QCOMPARE(testutils::workspaces(sandbox->path()), QStringList());
        QCOMPARE(privateTemporaries(), QStringList());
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
        process.start(kCli, {"--encoder", "imagemagick", "--fps", "2", "--size", "64",
                             "--duration", "1", "front.png", "out.gif"});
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
        const QStringList arguments{"--encoder", "imagemagick", "--fps", "4", "--size", "64",
                                    "--duration", "1", "front.png", "out.gif"};
        // The stand-in's GIF: 19 bytes of header and palette, 15 a frame, the trailer.
        const QString saved = savedText(QStringLiteral("out.gif"), 4, 64, 19 + 4 * 15 + 1);
        const CliResult piped = runCli(arguments, environment);
        QCOMPARE(piped.exitCode, 0);
        QCOMPARE(piped.standardError, saved);

        const CliResult timed = runCli(QStringList{"--timings"} + arguments, environment);
        QCOMPARE(timed.exitCode, 0);
        const QRegularExpression timings(QStringLiteral(
            "^rotoloop-cli: timings: preparing [0-9.]+ ms, frames [0-9.]+ ms \\(worker time: "
            "drawing [0-9.]+ ms, frame files [0-9.]+ ms\\), assembly [0-9.]+ ms, total [0-9.]+ "
            "ms\\n"));
        QVERIFY2(timings.match(timed.standardError).hasMatch(), qPrintable(timed.standardError));
        QVERIFY2(timed.standardError.endsWith(QLatin1String("ms\n") + saved),
                 qPrintable(timed.standardError));

        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        // script(1) runs the command on a new terminal and copies what it writes there.
        QProcess process;
        QProcessEnvironment slow = withFakeMagick("sleep 0.5\nwriteRunGif\n");
        process.setProcessEnvironment(slow);
        process.setWorkingDirectory(sandbox->path());
        process.start(script, {"-qec", quotedCommand(arguments), "/dev/null"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QString shown = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(shown.contains(QStringLiteral("Writing GIF: 4 frames")), qPrintable(shown));

        // The terminal turns the line break into a carriage return and a line feed.
        QString savedOnTerminal = saved;
        savedOnTerminal.replace(QLatin1String("\n"), QLatin1String("\r\n"));
        QVERIFY2(shown.endsWith(QStringLiteral("\r\033[K") + savedOnTerminal), qPrintable(shown));
        QVERIFY(fileBytes(file("out.gif")).startsWith("GIF89a"));

        // --quiet leaves the terminal empty.
        process.start(script, {"-qec", quotedCommand(QStringList{"-q"} + arguments), "/dev/null"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }
    // With the built-in encoder the terminal line counts frames written into the file, with a
    // percentage, and never goes back; it is cleared before the saved-file line.
    void builtInProgressOnATerminal()
    {
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.start(script, {"-qec",
                               quotedCommand({"--size", "1024", "--fps", "30", "--duration", "2",
                                              "front.png", "out.gif"}),
                               "/dev/null"});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        const QString shown = QString::fromLocal8Bit(process.readAllStandardOutput());
        const QRegularExpression line(QStringLiteral("Writing GIF: (\\d+) of 60 \\((\\d+) %\\)"));
        int lines = 0;
        int last = -1;
        for (auto it = line.globalMatch(shown); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const int done = match.captured(1).toInt();
            QVERIFY2(done >= last && done <= 60, qPrintable(shown));
            QCOMPARE(match.captured(2).toInt(), done * 100 / 60);
            last = done;
            ++lines;
        }
        QVERIFY2(lines > 0, qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("\r\033[Krotoloop-cli: Saved out.gif: 60 frames, "
                                               "1024 \u00d7 1024, ")
                                + formatByteSize(QFileInfo(file("out.gif")).size())
                                + QStringLiteral("\r\n")),
                 qPrintable(shown));
    }

    // The built-in encoders draw and encode each frame at once, so their timings have one
    // frame stage after the encoder's set-up, split by worker time between drawing and encoding.
    void timingsOfTheBuiltInEncoder()
    {
        const CliResult result = runCli({"-q", "--timings", "--fps", "4", "--size", "64",
                                         "--duration", "1", "front.png", "out.gif"});
        QCOMPARE(result.exitCode, 0);
        const QRegularExpression timings(QStringLiteral(
            "^rotoloop-cli: timings: preparing [0-9.]+ ms, encoder set-up [0-9.]+ ms, frames "
            "[0-9.]+ ms \\(worker time: drawing [0-9.]+ ms, encoding [0-9.]+ ms\\), total [0-9.]+ "
            "ms\\n$"));
        QVERIFY2(timings.match(result.standardError).hasMatch(), qPrintable(result.standardError));
    }

    // A written run ends with one line naming the output as given, the animation's frame count
    // and frame edge, and the size of the file actually written; the file holds that many frames.
    void savedLine_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("frameSize");
        QTest::newRow("ImageMagick, spin")
            << QStringList{"--encoder", "imagemagick", "--fps", "4", "--size", "64", "--duration",
                           "1"}
            << "out.gif" << 4 << 64;
        // 60 fps is made at the 50 a GIF can play, and 1.5 s is a 2 s loop.
        QTest::newRow("ImageMagick, 60 fps oscillation, a folder in the name")
            << QStringList{"--encoder", "imagemagick", "-m", "oscillate", "--fps", "60", "--size",
                           "80", "--duration", "1.5"}
            << "sub/out.gif" << 100 << 80;
        QTest::newRow("built-in GIF, globe")
            << QStringList{"-m", "globe", "--fps", "3", "--size", "72", "--duration", "2"}
            << "out.GIF" << 6 << 72;
        QTest::newRow("WebP, flip") << QStringList{"-m", "flip", "--fps", "5", "--size", "64",
                                                   "--duration", "1"}
                                    << "out.webp" << 5 << 64;
        // A 1 s rest in a 3 s loop at 10 fps is one frame: 20 turning and the rest.
        QTest::newRow("built-in GIF, spin with a rest")
            << QStringList{"--fps", "10", "--size", "64", "--hold", "1"} << "out.gif" << 21 << 64;
        QTest::newRow("WebP, globe with a rest")
            << QStringList{"-m", "globe", "--globe-turns", "1", "--fps", "10", "--size", "64",
                           "--hold", "1"}
            << "out.webp" << 21 << 64;
        // ImageMagick is handed every frame of the loop.
        QTest::newRow("ImageMagick, spin with a rest")
            << QStringList{"--encoder", "imagemagick", "--fps", "10", "--size", "64", "--hold", "1"}
            << "out.gif" << 30 << 64;
        // 15 fps for 3 s as a boomerang: 44 frames spread over the 45 of the loop.
        QTest::newRow("built-in GIF, boomerang of an odd loop")
            << QStringList{"--fps", "15", "--size", "64", "--boomerang"} << "out.gif" << 44 << 64;
        // The video's edge is even: the saved line gives the frames the file holds.
        QTest::newRow("MP4 of an odd edge")
            << QStringList{"--fps", "4", "--size", "65", "--duration", "1", "--background", "white"}
            << "out.mp4" << 4 << 66;
    }
    void savedLine()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, output);
        QFETCH(int, frames);
        QFETCH(int, frameSize);
        QVERIFY(QDir(sandbox->path()).mkpath(QStringLiteral("sub")));
        const CliResult result = runCli(options << "front.png" << output);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        const QByteArray written = fileBytes(file(output));
        QVERIFY(!written.isEmpty());
        QCOMPARE(result.standardError, savedText(output, frames, frameSize, written.size()));
        if (output.endsWith(QLatin1String(".mp4")))
            return; // not a picture Qt reads
        QCOMPARE(frameCount(written), frames);
        QCOMPARE(QImage::fromData(written).size(), QSize(frameSize, frameSize));
    }

    // Under a limit the saved line names the quality the limit chose, and the file fits; a limit
    // that nothing reaches fails the run, writes nothing and says what would fit.
    void sizeLimit()
    {
        const QStringList options{"--fps", "6", "--size", "96", "--duration", "1"};
        const CliResult plain = runCli(QStringList(options) << "front.png" << "plain.gif");
        QCOMPARE(plain.exitCode, 0);
        const qint64 full = fileBytes(file("plain.gif")).size();

        const qint64 limit = full * 3 / 4;
        const CliResult fitted = runCli(QStringList(options)
                                        << "--max-size" << QString::number(limit) << "front.png"
                                        << "fit.gif");
        QCOMPARE(fitted.exitCode, 0);
        const QByteArray written = fileBytes(file("fit.gif"));
        QVERIFY(written.size() > 0 && written.size() <= limit);
        const QRegularExpressionMatch quality =
            QRegularExpression(QStringLiteral(" at quality (\\d+)\n$")).match(fitted.standardError);
        QVERIFY2(quality.hasMatch(), qPrintable(fitted.standardError));
        QCOMPARE(fitted.standardError,
                 QStringLiteral("rotoloop-cli: ")
                     + savedFileText(QStringLiteral("fit.gif"), 6, 96, written.size(),
                                     quality.captured(1).toInt())
                     + QLatin1Char('\n'));

        const CliResult refused = runCli(QStringList(options) << "--max-size" << "100"
                                                              << "front.png" << "never.gif");
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.standardError.contains(QStringLiteral("over the 100 bytes limit")),
                 qPrintable(refused.standardError));
        QVERIFY(!QFileInfo::exists(file("never.gif")));
    }

    // --quiet prints errors only: no saved-file line and no warning (a missing back picture, a
    // failed back-face simulation), but a failed run still says why, and --timings, asked for by
    // name, still prints.
    void quiet_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("front");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("standardError"); // a pattern
        QTest::newRow("written") << QStringList{} << "front.png" << 0 << "^$";
        QTest::newRow("missing back picture, shown without --quiet")
            << QStringList{"-m", "yaw", "--back", "nowhere.png", "--no-quiet"} << "front.png" << 0
            << "^rotoloop-cli: warning: back picture nowhere.png does not exist; .*\\n"
               "rotoloop-cli: Saved out.gif: .*\\n$";
        QTest::newRow("missing back picture") << QStringList{"-m", "yaw", "--back", "nowhere.png"}
                                              << "front.png" << 0 << "^$";
        QTest::newRow("failed simulation, shown without --quiet")
            << QStringList{"-m", "yaw", "--backside", "normal", "--no-quiet"} << "big.gif" << 0
            << "^rotoloop-cli: Backside simulation failed: The front picture is too large .*\n"
               "rotoloop-cli: Saved out.gif: .*\n$";
        QTest::newRow("failed simulation")
            << QStringList{"-m", "yaw", "--backside", "normal"} << "big.gif" << 0 << "^$";
        QTest::newRow("failed run") << QStringList{} << "nowhere.png" << 1
                                    << "^rotoloop-cli: Front image does not exist.\\n$";
        QTest::newRow("timings") << QStringList{"--timings"} << "front.png" << 0
                                 << "^rotoloop-cli: timings: [^\\n]*\\n$";
    }
    void quiet()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, front);
        QFETCH(int, exitCode);
        QFETCH(QString, standardError);
        QStringList arguments{"--encoder", "imagemagick", "--fps", "3", "--size", "64",
                              "--duration", "1"};
        arguments << options;
        if (!arguments.removeOne(QStringLiteral("--no-quiet")))
            arguments << "-q";
        // A front taking more than half of what a run may decode leaves no room for its
        // simulated back face.
        sandbox->writeFile(QStringLiteral("big.gif"), testutils::gifClaiming(12000, 12000));
        const CliResult result = runCli(arguments << front << "out.gif");
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(QRegularExpression(standardError).match(result.standardError).hasMatch(),
                 qPrintable(result.standardError));
        QCOMPARE(QFileInfo(file("out.gif")).size() > 0, exitCode == 0);
    }

    // "-" as OUTPUT writes the file to standard output, the same bytes the run writes to a
    // named file, with nothing else on that stream; the saved-file line goes to standard error.
    // A picture rewritten in place while a run reads it: the run writes the animation of the
    // picture as it was (or as it became), or fails with the reason; it never crashes.
    void changingPicture_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("change");
        QTest::newRow("JPEG cut in half") << QByteArray("JPEG") << int(testutils::FileRewriter::CutInHalf);
        QTest::newRow("PNG rewritten like cp") << QByteArray("PNG") << int(testutils::FileRewriter::RewrittenLikeCp);
        QTest::newRow("BMP replaced by another")
            << QByteArray("BMP") << int(testutils::FileRewriter::OtherPicture);
    }
    void changingPicture()
    {
        QFETCH(QByteArray, format);
        QFETCH(int, change);
        QByteArray bytes[2];
        for (int k = 0; k < 2; ++k) {
            QBuffer buffer(&bytes[k]);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(testutils::noiseImage(900, 900, quint32(k + 1)).save(&buffer, format.constData(), 90));
        }
        const QStringList options{"--fps", "2", "--size", "64", "--duration", "1"};
        QByteArray expected[2];
        for (int k = 0; k < 2; ++k) {
            sandbox->writeFile(QStringLiteral("still.pic"), bytes[k]);
            QCOMPARE(runCli(QStringList(options) << "still.pic" << "still.gif").exitCode, 0);
            expected[k] = fileBytes(file(QStringLiteral("still.gif")));
        }
        const QString path = sandbox->writeFile(QStringLiteral("changing.pic"), bytes[0]);
        testutils::FileRewriter rewriter(path, bytes[0], testutils::FileRewriter::Change(change), bytes[1]);
        QVERIFY(rewriter.isRunning());
        for (int run = 0; run < 6; ++run) {
            QFile::remove(file(QStringLiteral("out.gif")));
            const CliResult result = runCli(QStringList(options) << "changing.pic" << "out.gif");
            QVERIFY(result.finished);
            QCOMPARE(result.exitStatus, QProcess::NormalExit);
            if (result.exitCode == 0) {
                const QByteArray written = fileBytes(file(QStringLiteral("out.gif")));
                QVERIFY2(written == expected[0] || written == expected[1], "a picture read in part");
            } else {
                QCOMPARE(result.exitCode, 1);
                QVERIFY2(result.standardError.contains(QStringLiteral("rotoloop-cli: Failed to load front image. ")),
                         qPrintable(result.standardError));
                QVERIFY(!QFileInfo::exists(file(QStringLiteral("out.gif"))));
            }
        }
    }

    // A standard error whose reader has gone before the program starts fails every write there,
    // usage errors and failures included; the exit status is still the run's.
    void exitStatusWithStandardErrorGone_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("written") << QStringList{"front.png", "out.gif"} << 0;
        QTest::newRow("failed") << QStringList{"missing.png", "out.gif"} << 1;
        QTest::newRow("usage error") << QStringList{"--fps", "0", "front.png", "out.gif"} << 2;
    }
    void exitStatusWithStandardErrorGone()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        const int writeEnd = ends[1];
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        process.start(kCli, QStringList{"--fps", "4", "--size", "64", "--duration", "1"} + arguments);
        QVERIFY(process.waitForFinished(60000));
        ::close(writeEnd);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);
        QCOMPARE(QFileInfo::exists(file(QStringLiteral("out.gif"))), status == 0);
    }

    // A temporary folder that cannot hold the run's files is named as it is, with the system's
    // reason: missing, closed to this user, or full.
    void temporaryFolderReasons_data()
    {
        QTest::addColumn<QString>("folder"); // "missing", "locked" or "full"
        QTest::addColumn<bool>("frontFromInput");
        QTest::addColumn<QString>("message"); // %1: the folder, %2: the user's private folder name
        const QString stdinIn = QStringLiteral(
            "Could not store the front picture from standard input in %1/%2/rotoloop_stdin-XXXXXX: %3.");
        const QString stdoutIn = QStringLiteral(
            "Could not make a temporary file for standard output in %1/%2/rotoloop_stdout-XXXXXX.gif: %3.");
        const QString missing = QString::fromLocal8Bit(std::strerror(ENOENT));
        const QString denied = QString::fromLocal8Bit(std::strerror(EACCES));
        QTest::newRow("missing, picture from input") << "missing" << true << stdinIn.arg("%1", "%2", missing);
        QTest::newRow("missing, file to output") << "missing" << false << stdoutIn.arg("%1", "%2", missing);
        QTest::newRow("locked, picture from input") << "locked" << true << stdinIn.arg("%1", "%2", denied);
        QTest::newRow("locked, file to output") << "locked" << false << stdoutIn.arg("%1", "%2", denied);
        const QString full = QString::fromLocal8Bit(std::strerror(ENOSPC));
        QTest::newRow("full, picture from input")
            << "full" << true
            << QStringLiteral("Could not store the front picture from standard input in %1/%2: %3.")
                   .arg("%1", "%2", full);
    }
    void temporaryFolderReasons()
    {
        QFETCH(QString, folder);
        QFETCH(bool, frontFromInput);
        QFETCH(QString, message);
        if (::geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs setpriv to run as a user who is not root");
        const int uid = 65534;
        QVERIFY(QFile::setPermissions(sandbox->path(), QFileDevice::Permissions(0x7777)));
        const QString temp = file(folder + QStringLiteral("/tmp"));
        struct Unmount
        {
            QByteArray path;
            ~Unmount()
            {
                if (!path.isEmpty())
                    ::umount(path.constData());
            }
        } unmount;
        if (folder == QLatin1String("locked")) {
            QVERIFY(QDir().mkpath(temp));
            QVERIFY(QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                    | QFileDevice::ReadOther | QFileDevice::ExeOther));
        } else if (folder == QLatin1String("full")) {
            // A small file system of its own, filled up: only root may mount one.
            QVERIFY(QDir().mkpath(temp));
            if (::geteuid() != 0
                || ::mount("tmpfs", QFile::encodeName(temp).constData(), "tmpfs", 0, "size=256k,mode=1777") != 0)
                QSKIP("needs to mount a small file system (root)");
            unmount.path = QFile::encodeName(temp);
            QFile filler(temp + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'x');
            while (filler.write(block) == block.size()) {}
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), temp);
        QStringList command = cliCommand(uid);
        command << "--fps" << "4" << "--size" << "64" << "--duration" << "1";
        QByteArray input;
        if (frontFromInput) {
            // Noise, so the picture does not fit in what the full folder has left.
            QBuffer buffer(&input);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(testutils::noiseImage(300, 300, 5).save(&buffer, "PNG"));
            command << "-" << "out.gif";
        } else {
            command << "front.png" << "-";
        }
        const CliResult result = runCommand(command, environment, input);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        const QString user = QStringLiteral("rotoloop-%1").arg(::geteuid() == 0 ? uid : ::geteuid());
        QCOMPARE(result.standardError,
                 QStringLiteral("rotoloop-cli: %1\n")
                     .arg(message.contains(QLatin1String("%1")) ? message.arg(temp, user) : message));
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("out.gif"))));
    }

    // Under a limit on the address space (`ulimit -v`) a run of large frames either writes the
    // very bytes it writes without one or ends with "Not enough memory ..." and the run's figures:
    // never a crash, never a different file.
    void addressSpaceLimit_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("megabytes");
        for (const int megabytes : {380, 420, 480, 1000})
            QTest::addRow("GIF, %d MB", megabytes) << QStringLiteral("gif") << megabytes;
        for (const int megabytes : {450, 600, 1000})
            QTest::addRow("WebP, %d MB", megabytes) << QStringLiteral("webp") << megabytes;
    }
    void addressSpaceLimit()
    {
        QFETCH(QString, format);
        QFETCH(int, megabytes);
        SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("needs prlimit");
        const QStringList options{"--size", "2048", "--fps", "4", "--duration", "1", "front.png"};
        const QString limited = QStringLiteral("limited.") + format;
        // The file without a limit, made once per format.
        static QMap<QString, QByteArray> references;
        if (!references.contains(format)) {
            const QString reference = QStringLiteral("reference.") + format;
            QCOMPARE(runCli(QStringList(options) << reference).exitCode, 0);
            references[format] = fileBytes(file(reference));
        }
        const CliResult result = runCommand(
            QStringList{prlimit, QStringLiteral("--as=%1").arg(qint64(megabytes) << 20), kCli} + options
                << limited,
            QProcessEnvironment::systemEnvironment());
        QVERIFY(result.finished);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        if (result.exitCode == 0) {
            QVERIFY(fileBytes(file(limited)) == references.value(format));
        } else {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.standardError.contains(QRegularExpression(
                         QStringLiteral("[Nn]ot enough memory.*2048 x 2048"))),
                     qPrintable(result.standardError));
            QVERIFY(!QFileInfo::exists(file(limited)));
        }
    }

    // A picture of many colours needs far less than a modest limit allows: its GIF is written,
    // the same bytes as without the limit, not refused for a store sized far beyond its colours.
    void manyColoursUnderALimit()
    {
        SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        if (prlimit.isEmpty())
            QSKIP("needs prlimit");
        QImage noise(300, 300, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, 0xff000000u | (random.generate() & 0xffffffu));
        QVERIFY(!sandbox->saveImage(QStringLiteral("noise.png"), noise).isEmpty());
        const QStringList options{"--size", "256", "--fps", "4", "--duration", "1", "noise.png"};
        QCOMPARE(runCli(QStringList(options) << "reference.gif").exitCode, 0);
        const CliResult result = runCommand(
            QStringList{prlimit, QStringLiteral("--as=%1").arg(qint64(300) << 20), kCli} + options
                << "limited.gif",
            QProcessEnvironment::systemEnvironment());
        QVERIFY2(result.exitCode == 0, qPrintable(result.standardError));
        QVERIFY(fileBytes(file("limited.gif")) == fileBytes(file("reference.gif")));
    }

    // Other limits a shell can set: the run writes the bytes it writes without them, or ends
    // with the reason and leaves the old file as it was; never a crash, never other bytes.
    // `wrapper` is prlimit's or taskset's arguments; `message` a pattern for standard error,
    // empty when the file must be the one written without the limit.
    void processLimits_data()
    {
        QTest::addColumn<QStringList>("wrapper");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("message");
        const QString tooLarge = QStringLiteral("^rotoloop-cli: Could not write .*File too large\\.?\n$");
        QTest::newRow("64 kB stack, GIF") << QStringList{"prlimit", "--stack=65536"} << "out.gif" << "";
        QTest::newRow("64 kB stack, WebP") << QStringList{"prlimit", "--stack=65536"} << "out.webp" << "";
        QTest::newRow("2 kB files, GIF") << QStringList{"prlimit", "--fsize=2000"} << "out.gif" << tooLarge;
        QTest::newRow("2 kB files, APNG") << QStringList{"prlimit", "--fsize=2000"} << "out.png" << tooLarge;
        QTest::newRow("8 open files")
            << QStringList{"prlimit", "--nofile=8"} << "out.gif"
            << "^rotoloop-cli: too few open files allowed \\(8\\); it needs \\d+ \\(ulimit -n\\)\n$";
        // The video codecs split their work by their thread count, never by the cores there are.
        QTest::newRow("one core, MP4") << QStringList{"taskset", "-c", "0"} << "out.mp4" << "";
        QTest::newRow("one core, WebM") << QStringList{"taskset", "-c", "0"} << "out.webm" << "";
    }
    void processLimits()
    {
        QFETCH(QStringList, wrapper);
        QFETCH(QString, output);
        QFETCH(QString, message);
        const QString tool = QStandardPaths::findExecutable(wrapper.first());
        if (tool.isEmpty())
            QSKIP("needs prlimit and taskset");
        wrapper.first() = tool;
        // The sandbox and its temporary folder open to the user the runs are, as /tmp is.
        QVERIFY(QFile::setPermissions(sandbox->path(), QFileDevice::Permissions(0x7777)));
        QVERIFY(::chmod(QFile::encodeName(file("tmp")).constData(), 01777) == 0);
        const QStringList options{"--size", "512", "--fps", "4", "--duration", "1",
                                  "--background", "black", "front.png"};
        const CliResult reference = runCommand(cliCommand(65534) + options << "reference-" + output,
                                               QProcessEnvironment::systemEnvironment());
        QVERIFY2(reference.exitCode == 0, qPrintable(reference.standardError));
        const QByteArray old("an older file");
        sandbox->writeFile(output, old);
        QVERIFY(QFile::setPermissions(file(output), QFileDevice::Permissions(0x6666)));
        const CliResult result = runCommand(wrapper + cliCommand(65534) + options << output,
                                            QProcessEnvironment::systemEnvironment());
        QVERIFY(result.finished);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        if (message.isEmpty()) {
            QVERIFY2(result.exitCode == 0, qPrintable(result.standardError));
            QVERIFY(fileBytes(file(output)) == fileBytes(file("reference-" + output)));
        } else {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(QRegularExpression(message).match(result.standardError).hasMatch(),
                     qPrintable(result.standardError));
            QCOMPARE(fileBytes(file(output)), old);
        }
        QCOMPARE(testutils::entries(sandbox->path()),
                 QStringList({"back.png", "front.png", output, "reference-" + output, "tmp"}));
        const QString temporaries = QDir(file("tmp")).filePath(QStringLiteral("rotoloop-65534"));
        QCOMPARE(testutils::entries(temporaries), QStringList());
    }

    void outputToPipe_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("magic");
        QTest::newRow("ImageMagick GIF") << QStringList{"--encoder", "imagemagick"}
                                         << QByteArray("GIF89a");
        QTest::newRow("built-in GIF") << QStringList{} << QByteArray("GIF89a");
        QTest::newRow("WebP") << QStringList{"--format", "webp"} << QByteArray("RIFF");
    }
    void outputToPipe()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, magic);
        options << "--fps" << "4" << "--size" << "64" << "--duration" << "1" << "front.png";
        const CliResult piped = runCli(QStringList(options) << "-");
        QVERIFY(piped.finished);
        QCOMPARE(piped.exitCode, 0);
        QVERIFY(piped.standardOutput.startsWith(magic));
        QCOMPARE(frameCount(piped.standardOutput), 4);
        QCOMPARE(piped.standardError, savedText(QStringLiteral("to standard output"), 4, 64,
                                                piped.standardOutput.size()));
        const QString named = magic == "RIFF" ? QStringLiteral("out.webp")
                                              : QStringLiteral("out.gif");
        const CliResult toFile = runCli(QStringList(options) << named);
        QCOMPARE(toFile.exitCode, 0);
        QVERIFY(fileBytes(file(named)) == piped.standardOutput);
    }

    // A run that fails writes nothing to standard output, not even what ImageMagick wrote before
    // it failed, and leaves no temporary file.
    void failedRunWritesNothingToPipe_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("magick");
        QTest::addColumn<QString>("message");
        QTest::newRow("front missing") << QStringList{"nowhere.png"} << QByteArray()
                                       << "rotoloop-cli: Front image does not exist.\n";
        QTest::newRow("ImageMagick fails halfway")
            << QStringList{"--encoder", "imagemagick", "front.png"}
            << QByteArray("writeGif 'GIF89a half'\necho 'convert: no room' >&2\nexit 3\n")
            << "rotoloop-cli: ImageMagick failed (exit 3): convert: no room\n";
    }
    void failedRunWritesNothingToPipe()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, magick);
        QFETCH(QString, message);
        const CliResult result = runCli(
            QStringList{"--fps", "2", "--size", "64", "--duration", "1"} << options << "-",
            magick.isEmpty() ? QProcessEnvironment::systemEnvironment() : withFakeMagick(magick));
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.standardError, message);
        QCOMPARE(result.standardOutput, QByteArray());
    }

    // A reader that goes away before the whole file is written is an error with a message, not a
    // death by SIGPIPE, and the run's temporary file is still removed. The file is larger than a
    // pipe holds, so the write meets the closed pipe whenever the reader ends.
    void closedPipe()
    {
        const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
        const QString env = QStandardPaths::findExecutable(QStringLiteral("env"));
        if (bash.isEmpty() || env.isEmpty())
            QSKIP("needs bash and env");
        const QProcessEnvironment environment = withFakeMagick(
            // The run's GIF with a comment of 4000 sub-blocks of 255 bytes (each, length byte
            // included, 256 bytes of FF) before its trailer: a megabyte, and whole.
            "big() { runGif | head -c -1; printf '\\041\\376'; "
            "head -c 1024000 /dev/zero | tr '\\0' '\\377'; printf '\\000;'; }\n"
            "if [ \"$out\" = gif:- ]; then big; else big > \"${out#gif:}\"; fi\n");
        // The program starts with SIGPIPE's default action, whatever this test process does
        // with it, so only the program's own handling keeps it alive.
        const QString command =
            QStringLiteral("'%1' --default-signal=PIPE %2 | true; exit ${PIPESTATUS[0]}")
                .arg(env,
                     quotedCommand({"--encoder", "imagemagick", "--fps", "2", "--size", "64",
                                    "--duration", "1", "front.png", "-"}));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(sandbox->path());
        process.start(bash, {"-c", command});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
                 QStringLiteral("rotoloop-cli: Could not write to standard output: the reading "
                                "end was closed (broken pipe).\n"));
    }

    // "-" as FRONT reads the picture from standard input: the same file as from the picture's
    // name, for both encoders; input that is no picture fails as such a file does.
    void frontFromPipe_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("ImageMagick") << QStringList{"--encoder", "imagemagick"};
        QTest::newRow("built-in GIF") << QStringList{};
    }
    void frontFromPipe()
    {
        QFETCH(QStringList, options);
        options << "-m" << "yaw" << "--backside" << "normal" << "--fps" << "3" << "--size" << "64"
                << "--duration" << "1";
        const CliResult named = runCli(QStringList(options) << "front.png" << "named.gif");
        QCOMPARE(named.exitCode, 0);
        const CliResult piped = runCli(QStringList(options) << "-" << "piped.gif",
                                       QProcessEnvironment::systemEnvironment(),
                                       fileBytes(file("front.png")));
        QCOMPARE(piped.exitCode, 0);
        QVERIFY(fileBytes(file("piped.gif")) == fileBytes(file("named.gif")));

        const QList<std::pair<QByteArray, QString>> refusals{
            {QByteArray(), QStringLiteral("The file is empty.")},
            {QByteArray("not a picture\n"), QStringLiteral("It is not a picture (text).")}};
        for (const auto& [input, reason] : refusals) {
            const CliResult refused = runCli(QStringList(options) << "-" << "refused.gif",
                                             QProcessEnvironment::systemEnvironment(), input);
            QCOMPARE(refused.exitCode, 1);
            QCOMPARE(refused.standardError,
                     QStringLiteral("rotoloop-cli: Failed to load front image. %1\n").arg(reason));
            QVERIFY(!QFileInfo::exists(file("refused.gif")));
        }
    }

    // Standard input is read only up to the most a picture may take: endless input is refused
    // once past it, and what was read is removed, so it cannot fill the disk.
    void endlessInputRefused()
    {
        const QString command =
            quotedCommand({"--fps", "2", "--size", "64", "--duration", "1", "-", "out.gif"})
            + QStringLiteral(" < /dev/zero");
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.start(QStringLiteral("/bin/sh"), {"-c", command});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
                 QStringLiteral("rotoloop-cli: The front picture on standard input is larger "
                                "than %1 MB, the most a picture may take.\n")
                     .arg(kMaxPictureMegabytes));
        QVERIFY(!QFileInfo::exists(file("out.gif")));
    }

    // A signal at any stage of a run with the built-in encoders (reading a large picture of each
    // format, the frames of each output format) ends it as a signal ends a program, the old file
    // kept and nothing of the run left behind.
    void signalCancelsEveryStage_data()
    {
        QTest::addColumn<QString>("picture"); // a format to write a 3000 x 2400 picture in, or ""
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("stage");   // the progress line to signal at: stage, frames done
        QTest::addColumn<int>("signal");
        for (const char* format : {"jpeg", "png", "webp", "tiff"})
            QTest::newRow(qPrintable(QStringLiteral("reading a %1").arg(QLatin1String(format))))
                << QString::fromLatin1(format) << QStringLiteral("out.gif")
                << QStringLiteral("preparing 0") << int(SIGINT);
        for (const char* output : {"out.gif", "out.webp", "out.png", "out.mp4", "out.webm"})
            QTest::newRow(qPrintable(QStringLiteral("frames of %1").arg(QLatin1String(output))))
                << QString() << QString::fromLatin1(output) << QStringLiteral("writing 3")
                << int(SIGTERM);
    }
    void signalCancelsEveryStage()
    {
        QFETCH(QString, picture);
        QFETCH(QString, output);
        QFETCH(QString, stage);
        QFETCH(int, signal);
        QString front = QStringLiteral("front.png");
        if (!picture.isEmpty()) {
            front = QStringLiteral("large.") + picture;
            QImageWriter writer(file(front), picture.toLatin1());
            QVERIFY2(writer.write(testutils::noiseImage(3000, 2400, 5)), qPrintable(writer.errorString()));
        }
        const QByteArray old("old file");
        sandbox->writeFile(output, old);
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.setReadChannel(QProcess::StandardError);
        // White, which every format can be.
        process.start(kCli, {"--progress", "lines", "-m", "yaw", "--backside", "normal", "--size",
                             "512", "--fps", "10", "--duration", "3", "--background", "white",
                             front, output});
        QVERIFY(process.waitForStarted());
        QByteArray lines;
        bool reached = false;
        while (!reached && process.waitForReadyRead(30000)) {
            lines += process.readAllStandardError();
            for (const QByteArray& line : lines.split('\n'))
                reached = reached || line.startsWith(stage.toLatin1() + ' ')
                          || (stage.startsWith(QLatin1String("writing")) && line.startsWith("writing ")
                              && line.split(' ').value(1).toInt() >= stage.split(' ').value(1).toInt());
        }
        QVERIFY2(reached, lines.constData());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(::kill(pid_t(process.processId()), signal) == 0);
        QVERIFY(process.waitForFinished(20000));
        qInfo("ended %lld ms after the signal", clock.elapsed());
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), signal);
        QVERIFY(QString::fromLocal8Bit(process.readAllStandardError())
                    .endsWith(QLatin1String("rotoloop-cli: Cancelled.\n")));
        QCOMPARE(fileBytes(file(output)), old);
        QCOMPARE(QDir(sandbox->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                     .filter(QRegularExpression(QStringLiteral("^\\."))),
                 QStringList());
    }

    // A signal while the picture is still being read ends the program as a signal during the
    // run does, and removes what was read.
    void signalWhileReadingInput()
    {
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.start(kCli, {"--fps", "2", "--size", "64", "--duration", "1", "-", "out.gif"});
        QVERIFY(process.waitForStarted());
        process.write(fileBytes(file("front.png")).left(20)); // and the pipe stays open
        // The copy is a file without a name in the private folder, open in the program.
        QTRY_VERIFY_WITH_TIMEOUT(!unnamedPrivateFiles(pid_t(process.processId())).isEmpty(), 30000);
        QCOMPARE(privateTemporaries(), QStringList());
        QVERIFY(::kill(pid_t(process.processId()), SIGTERM) == 0);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), int(SIGTERM));
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
                 QStringLiteral("rotoloop-cli: Cancelled.\n"));
        QVERIFY(!QFileInfo::exists(file("out.gif")));
    }

    // A terminal is no picture to read nor a place for a file's bytes: "-" on a terminal is a
    // usage error, before anything is drawn.
    void streamsOnATerminal_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        QTest::newRow("front") << QStringList{"-", "out.gif"}
                               << "rotoloop-cli: standard input is a terminal; pipe the front "
                                  "picture in, or name its file (see rotoloop-cli --help)";
        QTest::newRow("output") << QStringList{"front.png", "-"}
                                << "rotoloop-cli: standard output is a terminal; send it into a "
                                   "pipe or a file, or name the output file (see rotoloop-cli "
                                   "--help)";
    }
    void streamsOnATerminal()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give the program a terminal");
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.start(script, {"-qec", quotedCommand(files), "/dev/null"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()),
                 message + QStringLiteral("\r\n"));
        QVERIFY(!QFileInfo::exists(file("out.gif")));
    }

    // A standard stream the shell closed is refused at the start, before anything else is opened
    // in its place (the program's own descriptors would otherwise become its stdin or stdout): a
    // message where standard error is there to take it, exit 1, no file.
    void closedStreams_data()
    {
        QTest::addColumn<QString>("redirection");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        const QString hint = QStringLiteral("; start rotoloop-cli with all three standard streams open\n");
        QTest::newRow("standard input, front from it")
            << "<&-" << QStringList{"-", "out.gif"} << "rotoloop-cli: standard input is closed" + hint;
        QTest::newRow("standard input, front from a file")
            << "<&-" << QStringList{"front.png", "out.gif"}
            << "rotoloop-cli: standard input is closed" + hint;
        QTest::newRow("standard output, written to it")
            << ">&- </dev/null" << QStringList{"front.png", "-"}
            << "rotoloop-cli: standard output is closed" + hint;
        QTest::newRow("standard input and output")
            << "<&- >&-" << QStringList{"-", "-"}
            << "rotoloop-cli: standard input and standard output are closed" + hint;
        QTest::newRow("standard error") << "2>&- </dev/null" << QStringList{"front.png", "out.gif"}
                                        << QString();
    }
    void closedStreams()
    {
        QFETCH(QString, redirection);
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        process.start(QStringLiteral("/bin/sh"),
                      {"-c", QStringLiteral("exec %1 %2").arg(quotedCommand(files), redirection)});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), message);
        QVERIFY(!QFileInfo::exists(file("out.gif")));
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }

    // Standard error's reader gone by the time the run ends: the lines are lost, but the file is
    // written and the exit status stays 0 (no SIGPIPE).
    void standardErrorReaderGone()
    {
        const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
        if (bash.isEmpty())
            QSKIP("needs bash for PIPESTATUS");
        QProcess process;
        process.setWorkingDirectory(sandbox->path());
        // `true` ends at once, so every line the run writes to standard error meets a closed pipe.
        process.start(bash, {"-c", QStringLiteral("%1 2>&1 >/dev/null | true; exit ${PIPESTATUS[0]}")
                                       .arg(quotedCommand({"-m", "yaw", "--backside", "normal",
                                                           "front.png", "out.gif"}))});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(frameCount(fileBytes(file("out.gif"))) > 0);
    }

    // -n / --no-clobber refuses an output that is there (a dangling link included) before any
    // work, leaving it as it was; a new name is written as without it.
    void noClobber_data()
    {
        QTest::addColumn<QString>("existing"); // "file", "link to nothing", or "" for none
        QTest::addColumn<QString>("option");
        QTest::newRow("file, -n") << "file" << "-n";
        QTest::newRow("file, --no-clobber") << "file" << "--no-clobber";
        QTest::newRow("dangling link") << "link to nothing" << "-n";
        QTest::newRow("no file") << "" << "-n";
    }
    void noClobber()
    {
        QFETCH(QString, existing);
        QFETCH(QString, option);
        const QString output = file(QStringLiteral("out.gif"));
        const QByteArray old("an older file\n");
        if (existing == QLatin1String("file"))
            QVERIFY(!sandbox->writeFile(QStringLiteral("out.gif"), old).isEmpty());
        else if (!existing.isEmpty())
            QVERIFY(QFile::link(file(QStringLiteral("nowhere.gif")), output));

        const CliResult result = runCli({option, "--size", "64", "--fps", "4", "front.png", output});
        QVERIFY(result.finished);
        if (existing.isEmpty()) {
            QCOMPARE(result.exitCode, 0);
            QVERIFY(QImageReader(output).imageCount() > 1);
            return;
        }
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.standardError.contains(QStringLiteral("out.gif is there already; not replaced")),
                 qPrintable(result.standardError));
        if (existing == QLatin1String("file"))
            QCOMPARE(fileBytes(output), old);
        else
            QVERIFY(!QFileInfo::exists(file(QStringLiteral("nowhere.gif"))));
        const CliResult toStdout = runCli({"-n", "front.png", "-"});
        QCOMPARE(toStdout.exitCode, 2);
    }

    // --progress=lines: every line on standard error but the last word is "STAGE DONE TOTAL",
    // the counts never go back within a stage and end at the frame count; -q keeps them.
    void progressLines_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("stages"); // in the order they must come
        QTest::newRow("built-in GIF") << QStringList{"--progress=lines"}
                                      << QStringList{"preparing", "writing"};
        QTest::newRow("WebP, quiet") << QStringList{"--progress", "lines", "-q", "--format", "webp"}
                                     << QStringList{"preparing", "writing"};
        QTest::newRow("ImageMagick") << QStringList{"--progress=lines", "--encoder", "imagemagick"}
                                     << QStringList{"preparing", "drawing", "assembling"};
    }
    void progressLines()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, stages);
        const bool webp = options.contains(QStringLiteral("webp"));
        const QString output = file(webp ? QStringLiteral("out.webp") : QStringLiteral("out.gif"));
        const CliResult result =
            runCli(options + QStringList{"--size", "64", "--fps", "12", "front.png", output});
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        const int frames = 36;
        QStringList lines = result.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const bool quiet = options.contains(QStringLiteral("-q"));
        if (!quiet) {
            QVERIFY(!lines.isEmpty() && lines.takeLast().startsWith(QStringLiteral("rotoloop-cli: Saved")));
        }
        QVERIFY(!lines.isEmpty());
        const QRegularExpression shape(QStringLiteral("^(preparing|drawing|assembling|writing) (\\d+) (\\d+)$"));
        QStringList seen;
        int lastDone = -1;
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = shape.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const QString stage = match.captured(1);
            const int done = match.captured(2).toInt();
            const int total = match.captured(3).toInt();
            QVERIFY2(done <= total, qPrintable(line));
            if (seen.isEmpty() || seen.last() != stage) {
                seen << stage;
                lastDone = -1;
            }
            QVERIFY2(done >= lastDone, qPrintable(line));
            lastDone = done;
            if (stage != QLatin1String("preparing"))
                QCOMPARE(total, frames);
        }
        QCOMPARE(seen, stages);
        QCOMPARE(lines.last(), QStringLiteral("%1 %2 %2").arg(stages.last()).arg(frames));
    }
};

ROTOLOOP_TEST_MAIN(TestCli)
#include "tst_cli.moc"
