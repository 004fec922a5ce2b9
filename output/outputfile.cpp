#include "output/outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include "base/errortext.h"
#include "base/ownermark.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemMessage(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString cannotCreateMessage(const QString& outputPath, int code)
{
    return QStringLiteral("Could not write %1: cannot create a file in its folder (%2).")
        .arg(outputPath, systemMessage(code));
}

QString notRegularMessage(const QString& outputPath, mode_t mode)
{
    return S_ISDIR(mode) ? QStringLiteral("Could not write %1: it is a folder.").arg(outputPath)
                         : QStringLiteral("Could not write %1: it is not a regular file.").arg(outputPath);
}

QString notWritableMessage(const QString& outputPath, int code)
{
    return QStringLiteral("Could not write %1: the file is not writable (%2).")
        .arg(outputPath, systemMessage(code));
}

QString existsMessage(const QString& outputPath)
{
    return QStringLiteral("%1 is there already; not replaced.").arg(outputPath);
}

QString appearedMessage(const QString& outputPath)
{
    return QStringLiteral("%1 appeared while the animation was made; it is kept and the new one is "
                          "not saved.")
        .arg(outputPath);
}

// Something at `path`, a dangling link included.
bool nameTaken(const QByteArray& path)
{
    struct stat named;
    return ::lstat(path.constData(), &named) == 0;
}

// rename() that never replaces: fails with EEXIST when `to` is there. Where the file system has no
// such rename, a hard link (which never replaces either) and the removal of the old name.
int renameWithoutReplacing(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    ::unlink(from.constData());
    return 0;
}

QString failureMessage(const QString& outputPath, int code)
{
    return QStringLiteral("Could not write %1: %2.").arg(outputPath, systemMessage(code));
}

// The process's file-creation mask, read without changing it (umask() can only be read by
// setting it, which would race with any other thread creating a file).
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask & 0777);
            }
        }
    }
    return 022;
}

// The file the GIF finally lands in. A symbolic link is followed, so the link keeps working
// and the file it points to receives the GIF, as when ImageMagick writes through it.
QString destinationPath(const QString& outputPath)
{
    const QFileInfo info(outputPath);
    if (!info.isSymLink())
        return info.absoluteFilePath();
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

// Whether the symbolic links at the output (a link to a link included) may be followed, by the
// rule the kernel keeps for links in shared folders (fs.protected_symlinks): in a sticky folder
// that others may write to, only a link of the user's own or of the folder's owner is followed.
// Anyone may plant a link there, and following one of a stranger's would have the run replace
// whatever file of the user's it names. The kernel cannot see to it here, since the link is read
// and the file it names replaced by its own name.
bool outputLinksMayBeFollowed(const QString& outputPath, QString* error)
{
    QString path = QFileInfo(outputPath).absoluteFilePath();
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link;
        if (::lstat(QFile::encodeName(path).constData(), &link) != 0 || !S_ISLNK(link.st_mode))
            return true;
        const QString folder = QFileInfo(path).absolutePath();
        struct stat shared;
        if (::stat(QFile::encodeName(folder).constData(), &shared) == 0
            && (shared.st_mode & S_ISVTX) && (shared.st_mode & S_IWOTH)
            && link.st_uid != ::geteuid() && link.st_uid != shared.st_uid)
            return failWith(error,
                            QStringLiteral("Could not write %1: %2 is a symbolic link of another "
                                           "user's (uid %3) in a folder anyone may write to, and "
                                           "such a link is not followed.")
                                .arg(outputPath, path)
                                .arg(link.st_uid));
        // One step along the chain, made absolute against the link's own folder.
        const QString target = QFileInfo(path).symLinkTarget();
        if (target.isEmpty())
            return true; // a link that cannot be read: opening the output tells why
        path = QDir::cleanPath(target);
    }
    return failWith(error, failureMessage(outputPath, ELOOP));
}

bool folderWritable(const QString& folder, int* code = nullptr)
{
    const QByteArray name = QFile::encodeName(folder);
    if (::access(name.constData(), W_OK | X_OK) == 0)
        return true;
    if (code)
        *code = errno;
    return false;
}

// Whether renaming a new file over the destination would leave the same result as writing
// into it: nothing there yet, or a plain file of the user's that no other name shares.
bool renameAllowed(const struct stat* old, const QString& folder)
{
    if (!folderWritable(folder))
        return false;
    return !old || (S_ISREG(old->st_mode) && old->st_nlink == 1 && old->st_uid == ::geteuid());
}

// Gives the temporary file the group and mode the destination has (or a new file would get);
// false when the group cannot be kept, so renaming would change the file's group.
bool takeOverAttributes(int fd, const struct stat* old)
{
    if (!old)
        return ::fchmod(fd, 0666 & ~currentUmask()) == 0;
    struct stat mine;
    if (::fstat(fd, &mine) != 0)
        return false;
    if (mine.st_gid != old->st_gid && ::fchown(fd, uid_t(-1), old->st_gid) != 0)
        return false;
    // After the group change, which may clear set-id bits.
    return ::fchmod(fd, old->st_mode & 07777) == 0;
}

// A new file "<prefix>XXXXXX" in `folder`, made exclusively (never through a link or over
// anything already there) and readable by its owner only.
int createExclusive(const QString& folder, const QString& prefix, QString* path, int* code)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix;
        for (int i = 0; i < 6; ++i)
            name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
        const QString candidate = QDir(folder).filePath(name);
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        *code = errno;
        if (*code != EEXIST)
            return -1;
    }
    return -1;
}

// The hidden name a temporary file beside the output gets: ".<name>.rotoloop-<process mark>-".
// The mark lets a later run tell a file whose run was killed from one still being written.
QString hiddenPrefix(const QString& fileName)
{
    return QStringLiteral(".") + fileName.left(40) + QStringLiteral(".rotoloop-") + processMark()
           + QLatin1Char('-');
}

// Removes the hidden temporary files in `folder` that runs of this user left when they were
// killed before they could remove them: regular files of this user with one link, whose mark
// names a process that has ended. Nothing is followed through a link.
void clearStaleTemporaries(const QString& folder)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\..*\\.rotoloop-(\\d+-\\d+)-[A-Za-z0-9]{6}$"));
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral(".*.rotoloop-*")},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch() || processMarkAlive(match.captured(1)))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info;
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1
            && info.st_uid == ::geteuid())
            ::unlink(path.constData());
    }
}

// A temporary file in `folder` with no name, which the kernel removes with its last descriptor,
// whatever ends the program; -1 where the file system cannot make one.
int createUnnamedIn(const QString& folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file `fd` a new hidden name beside the output, from which it is renamed into
// place; false with the system's reason when it cannot be linked there.
bool linkUnnamed(int fd, const QString& folder, const QString& prefix, QString* path, int* code)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray source = "/proc/self/fd/" + QByteArray::number(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix;
        for (int i = 0; i < 6; ++i)
            name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
        const QString candidate = QDir(folder).filePath(name);
        if (::linkat(AT_FDCWD, source.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(),
                     AT_SYMLINK_FOLLOW)
            == 0) {
            *path = candidate;
            return true;
        }
        *code = errno;
        if (*code != EEXIST)
            return false;
    }
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file with no name at all, which nothing else can open: in the destination's folder
// when the user may write there (the GIF is going to that file system anyway), else in the
// temporary location. Without O_TMPFILE support, a named file in the temporary location that is
// removed at once and lives on through the descriptor.
int createUnnamed(const QString& folder, int* code)
{
    for (const QString& dir : {folder, QDir::tempPath()}) {
        const int fd = ::open(QFile::encodeName(dir).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        *code = errno;
    }
    QString path;
    const int fd = createExclusive(QDir::tempPath(), QStringLiteral("rotoloop-gif-"), &path, code);
    if (fd < 0)
        return -1;
    const QByteArray name = QFile::encodeName(path);
    struct stat mine;
    struct stat named;
    if (::fstat(fd, &mine) == 0 && ::lstat(name.constData(), &named) == 0 && sameFile(mine, named)
        && ::unlink(name.constData()) == 0)
        return fd;
    *code = EEXIST;
    ::close(fd);
    return -1;
}

// The rename itself is only durable once the folder's entry is on disk.
void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool writeAll(int fd, const char* data, qint64 size, qint64 offset, int* code)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *code = errno;
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

} // namespace

bool checkOutputTarget(const QString& outputPath, QString* error)
{
    if (!outputLinksMayBeFollowed(outputPath, error))
        return false;
    const QString destination = destinationPath(outputPath);
    const QByteArray name = QFile::encodeName(destination);
    struct stat info;
    if (::stat(name.constData(), &info) != 0) {
        if (errno != ENOENT)
            return failWith(error, failureMessage(outputPath, errno));
        int code = 0;
        if (!folderWritable(QFileInfo(destination).absolutePath(), &code))
            return failWith(error, cannotCreateMessage(outputPath, code));
        return true;
    }
    if (!S_ISREG(info.st_mode))
        return failWith(error, notRegularMessage(outputPath, info.st_mode));
    if (::access(name.constData(), W_OK) != 0)
        return failWith(error, notWritableMessage(outputPath, errno));
    return true;
}

OutputFile::OutputFile(const QString& outputPath)
    : m_outputPath(outputPath), m_destination(destinationPath(outputPath))
{
}

OutputFile::~OutputFile()
{
    // Only the file this object made is removed, never one put in its place.
    if (!m_temporaryPath.isEmpty()) {
        const QByteArray name = QFile::encodeName(m_temporaryPath);
        struct stat named;
        if (::lstat(name.constData(), &named) == 0 && quint64(named.st_dev) == m_device
            && quint64(named.st_ino) == m_inode)
            ::unlink(name.constData());
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

bool OutputFile::open(QString* error)
{
    if (m_fd >= 0)
        return failWith(error, failureMessage(m_outputPath, EBUSY));
    if (m_keepExisting && nameTaken(QFile::encodeName(m_outputPath)))
        return failWith(error, existsMessage(m_outputPath));
    if (!checkOutputTarget(m_outputPath, error))
        return false;
    m_destination = destinationPath(m_outputPath);
    const QFileInfo info(m_destination);
    const QString folder = info.absolutePath();

    struct stat old;
    const bool replacing = ::stat(QFile::encodeName(m_destination).constData(), &old) == 0;
    int code = 0;
    int fd = -1;
    if (renameAllowed(replacing ? &old : nullptr, folder)) {
        clearStaleTemporaries(folder);
        // Beside the destination, so the final rename stays on one file system; with no name
        // until commit() where the file system allows it, so nothing is left even after a kill.
        fd = createUnnamedIn(folder);
        if (fd >= 0) {
            m_linkOnCommit = true;
        } else {
            QString path;
            fd = createExclusive(folder, hiddenPrefix(info.fileName()), &path, &code);
            if (fd >= 0)
                m_temporaryPath = path;
        }
    }
    if (fd < 0)
        fd = createUnnamed(folder, &code);
    if (fd < 0)
        return failWith(error, QStringLiteral("Could not write %1: cannot create a temporary file (%2).")
                                   .arg(m_outputPath, systemMessage(code)));
    struct stat mine;
    if (::fstat(fd, &mine) != 0) {
        code = errno;
        ::close(fd);
        if (!m_temporaryPath.isEmpty())
            ::unlink(QFile::encodeName(m_temporaryPath).constData());
        m_temporaryPath.clear();
        return failWith(error, failureMessage(m_outputPath, code));
    }
    m_fd = fd;
    m_device = quint64(mine.st_dev);
    m_inode = quint64(mine.st_ino);
    m_size = 0;
    return true;
}

bool OutputFile::write(const char* data, qint64 size, QString* error)
{
    if (m_fd < 0 || m_committed)
        return failWith(error, failureMessage(m_outputPath, EBADF));
    int code = 0;
    if (!writeAll(m_fd, data, size, m_size, &code))
        return failWith(error, failureMessage(m_outputPath, code));
    m_size += size;
    return true;
}

bool OutputFile::writeAt(qint64 offset, const char* data, qint64 size, QString* error)
{
    if (m_fd < 0 || m_committed || offset < 0 || offset + size > m_size)
        return failWith(error, failureMessage(m_outputPath, EBADF));
    int code = 0;
    if (!writeAll(m_fd, data, size, offset, &code))
        return failWith(error, failureMessage(m_outputPath, code));
    return true;
}

bool OutputFile::truncate(qint64 size, QString* error)
{
    if (m_fd < 0 || m_committed || size < 0 || size > m_size)
        return failWith(error, failureMessage(m_outputPath, EBADF));
    if (::ftruncate(m_fd, off_t(size)) != 0)
        return failWith(error, failureMessage(m_outputPath, errno));
    m_size = size;
    return true;
}

bool OutputFile::stillOurs() const
{
    struct stat named;
    return ::lstat(QFile::encodeName(m_temporaryPath).constData(), &named) == 0
           && S_ISREG(named.st_mode) && named.st_nlink == 1 && quint64(named.st_dev) == m_device
           && quint64(named.st_ino) == m_inode;
}

bool OutputFile::commit(QString* error)
{
    if (m_fd < 0 || m_committed)
        return failWith(error, failureMessage(m_outputPath, EBADF));
    if (::fsync(m_fd) != 0)
        return failWith(error, failureMessage(m_outputPath, errno));

    // The destination is looked at again: it may have changed while the frames were drawn.
    const QByteArray to = QFile::encodeName(m_destination);
    struct stat old;
    bool replacing = true;
    if (::stat(to.constData(), &old) != 0) {
        if (errno != ENOENT)
            return failWith(error, failureMessage(m_outputPath, errno));
        replacing = false;
    }
    if (m_keepExisting && (replacing || nameTaken(to)))
        return failWith(error, appearedMessage(m_outputPath));
    if (replacing && !S_ISREG(old.st_mode))
        return failWith(error, notRegularMessage(m_outputPath, old.st_mode));

    const QString folder = QFileInfo(m_destination).absolutePath();
    const struct stat* previous = replacing ? &old : nullptr;
    if (m_linkOnCommit && renameAllowed(previous, folder) && takeOverAttributes(m_fd, previous)) {
        // The name exists only between this link and the rename below.
        QString path;
        int code = 0;
        if (linkUnnamed(m_fd, folder, hiddenPrefix(QFileInfo(m_destination).fileName()), &path, &code))
            m_temporaryPath = path;
    }
    if (!m_temporaryPath.isEmpty() && renameAllowed(previous, folder)
        && takeOverAttributes(m_fd, previous)) {
        // The name has been in a folder others may write to all along; the GIF moves under it
        // only when it is still the file made here.
        if (!stillOurs())
            return failWith(error,
                            QStringLiteral("Could not move the new GIF into place at %1: its temporary "
                                           "file %2 was replaced by another file.")
                                .arg(m_destination, m_temporaryPath));
        const QByteArray from = QFile::encodeName(m_temporaryPath);
        const int code = m_keepExisting ? renameWithoutReplacing(from, to)
                         : std::rename(from.constData(), to.constData()) == 0 ? 0
                                                                              : errno;
        if (code == EEXIST && m_keepExisting)
            return failWith(error, appearedMessage(m_outputPath));
        if (code != 0)
            return failWith(error, QStringLiteral("Could not move the new GIF into place at %1: %2")
                                       .arg(m_destination, systemMessage(code)));
        m_temporaryPath.clear();
        m_committed = true;
        syncFolder(folder);
        return true;
    }
    return copyIntoPlace(replacing, error);
}

// Writes the finished GIF into the destination itself, so the file keeps its owner, mode and
// links; a new file is made exclusively. Space is reserved before the first byte is written, so a
// full disk stops the copy while the old GIF is still whole.
bool OutputFile::copyIntoPlace(bool replacing, QString* error)
{
    const QByteArray to = QFile::encodeName(m_destination);
    int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (!replacing)
        flags |= O_CREAT | O_EXCL;
    const int out = ::open(to.constData(), flags, 0666);
    if (out < 0) {
        const int code = errno;
        if (!replacing && code == EEXIST && m_keepExisting)
            return failWith(error, appearedMessage(m_outputPath));
        if (!replacing)
            return failWith(error, cannotCreateMessage(m_outputPath, code));
        if (code == EACCES || code == EPERM || code == EROFS)
            return failWith(error, notWritableMessage(m_outputPath, code));
        return failWith(error, failureMessage(m_outputPath, code));
    }

    struct stat target;
    // A new file that cannot be finished is removed again; an existing one cannot be given back.
    const auto fail = [&](const QString& message) {
        if (!replacing) {
            struct stat named;
            if (::lstat(to.constData(), &named) == 0 && sameFile(named, target))
                ::unlink(to.constData());
        }
        ::close(out);
        return failWith(error, message);
    };
    if (::fstat(out, &target) != 0) {
        const int code = errno;
        ::close(out);
        return failWith(error, failureMessage(m_outputPath, code));
    }
    if (!S_ISREG(target.st_mode))
        return fail(notRegularMessage(m_outputPath, target.st_mode));
    if (::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, off_t(m_size)) != 0
        && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return fail(failureMessage(m_outputPath, errno));

    QByteArray buffer(1 << 16, Qt::Uninitialized);
    int code = 0;
    for (qint64 offset = 0; offset < m_size;) {
        const ssize_t n = ::pread(m_fd, buffer.data(), size_t(buffer.size()), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(failureMessage(m_outputPath, n < 0 ? errno : EIO));
        if (!writeAll(out, buffer.constData(), n, offset, &code))
            return fail(failureMessage(m_outputPath, code));
        offset += n;
    }
    if (::ftruncate(out, off_t(m_size)) != 0 || ::fsync(out) != 0)
        return fail(failureMessage(m_outputPath, errno));
    if (::close(out) != 0)
        return failWith(error, failureMessage(m_outputPath, errno));
    m_committed = true;
    return true;
}
