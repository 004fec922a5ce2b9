#pragma once

// Shared fixtures for the QtTest binaries that need no widgets: a sandbox folder, environment and
// working-directory guards, pictures painted in code and cut-short files, a fake ImageMagick's
// first lines, an image comparison that names the first differing pixel, and a test main that
// gives every binary a settings store of its own. Window tests include windowdrivers.h too.

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace testutils {

// The first lines of a fake ImageMagick script: `first` is the first frame file it was handed
// (the argument after the first "-delay N"), `out` the target it was told to write (its last
// argument, "gif:" and a path, or "gif:-" for standard output), and `writeGif TEXT` writes TEXT
// to that target. `writeRunGif` writes a small but whole GIF there that is the run's animation as
// the program checks it: one 1 x 1 image per frame file it was handed, on a screen of the first
// frame's size (read from its PNG header); `writeRunGif N` gives each image the LZW code size N
// instead of 2 (above 11, a GIF no decoder can read), and `writeRunGif N K DATA` gives image K
// the data sub-blocks DATA (printf escapes, the closing empty block included) instead of its
// one pixel.
inline QByteArray fakeMagickPrologue()
{
    return "first=$5\n"
           "frames=0\n"
           "for a; do out=$a; case $a in *.png) frames=$((frames + 1));; esac; done\n"
           "writeGif() { if [ \"$out\" = gif:- ]; then printf '%s\\n' \"$1\"; "
           "else printf '%s\\n' \"$1\" > \"${out#gif:}\"; fi; }\n"
           "byte() { printf \"\\\\$(printf %o $(($1 & 255)))\"; }\n"
           "runGif() {\n"
           "  lzw=$1; damaged=$2; data=$3\n"
           "  set -- $(/usr/bin/od -An -tu1 -j16 -N8 \"$first\")\n"
           "  w=$(($3 * 256 + $4)); h=$(($7 * 256 + $8))\n"
           "  printf GIF89a; byte $w; byte $((w >> 8)); byte $h; byte $((h >> 8))\n"
           "  printf '\\200\\000\\000\\377\\000\\000\\000\\000\\000'\n"
           "  i=0; while [ $i -lt $frames ]; do\n"
           "    printf '\\054\\000\\000\\000\\000\\001\\000\\001\\000\\000'; byte ${lzw:-2}\n"
           "    if [ \"$i\" = \"$damaged\" ]; then printf \"$data\"; else printf '\\002\\104\\001\\000'; fi\n"
           "    i=$((i + 1)); done\n"
           "  printf ';'\n"
           "}\n"
           "writeRunGif() { if [ \"$out\" = gif:- ]; then runGif \"$@\"; else runGif \"$@\" > \"${out#gif:}\"; fi; }\n";
}

// A user id that no other process on the machine has, for a child run under a limit that counts
// every process of its user (prlimit --nproc): made from this process's id, so test binaries run
// at the same time (a second checkout's suite, say) never share one. Needs root to switch to.
inline int userIdOfItsOwn()
{
    return 300000 + int(::getpid());
}

// Every entry of `dir`, sorted by name, hidden ones and folders included.
inline QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// Counts the frames alive at once: each image owns a heap buffer whose clean-up function runs
// when the last copy of the image is gone.
struct LiveFrames
{
    std::atomic<int> live{0};
    std::atomic<int> peak{0};
    std::atomic<int> made{0};

    QImage make(int size)
    {
        struct Buffer
        {
            LiveFrames* owner;
            std::vector<uchar> bytes;
        };
        auto* buffer = new Buffer{this, std::vector<uchar>(size_t(size) * size_t(size) * 4, 0)};
        const int now = ++live;
        ++made;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        QImage image(buffer->bytes.data(), size, size, size * 4, QImage::Format_ARGB32_Premultiplied,
                     [](void* info) {
                         auto* b = static_cast<Buffer*>(info);
                         --b->owner->live;
                         delete b;
                     },
                     buffer);
        image.fill(QColor(10, 20, 30, 255));
        return image;
    }
};

// A fresh temporary folder, removed with everything in it when the object goes.
class Sandbox
{
public:
    Sandbox() : m_dir(QDir::tempPath() + QStringLiteral("/rotoloop_test_XXXXXX")) {}
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

    // Writes `bytes` to `name` inside the sandbox and returns the full path.
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        const QString path = filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // Saves `image` as `name` (format from the suffix) and returns the full path.
    QString saveImage(const QString& name, const QImage& image) const
    {
        const QString path = filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        return image.save(path) ? path : QString();
    }

    // An executable shell script named `name` in a folder of its own ("bin"), so that folder can
    // be put on PATH. Returns the script's full path.
    QString writeScript(const QString& name, const QByteArray& body) const
    {
        const QString path = writeFile(QStringLiteral("bin/") + name, "#!/bin/sh\n" + body);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                        | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                        | QFileDevice::ExeGroup);
        return path;
    }
    QString binDir() const { return filePath(QStringLiteral("bin")); }

private:
    QTemporaryDir m_dir;
};

// Sets an environment variable for the lifetime of the object, then puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(m_name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Changes the current directory for the lifetime of the object.
class ScopedCurrentDir
{
public:
    explicit ScopedCurrentDir(const QString& path) : m_old(QDir::currentPath()) { QDir::setCurrent(path); }
    ~ScopedCurrentDir() { QDir::setCurrent(m_old); }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

private:
    QString m_old;
};

// A sandbox whose "tmp" folder is the process's temporary location while the object lives, with
// the private folder the program keeps there for this user.
struct TempLocation
{
    Sandbox sandbox;
    QString tmp = sandbox.filePath(QStringLiteral("tmp"));
    bool made = QDir().mkpath(tmp);
    ScopedEnv env{"TMPDIR", QFile::encodeName(tmp)};

    QString privateFolder() const
    {
        return QDir(tmp).filePath(QStringLiteral("rotoloop-%1").arg(::geteuid()));
    }
    // Files and folders in `dir`, hidden ones included.
    QStringList entries(const QString& dir) const
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QStringList privateEntries() const { return entries(privateFolder()); }
    QStringList tmpEntries() const { return entries(tmp); }
};

// A w x h picture in one colour.
inline QImage solidImage(int w, int h, const QColor& colour,
                         QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// A w x h opaque picture of random colours from `seed`: large files in every format, since
// nothing in it compresses.
inline QImage noiseImage(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    std::mt19937 random(seed);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = 0xFF000000u | (random() & 0xFFFFFFu);
    }
    return image;
}

// A w x h picture with four coloured quadrants (red, green / blue, yellow), so that turns and
// mirrors show.
inline QImage quadrantImage(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h / 2, Qt::red);
    p.fillRect(w / 2, 0, w - w / 2, h / 2, Qt::green);
    p.fillRect(0, h / 2, w / 2, h - h / 2, Qt::blue);
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::yellow);
    return image;
}

// Empty when both images have the same size and pixels (compared as ARGB32), else a text naming
// the first difference.
inline QString imageDifference(const QImage& actual, const QImage& expected)
{
    if (actual.isNull() != expected.isNull())
        return QStringLiteral("one image is null");
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(actual.width()).arg(actual.height()).arg(expected.width()).arg(expected.height());
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* re = reinterpret_cast<const QRgb*>(e.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (ra[x] != re[x])
                return QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                    .arg(x).arg(y)
                    .arg(ra[x], 8, 16, QLatin1Char('0'))
                    .arg(re[x], 8, 16, QLatin1Char('0'));
    }
    return QString();
}

} // namespace testutils

#define COMPARE_IMAGES(actual, expected)                                                         \
    do {                                                                                         \
        const QString difference_ = testutils::imageDifference((actual), (expected));            \
        if (!difference_.isEmpty())                                                              \
            QFAIL(qPrintable(difference_));                                                      \
    } while (false)

// A QtTest main that points the settings store at a private temporary folder before the
// application object exists, so no test sees another's or the user's settings.
// The application object of a test binary: a GUI one for pictures and files; tests of widgets
// include windowdrivers.h, which makes it a QApplication.
#ifndef ROTOLOOP_TEST_APPLICATION
#define ROTOLOOP_TEST_APPLICATION QGuiApplication
#endif

#define ROTOLOOP_TEST_MAIN(TestClass)                                                            \
    int main(int argc, char** argv)                                                              \
    {                                                                                            \
        QTemporaryDir configHome_(QDir::tempPath() + QStringLiteral("/rotoloop_config_XXXXXX")); \
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome_.path()));                       \
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))                                       \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                             \
        ROTOLOOP_TEST_APPLICATION app(argc, argv);                                               \
        TestClass test;                                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                               \
        return QTest::qExec(&test, argc, argv);                                                  \
    }


namespace testutils {


// A JPEG of `image` carrying an Exif orientation tag, as a camera held upright writes it: an APP1
// segment right after the start-of-image marker with one IFD entry (0x0112, SHORT, `orientation`).
inline QByteArray jpegWithOrientation(const QImage& image, quint16 orientation)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);

    QByteArray exif("Exif\0\0", 6);
    exif += QByteArray("MM\0\x2a\0\0\0\x08", 8);              // big-endian TIFF, IFD0 at 8
    exif += QByteArray("\0\x01", 2);                            // one entry
    exif += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);          // Orientation, SHORT, count 1
    exif += char(orientation >> 8);
    exif += char(orientation & 0xff);
    exif += QByteArray("\0\0", 2);                              // value padding
    exif += QByteArray("\0\0\0\0", 4);                          // no next IFD
    const int length = exif.size() + 2;
    QByteArray segment("\xff\xe1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += exif;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The run workspaces ("gif_combo_...", "gif_osc_...", "gif_globe_...") left in `dir`.
inline QStringList workspaces(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("gif_*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

// A picture in `format` ("PNG", "JPEG") cut off a third of the way in, after its header.
inline QByteArray truncatedPicture(const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    quadrantImage(64, 64).save(&buffer, format);
    return bytes.left(bytes.size() / 3);
}

// A well-formed GIF whose logical screen is width x height but whose only image is a single red
// pixel: a few dozen bytes that Qt decodes into a full width x height picture. With `cut`, the
// file ends inside the image data, before the trailer byte.
inline QByteArray gifClaiming(quint16 width, quint16 height, bool cut = false)
{
    QByteArray gif("GIF89a", 6);
    gif += char(width & 0xff);
    gif += char(width >> 8);
    gif += char(height & 0xff);
    gif += char(height >> 8);
    gif += QByteArray("\x80\x00\x00", 3);        // a global table of two colours
    gif += QByteArray("\xff\x00\x00\x00\x00\x00", 6);
    gif += QByteArray("\x2c\0\0\0\0\x01\0\x01\0\0", 10); // image at 0,0, 1 x 1
    gif += QByteArray("\x02\x02\x44\x01\x00", 5); // LZW: clear, index 0, end
    if (cut)
        return gif.left(gif.size() - 3);
    return gif + QByteArray("\x3b", 1);
}

// AddressSanitizer maps terabytes of shadow memory when a process starts, so a build made with it
// cannot start at all under a limit on the address space: the tests of such limits skip there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitsApply = false;
#else
constexpr bool kAddressSpaceLimitsApply = true;
#endif
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMITS()                                                        \
    do {                                                                                           \
        if (!testutils::kAddressSpaceLimitsApply)                                                  \
            QSKIP("AddressSanitizer cannot run under a limit on the address space");               \
    } while (false)

// Runs test function `function` of this test binary in a child process, behind `wrapper` (for
// instance prlimit with a memory limit), with `environment` added to ours. The child's test
// function is expected to QSKIP unless it finds its variable there. Returns the exit code (-1
// when it did not start or crashed) and fills `output` with what it wrote.
inline int runTestInChild(const QString& function, const QStringList& wrapper,
                          const QMap<QString, QString>& environment, QByteArray* output)
{
    QStringList command = wrapper;
    command << QCoreApplication::applicationFilePath() << function;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    child.setProcessEnvironment(env);
    child.start(command.takeFirst(), command);
    const bool finished = child.waitForFinished(300000);
    *output = child.readAllStandardOutput() + child.readAllStandardError();
    if (!finished || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}


// Keeps changing a file from another thread while a test reads it, as an editor or `cp` saving
// over it does: each round changes the file in place (the same inode), waits a moment, puts
// `original` back and waits again, so readers meet it cut, half written, replaced and whole.
class FileRewriter
{
public:
    enum Change {
        CutInHalf,      // truncated to half its length, then written whole again
        RewrittenLikeCp, // emptied, then written again in 16 kB pieces
        OtherPicture    // emptied and filled with `other`, then with the original again
    };

    FileRewriter(const QString& path, const QByteArray& original, Change change,
                 const QByteArray& other = QByteArray())
        : m_original(original), m_other(other), m_change(change)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~FileRewriter()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0) {
            put(m_original, 0);
            ::ftruncate(m_fd, m_original.size());
            ::close(m_fd);
        }
    }
    FileRewriter(const FileRewriter&) = delete;
    FileRewriter& operator=(const FileRewriter&) = delete;

    bool isRunning() const { return m_fd >= 0; }
    int rounds() const { return m_rounds; }

private:
    void put(const QByteArray& bytes, qint64 from, qint64 piece = 1 << 30)
    {
        for (qint64 at = from; at < bytes.size();) {
            const qint64 part = qMin(piece, bytes.size() - at);
            const ssize_t n = ::pwrite(m_fd, bytes.constData() + at, size_t(part), off_t(at));
            if (n <= 0)
                return;
            at += n;
        }
    }
    void pause(std::mt19937& random, int maxMicroseconds)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (maxMicroseconds + 1)));
    }
    void run()
    {
        std::mt19937 random(7);
        while (!m_stop) {
            switch (m_change) {
            case CutInHalf:
                ::ftruncate(m_fd, m_original.size() / 2);
                pause(random, 1000);
                put(m_original, m_original.size() / 2);
                break;
            case RewrittenLikeCp:
                ::ftruncate(m_fd, 0);
                put(m_original, 0, 16 * 1024);
                break;
            case OtherPicture:
                ::ftruncate(m_fd, 0);
                put(m_other, 0);
                pause(random, 2000);
                ::ftruncate(m_fd, 0);
                put(m_original, 0);
                break;
            }
            ++m_rounds;
            // Long enough, now and then, for a whole read of the file as it was.
            pause(random, 40000);
        }
    }

    QByteArray m_original;
    QByteArray m_other;
    Change m_change;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};

// Whether `actual` has the red, green, blue and alpha of `expected`, each within `tolerance`.
inline bool sameColour(QRgb actual, const QColor& expected, int tolerance = 2)
{
    return qAbs(qRed(actual) - expected.red()) <= tolerance
           && qAbs(qGreen(actual) - expected.green()) <= tolerance
           && qAbs(qBlue(actual) - expected.blue()) <= tolerance
           && qAbs(qAlpha(actual) - expected.alpha()) <= tolerance;
}

} // namespace testutils
