#include "output/imagemagick/magickresources.h"

#include <QFile>
#include <QLocale>

#include "base/errortext.h"

#include <algorithm>

#include <sys/statvfs.h>

namespace {

constexpr qint64 kBytesPerCachedPixel = 8;
constexpr qint64 kCopiesWhileOptimising = 5;
// Room kept free beyond what a run writes to disk, as a share of it (a quarter): the estimates are
// bounds, and the disk is not the run's alone.
constexpr qint64 kDiskMarginDivisor = 4;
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
    room.folder = folder;
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) == 0)
        room.freeDisk = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    return room;
}

bool planMagickLimits(int frameCount, int frameSize, const MachineRoom& room, MagickLimits* limits,
                      QString* error)
{
    const qint64 needed = assemblyBytes(frameCount, frameSize);
    const qint64 frameFiles = frameFileBytes(frameCount, frameSize);
    // Unknown free memory (-1) is planned as none: everything then goes to disk.
    const qint64 memory = std::min(needed, std::max(room.availableMemory, qint64(0)) / 2);
    const qint64 spilled = needed - memory;
    // What this run writes in the working folder, and a margin that grows with it.
    const qint64 written = frameFiles + spilled;
    const qint64 reserved = written + written / kDiskMarginDivisor;
    if (room.freeDisk >= 0 && reserved > room.freeDisk) {
        const QString where = room.folder.isEmpty() ? QStringLiteral("the working folder") : room.folder;
        // Only what can help: more free memory only matters when part of the assembly has to go
        // to disk; fewer or smaller frames always shrink what is written.
        const QString remedies = spilled > 0
            ? QStringLiteral("Free disk space there or memory, work in a folder on a larger disk, or "
                             "lower the frame rate, the duration or the size.")
            : QStringLiteral("Free disk space there, work in a folder on a larger disk, or lower "
                             "the frame rate, the duration or the size.");
        return failWith(
            error,
            QStringLiteral("Not enough disk space to make this GIF: its %1 frames of %2 \u00d7 %2 "
                           "pixels take up to %3 as frame files, and ImageMagick, which needs about "
                           "%4 to assemble them, can keep only %5 of that in memory (%6 free); with "
                           "room to spare that is %7 on disk, but only %8 is free in %9. %10")
                .arg(frameCount)
                .arg(frameSize)
                .arg(bytesText(frameFiles), bytesText(needed), bytesText(memory),
                     bytesText(std::max(room.availableMemory, qint64(0))), bytesText(reserved),
                     bytesText(room.freeDisk), where, remedies));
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
