#include "base/privatetemp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "base/ownermark.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

QString temporaryLocation()
{
    // TMPDIR as given (or /tmp), also when it names no folder, so a message names the folder
    // that is missing; a relative path would put our files in the working folder.
    // (Qt's own temporary path is empty for a folder that is missing.)
    QString temp = qEnvironmentVariable("TMPDIR");
    if (temp.isEmpty())
        temp = QStringLiteral("/tmp");
    if (QDir::isRelativePath(temp))
        return QString();
    return QDir::cleanPath(temp);
}

QString folderName()
{
    return QStringLiteral("rotoloop-%1").arg(::geteuid());
}

QString fallbackPrefix()
{
    return folderName() + QLatin1Char('-');
}

// True when `folder` is a real directory owned by this user whose mode lets nobody else in; a
// looser mode is tightened. The checks and the mode change go through one descriptor opened
// without following links, so they apply to the same folder.
bool isOurPrivateFolder(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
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

// The predictable folder, made with mode 0700 when missing; empty when its name is taken.
QString predictableFolder(const QString& temp)
{
    const QString folder = QDir(temp).filePath(folderName());
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return isOurPrivateFolder(folder) ? folder : QString();
}

// A fresh folder of our own beside the predictable one; mkdtemp makes it exclusively, mode 0700.
QString fallbackFolder(const QString& temp)
{
    QByteArray pattern = QFile::encodeName(QDir(temp).filePath(fallbackPrefix() + QStringLiteral("XXXXXX")));
    if (!::mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

// Whether `folder` is one of ours: the predictable folder or a fallback folder in the temporary
// location, a real directory owned by this user.
enum class FolderKind { None, Predictable, Fallback };

FolderKind kindOfFolder(const QString& folder)
{
    const QString temp = temporaryLocation();
    if (temp.isEmpty())
        return FolderKind::None;
    const QFileInfo info(folder);
    if (QDir::cleanPath(info.absolutePath()) != temp)
        return FolderKind::None;
    const QString name = info.fileName();
    FolderKind kind = FolderKind::None;
    if (name == folderName())
        kind = FolderKind::Predictable;
    else if (name.startsWith(fallbackPrefix()) && name.size() == fallbackPrefix().size() + 6)
        kind = FolderKind::Fallback;
    if (kind == FolderKind::None)
        return kind;
    struct stat st;
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != ::geteuid())
        return FolderKind::None;
    return kind;
}

} // namespace

QString privateTempFolder()
{
    const QString temp = temporaryLocation();
    if (temp.isEmpty()) {
        errno = ENOENT;
        return QString();
    }
    const QString folder = predictableFolder(temp);
    return folder.isEmpty() ? fallbackFolder(temp) : folder;
}

QString writePrivateTempFile(const QString& nameTemplate, const std::function<bool(QIODevice*)>& write,
                             QString* attemptedPath, QString* systemReason)
{
    const auto failed = [systemReason](int code) {
        if (systemReason)
            *systemReason = QString::fromLocal8Bit(std::strerror(code));
        return QString();
    };
    const int marker = nameTemplate.lastIndexOf(QStringLiteral("XXXXXX"));
    const int suffixLength = marker < 0 ? -1 : int(nameTemplate.size()) - marker - 6;

    const QString folder = privateTempFolder();
    const int folderError = errno;
    // The process's mark goes before the random part, so that a later run can tell the file of a
    // run killed outright from one still in use (clearStalePrivateTemporaries).
    const QString marked = marker < 0 ? nameTemplate
                                      : nameTemplate.left(marker) + processMark() + QLatin1Char('-')
                                            + nameTemplate.mid(marker);
    const QDir where(folder.isEmpty() ? QDir(temporaryLocation()).filePath(folderName()) : folder);
    const QString wanted = where.filePath(marked);
    // Until a file is made, messages name the file as the caller does, without the mark.
    if (attemptedPath)
        *attemptedPath = where.filePath(nameTemplate);
    if (folder.isEmpty())
        return failed(folderError);
    if (suffixLength < 0)
        return failed(EINVAL);

    QByteArray pattern = QFile::encodeName(wanted);
    const QByteArray suffix = QFile::encodeName(marked.right(suffixLength));
    const int fd = ::mkostemps(pattern.data(), int(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (kindOfFolder(folder) == FolderKind::Fallback)
            ::rmdir(QFile::encodeName(folder).constData());
        return failed(code);
    }
    const QString path = QFile::decodeName(pattern);
    if (attemptedPath)
        *attemptedPath = path;

    // Unbuffered: every write reaches the system at once, so a full disk fails the write that
    // met it, with the system's reason in errno.
    QFile file;
    bool ok = file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (!ok)
        ::close(fd);
    ok = ok && write(&file);
    const int code = errno;
    file.close();
    if (!ok) {
        removePrivateTempFile(path);
        return failed(code);
    }
    return path;
}

void removePrivateTempFile(const QString& path)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const FolderKind kind = kindOfFolder(folder);
    if (kind == FolderKind::None)
        return;
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return;
    ::unlink(native.constData());
    // Other runs share the predictable folder; a fallback folder belongs to this file alone.
    if (kind == FolderKind::Fallback)
        ::rmdir(QFile::encodeName(folder).constData());
}

QStringList existingPrivateTempFolders()
{
    QStringList folders;
    const QString temp = temporaryLocation();
    if (temp.isEmpty())
        return folders;
    const QString predictable = QDir(temp).filePath(folderName());
    if (kindOfFolder(predictable) == FolderKind::Predictable)
        folders.append(predictable);
    for (const QString& name :
         QDir(temp).entryList({fallbackPrefix() + QStringLiteral("??????")}, QDir::Dirs | QDir::Hidden)) {
        const QString folder = QDir(temp).filePath(name);
        if (kindOfFolder(folder) == FolderKind::Fallback)
            folders.append(folder);
    }
    return folders;
}

void releasePrivateTempFolder(const QString& folder)
{
    if (!folder.isEmpty() && kindOfFolder(folder) == FolderKind::Fallback)
        ::rmdir(QFile::encodeName(folder).constData());
}

int createUnnamedPrivateTempFile()
{
    const QString folder = privateTempFolder();
    if (folder.isEmpty())
        return -1;
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && kindOfFolder(folder) == FolderKind::Fallback)
        ::rmdir(QFile::encodeName(folder).constData());
    return fd;
}

namespace {

// How long the back-face file of an earlier version lived: written, read back and removed while
// one picture was prepared, seconds at most. One older than this is no run's any more.
constexpr qint64 kOldBackFaceSeconds = 10 * 60;

// Whether a process of this user holds the file `st` describes open. Only our own processes'
// descriptors can be looked at, and only ours could have opened a file in our private folder.
bool openByAnyProcess(const struct stat& st)
{
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool number = false;
        pid.toInt(&number);
        if (!number)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat target;
            if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &target) == 0
                && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
                return true;
        }
    }
    return false;
}

// Earlier versions of this program wrote the generated back face to a file of the private
// folder ("rotoloop_back_sim-XXXXXX.png", before that "rotoloop_back_sim.png"), without a mark
// of their process: a run killed while preparing left it there. Such a file is cleared only when
// nothing can still need it: a regular file of this user with one link, untouched for longer
// than any preparation took, and open in no process.
bool isOldBackFace(const QString& name, const struct stat& st)
{
    static const QRegularExpression pattern(
        QStringLiteral("^rotoloop_back_sim(-[A-Za-z0-9]{6})?\\.png$"));
    if (!pattern.match(name).hasMatch() || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || st.st_uid != ::geteuid())
        return false;
    const qint64 age = qint64(::time(nullptr)) - qint64(st.st_mtim.tv_sec);
    return age > kOldBackFaceSeconds && !openByAnyProcess(st);
}

// Removes from `folder` the files writePrivateTempFile made for processes that have ended:
// regular files of this user with one link, whose name carries a mark of an ended process; and
// the back faces earlier versions left (isOldBackFace). True when one was removed.
bool clearStaleFilesIn(const QString& folder)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_]+-(\\d+-\\d+)-[A-Za-z0-9]{6}(\\.[A-Za-z0-9]+)?$"));
    bool removed = false;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        struct stat st;
        if (name.startsWith(QLatin1String("rotoloop_back_sim"))) {
            if (::lstat(path.constData(), &st) == 0 && isOldBackFace(name, st)
                && ::unlink(path.constData()) == 0)
                removed = true;
            continue;
        }
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch() || processMarkAlive(match.captured(1)))
            continue;
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
            && st.st_uid == ::geteuid() && ::unlink(path.constData()) == 0)
            removed = true;
    }
    return removed;
}

} // namespace

void clearStalePrivateTemporaries()
{
    const QString temp = temporaryLocation();
    if (temp.isEmpty())
        return;
    const QString predictable = QDir(temp).filePath(folderName());
    if (kindOfFolder(predictable) == FolderKind::Predictable)
        clearStaleFilesIn(predictable);
    // A fallback folder belongs to one file: emptied of a stale one, it goes too. One that held
    // nothing stale may be a live run's, just made and not yet written to.
    const QStringList fallbacks =
        QDir(temp).entryList({fallbackPrefix() + QStringLiteral("??????")}, QDir::Dirs | QDir::Hidden);
    for (const QString& name : fallbacks) {
        const QString folder = QDir(temp).filePath(name);
        if (kindOfFolder(folder) == FolderKind::Fallback && clearStaleFilesIn(folder))
            ::rmdir(QFile::encodeName(folder).constData());
    }
}
