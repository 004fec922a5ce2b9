#include "render/backside.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "output/errortext.h"
#include "render/imageprep.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char kSimulatedBackName[] = "rotoloop_back_sim.png";

// Washes one premultiplied channel out toward the grey level and darkens it.
inline int backsideChannel(int c, int grey)
{
    const int washed = int(0.85 * (c - grey) + grey);
    const int darkened = int(washed * 0.9);
    return darkened >= 255 ? 255 : darkened;
}

// The folder of this user's own inside the shared temporary location: "rotoloop-<uid>", made
// with mode 0700. Anyone can create names in a shared temporary folder, so a name found there
// is used only when it is a real directory (not a symbolic link) owned by this user; a mode
// looser than 0700 on a folder of ours is tightened. The checks and the mode change go
// through one descriptor opened without following links, so they apply to the same folder.
bool ensurePrivateFolder(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

// A symbolic link, or anything else that is not a plain file, where the picture goes is taken
// away first: QSaveFile would otherwise write through a link to its target.
bool clearTarget(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode))
        return true;
    if (S_ISDIR(st.st_mode))
        return false;
    return ::unlink(native.constData()) == 0;
}

bool saveSimulatedBack(const QImage& picture, const QString& folder, const QString& path)
{
    // Qt gives an empty temporary location when TMPDIR names no folder; a relative path would
    // then put the picture in the working folder.
    if (QDir::isRelativePath(folder) || !ensurePrivateFolder(folder) || !clearTarget(path))
        return false;
    // Written to a new file in the same folder and renamed over the old one, so a reader never
    // sees half a picture and the previous simulation is replaced, not added to.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!picture.save(&file, "PNG", -1)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}


} // namespace

/*
 * Back face colour, per pixel, on the premultiplied channels r, g, b (0..255):
 * the grey level is the Rec. 601 luma 0.299 r + 0.587 g + 0.114 b, computed in double and
 * truncated to an integer G. Each channel keeps 85 % of its distance from G
 * (0.85 (c - G) + G, truncated), is then darkened to 90 % (truncated again) and capped at 255.
 * Alpha is kept. No channel grows beyond 0.9 times the larger of itself and G, and G never
 * exceeds the largest channel, so a valid premultiplied pixel stays valid.
 */
QRgb simulateBacksidePixel(QRgb premultiplied)
{
    const int r = qRed(premultiplied);
    const int g = qGreen(premultiplied);
    const int b = qBlue(premultiplied);
    const double grey = 0.299 * r + 0.587 * g + 0.114 * b;
    const int G = int(grey);
    return qRgba(backsideChannel(r, G), backsideChannel(g, G), backsideChannel(b, G),
                 qAlpha(premultiplied));
}

QImage simulateBackside(const QImage& front, bool* ok, QString* message)
{
    if (ok)
        *ok = false;
    if (front.isNull()) {
        if (message)
            *message = QStringLiteral("Front image is empty.");
        return QImage();
    }

    QImage back = front.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!back.isNull())
        back = back.mirrored(true, false);
    if (back.isNull()) {
        if (message)
            *message = QStringLiteral("Not enough memory to simulate the back face.");
        return QImage();
    }
    for (int y = 0; y < back.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(back.scanLine(y));
        for (int x = 0; x < back.width(); ++x)
            row[x] = simulateBacksidePixel(row[x]);
    }

    if (ok)
        *ok = true;
    return back;
}

QString simulatedBacksidePath()
{
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString folder = QDir(temp).filePath(QStringLiteral("rotoloop-%1").arg(::geteuid()));
    return QDir(folder).filePath(QLatin1String(kSimulatedBackName));
}

QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error)
{
    if (!simulate) {
        if (backPath.trimmed().isEmpty())
            return QString();
        if (QFileInfo::exists(backPath))
            return backPath;
        setError(error, QStringLiteral("Back image does not exist: %1").arg(backPath));
        return QString();
    }

    if (frontPath.trimmed().isEmpty() || !QFileInfo::exists(frontPath)) {
        setError(error, QStringLiteral("Front image not set or missing; cannot simulate backside."));
        return QString();
    }

    bool ok = false;
    QString message;
    const QImage back = simulateBackside(loadPicture(frontPath), &ok, &message);
    if (!ok || back.isNull()) {
        setError(error, message.isEmpty() ? QStringLiteral("Failed to generate backside.") : message);
        return QString();
    }

    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!temp.isEmpty())
        QDir().mkpath(temp);
    const QString path = simulatedBacksidePath();
    if (!saveSimulatedBack(back, QFileInfo(path).path(), path)) {
        setError(error, QStringLiteral("Could not save simulated backside to: %1").arg(path));
        return QString();
    }
    return path;
}
