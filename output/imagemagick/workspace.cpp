/*
 * Makes a run's private folder, marks it with the process that owns it, and deletes it when the
 * owning object goes. Construction first sweeps the target folder for leftovers, then creates the
 * new folder and writes the mark. The sweep relies on that mark: a folder goes only when its mark
 * can be read and the process it names has ended. Failures while making the folder end up as text
 * in the object, not as exceptions.
 */
#include "output/imagemagick/workspace.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "base/ownermark.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemMessage(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The mark of the workspace `name` in the folder open as `dirFd`; empty when it has none that
// can be trusted (not a regular file of this user, or unreadable). No link is followed.
QString readMark(int dirFd, const QByteArray& name)
{
    const int workspace = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (workspace < 0)
        return QString();
    // O_NONBLOCK keeps the open from hanging if a FIFO has this name; the S_ISREG check below then
    // rejects it.
    const int fd = ::openat(workspace, QFile::encodeName(workspaceMarkName()).constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(workspace);
    if (fd < 0)
        return QString();
    struct stat info;
    char buffer[64] = {};
    ssize_t n = -1;
    // Reading one byte less than the buffer holds keeps the text zero-terminated; trimmed() drops
    // the newline written after the mark.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
        n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return n > 0 ? QString::fromLatin1(buffer, int(n)).trimmed() : QString();
}

} // namespace

QString workspaceMarkName()
{
    return QStringLiteral(".rotoloop-owner");
}

void clearStaleWorkspaces(const QString& folder)
{
    static const QRegularExpression pattern(QStringLiteral("^gif_[a-z]+_[A-Za-z0-9]{6}$"));
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and dirFd stays usable for the lookups by name.
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return;
    }
    // Names are only gathered here and removed after the listing is closed, so the folder does not
    // change under readdir().
    QStringList stale;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!pattern.match(QString::fromLatin1(name)).hasMatch())
            continue;
        struct stat info;
        if (::fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        const QString mark = readMark(dirFd, name);
        // A workspace another run has just made but not yet marked reads as empty here, so it is
        // kept.
        if (!mark.isEmpty() && !processMarkAlive(mark))
            stale << QString::fromLatin1(name);
    }
    ::closedir(dir);
    ::close(dirFd);
    // QDir removes a link it meets inside, never what the link points to.
    for (const QString& name : stale)
        QDir(QDir(folder).filePath(name)).removeRecursively();
}

RunWorkspace::RunWorkspace(const QString& nameTemplate, const QString& givenFolder)
{
    // Empty when the working folder has been removed.
    const QString folder = givenFolder.isEmpty() ? QDir::currentPath() : givenFolder;
    if (!folder.isEmpty())
        clearStaleWorkspaces(folder);
    // mkdtemp() writes the chosen letters over the six X in this buffer, which afterwards holds
    // the real path.
    QByteArray pattern = QFile::encodeName(folder.isEmpty() ? nameTemplate
                                                            : QDir(folder).filePath(nameTemplate));
    if (!::mkdtemp(pattern.data())) {
        const int code = errno;
        m_error = QStringLiteral("Could not create temp directory. %1: %2.")
                      .arg(folder.isEmpty() ? QStringLiteral("The working folder")
                                            : QDir::toNativeSeparators(folder),
                           systemMessage(code));
        return;
    }
    const QString path = QFile::decodeName(pattern);
    const QByteArray mark = processMark().toLatin1() + '\n';
    const int fd = ::open(QFile::encodeName(QDir(path).filePath(workspaceMarkName())).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool marked = fd >= 0 && ::write(fd, mark.constData(), size_t(mark.size())) == mark.size();
    // Saved before close() can change errno; a short write may leave it 0, which is reported as
    // EIO.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (!marked) {
        // The destructor would skip this folder, since m_path is still empty.
        QDir(path).removeRecursively();
        m_error = QStringLiteral("Could not create temp directory. %1: %2.")
                      .arg(QDir::toNativeSeparators(path), systemMessage(code ? code : EIO));
        return;
    }
    m_path = path;
}

RunWorkspace::~RunWorkspace()
{
    if (!m_path.isEmpty())
        QDir(m_path).removeRecursively();
}
