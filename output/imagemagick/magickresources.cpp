#include "output/imagemagick/magickresources.h"

#include <QFile>
#include <QLocale>

#include "output/errortext.h"

#include <algorithm>

#include <sys/statvfs.h>

namespace {

constexpr qint64 kBytesPerCachedPixel = 8;
constexpr qint64 kCopiesWhileOptimising = 5;
// Left free on the disk for everything else (the GIF itself, other programs).
constexpr qint64 kDiskReserve = qint64(512) << 20;
// The smallest limits ever handed over: the stock policy's own, so a small run is never held
// tighter than ImageMagick would hold it anyway.
constexpr qint64 kFloorMemory = qint64(256) << 20;
constexpr qint64 kFloorMap = qint64(512) << 20;
constexpr qint64 kFloorDisk = qint64(1) << 30;

qint64 pixels(int frameCount, int frameSize)
{
    return qint64(std::max(frameCount, 0)) * qint64(std::max(frameSize, 0))
           * qint64(std::max(frameSize, 0));
}

QString bytesText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

qint64 memAvailable()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = meminfo.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("MemAvailable:")) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 2)
                return fields.at(1).toLongLong() * 1024;
        }
    }
    return -1;
}

} // namespace

qint64 assemblyBytes(int frameCount, int frameSize)
{
    return pixels(frameCount, frameSize) * kBytesPerCachedPixel * kCopiesWhileOptimising;
}

qint64 frameFileBytes(int frameCount, int frameSize)
{
    return pixels(frameCount, frameSize) * 4;
}

MachineRoom readMachineRoom(const QString& folder)
{
    MachineRoom room;
    room.availableMemory = memAvailable();
    struct statvfs disk;
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) == 0)
        room.freeDisk = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    return room;
}

bool planMagickLimits(int frameCount, int frameSize, const MachineRoom& room, MagickLimits* limits,
                      QString* error)
{
    const qint64 needed = assemblyBytes(frameCount, frameSize);
    const qint64 frameFiles = frameFileBytes(frameCount, frameSize);
    const qint64 memory = std::min(needed, std::max(room.availableMemory, qint64(0)) / 2);
    const qint64 diskForCache = room.freeDisk - frameFiles - kDiskReserve;
    if (room.freeDisk >= 0 && needed - memory > diskForCache) {
        return failWith(
            error,
            QStringLiteral("This GIF is too large to make on this machine: ImageMagick needs about "
                           "%1 to assemble %2 frames of %3 \u00d7 %3 pixels, and the frame files "
                           "take up to %4 more on disk, but only %5 of memory and %6 of disk space "
                           "are free. Lower the frame rate, the duration or the size.")
                .arg(bytesText(needed))
                .arg(frameCount)
                .arg(frameSize)
                .arg(bytesText(frameFiles), bytesText(std::max(room.availableMemory, qint64(0))),
                     bytesText(room.freeDisk)));
    }
    limits->memory = std::max(memory, kFloorMemory);
    limits->map = std::max(needed, kFloorMap);
    limits->disk = std::max(needed, kFloorDisk);
    return true;
}

QByteArray magickPolicy(const MagickLimits& limits)
{
    const auto limit = [](const char* name, qint64 bytes) {
        return QByteArray("  <policy domain=\"resource\" name=\"") + name + "\" value=\""
               + QByteArray::number(bytes) + "B\"/>\n";
    };
    return "<policymap>\n" + limit("memory", limits.memory) + limit("map", limits.map)
           + limit("disk", limits.disk) + "</policymap>\n";
}
