#include "output/avloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/errortext.h"
#include "base/imagethreads.h"
#include "base/privatetemp.h"
#include "output/addressspace.h"
#include "output/av/avinterface.h"
#include "output/encoder.h"
#include "output/imagequant.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>

namespace {

const AvHostServices kHost = {
    privateTempFolder,
    canStartThreads,
    addressSpaceLeft,
    [](qint64 pixels) { return createLiqAttr(pixels).release(); },
    liqRefusalCount,
    frameDelays,
    formatName,
    storedFrameSize,
};

// The folder of the running program's own file (the link /proc/self/exe, as Qt reads it too).
QString programFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

// Why the module at `path` (its canonical path) must not be loaded, or empty when it may: the file
// and every folder above it belong to this user or to root, and none of them may be written by
// anyone else (a folder writable by others only when it is sticky, like /tmp, where nobody can
// replace what is not theirs). A program copied to /tmp/x would otherwise look in /tmp/lib,
// where any user could put code of theirs for it to run.
QString unsafeBecause(const QString& path)
{
    const uid_t me = ::geteuid();
    QString at = path;
    for (;;) {
        struct stat info;
        if (::stat(QFile::encodeName(at).constData(), &info) != 0)
            return QStringLiteral("%1 cannot be looked at").arg(at);
        const bool foreign = info.st_uid != me && info.st_uid != 0;
        const bool othersWrite = (info.st_mode & S_IWOTH)
                                 || ((info.st_mode & S_IWGRP) && info.st_gid != ::getegid());
        if (foreign)
            return QStringLiteral("%1 belongs to another user").arg(at);
        if (othersWrite && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)))
            return QStringLiteral("%1 may be written by other users").arg(at);
        if (at == QLatin1String("/"))
            return QString();
        at = QFileInfo(at).absolutePath();
    }
}

bool isInside(const QString& folder, const QString& tree)
{
    return !tree.isEmpty() && (folder == tree || folder.startsWith(tree + QLatin1Char('/')));
}

// The module's table, loaded at the first call that succeeds; null with the reason (for `format`)
// while it cannot be loaded. A failure is not kept: a module installed meanwhile is found by the
// next run.
const AvModuleFunctions* loadedModule(OutputFormat format, QString* error)
{
    static std::mutex mutex;
    static const AvModuleFunctions* functions = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (functions)
        return functions;
    const QString path = avModulePath();
    const QString cannot = QStringLiteral("Cannot write the %1: ").arg(formatName(format));
    // Looked at as this user: a folder on the way they may not enter is not a missing file.
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        failWith(error, cannot + (errno == ENOENT
                                      ? QStringLiteral("%1 is missing.").arg(path)
                                      : QStringLiteral("%1 cannot be reached (%2).")
                                            .arg(path, QString::fromLocal8Bit(std::strerror(errno)))));
        return nullptr;
    }
    const QString unsafe = unsafeBecause(QFileInfo(path).canonicalFilePath());
    if (!unsafe.isEmpty()) {
        failWith(error, cannot + QStringLiteral("%1 is not loaded: %2.").arg(path, unsafe));
        return nullptr;
    }
    // Never unloaded: its code runs until the process ends (the codecs' own threads among it).
    // Its symbols stay its own (RTLD_LOCAL), and all of them are bound now, so a module that
    // lacks one fails here rather than halfway through a run.
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        QString reason = QString::fromLocal8Bit(::dlerror());
        // The loader's text starts with the path, which the message names already.
        if (reason.startsWith(path + QLatin1String(": ")))
            reason.remove(0, path.size() + 2);
        failWith(error, cannot + QStringLiteral("%1 could not be loaded (%2).").arg(path, reason));
        return nullptr;
    }
    const auto entry = reinterpret_cast<AvModuleEntry>(::dlsym(handle, ROTOLOOP_AV_MODULE_ENTRY));
    const AvModuleFunctions* table =
        entry ? entry(kAvInterfaceVersion, sizeof(AvHostServices), sizeof(AvModuleFunctions), &kHost)
              : nullptr;
    if (!table) {
        ::dlclose(handle);
        failWith(error, cannot + QStringLiteral("%1 belongs to another version of Rotoloop.").arg(path));
        return nullptr;
    }
    functions = table;
    return functions;
}

// Stands in for the encoder when the module cannot be loaded: the run ends with the reason at
// begin(), before any frame is drawn.
class UnavailableEncoder : public FrameEncoder
{
public:
    explicit UnavailableEncoder(QString reason) : m_reason(std::move(reason)) {}

    bool begin(const EncoderSetup&, const FrameSampler&, QByteArray*, QString* error) override
    {
        return failWith(error, m_reason);
    }
    bool encodeFrame(int, QImage, QByteArray*, QString* error) override { return failWith(error, m_reason); }
    qint64 bytesPerFrame() const override { return 1; }
    bool finish(qint64, QByteArray*, QList<FilePatch>*, QString* error) override
    {
        return failWith(error, m_reason);
    }

private:
    const QString m_reason;
};

} // namespace

QString avModulePath()
{
    static const QString name = QStringLiteral("rotoloop-av.so");
    const QString folder = QDir::cleanPath(programFolder());
    // The build folder as it is now (empty once it is gone, say after an install).
    const QString buildTree = QFileInfo(QStringLiteral(ROTOLOOP_BUILD_TREE)).canonicalFilePath();
    if (isInside(QFileInfo(folder).canonicalFilePath(), buildTree))
        return buildTree + QLatin1Char('/') + name;
    return QDir::cleanPath(folder + QStringLiteral("/" ROTOLOOP_AV_MODULE_FROM_BINDIR "/") + name);
}

std::unique_ptr<FrameEncoder> makeAvModuleEncoder(OutputFormat format)
{
    QString reason;
    const AvModuleFunctions* module = loadedModule(format, &reason);
    if (!module)
        return std::make_unique<UnavailableEncoder>(reason);
    return std::unique_ptr<FrameEncoder>(module->makeEncoder(format));
}

bool checkAvModuleFile(int fd, OutputFormat format, int width, int height, int frameCount,
                       QString* error)
{
    const AvModuleFunctions* module = loadedModule(format, error);
    return module && module->checkFile(fd, format, width, height, frameCount, error);
}
