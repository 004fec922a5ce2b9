#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// ImageMagick holds every frame of a GIF while it assembles it (8 bytes a pixel), and its
// optimisation and colour reduction keep further copies: up to about 34 bytes a pixel in all, as
// measured on a 2048 px photo spin (11 to 21 bytes at 512 and 1024 px); a run plans for five
// copies, 40 bytes a pixel. The system's stock policy caps it far below that (256 MiB of memory, 1 GiB of disk),
// so a run gets limits of its own that cover what it needs, or is refused before any frame is
// drawn when this machine cannot give that room.

// What is free on this machine for one run.
struct MachineRoom
{
    // Bytes the kernel can give without swapping (MemAvailable), and bytes free to this user in
    // the run's folder; -1 where it cannot be read, which refuses nothing.
    qint64 availableMemory = -1;
    qint64 freeDisk = -1;
    QString folder; // where freeDisk was measured, for messages
};

// The limits a run hands to ImageMagick, in bytes.
struct MagickLimits
{
    qint64 memory = 0; // pixel cache kept in memory: at most half of the free memory
    qint64 map = 0;    // memory-mapped cache files, on disk
    qint64 disk = 0;   // cache files in all
};

// Bytes ImageMagick holds while it assembles `frameCount` frames of `frameSize` x `frameSize`.
qint64 assemblyBytes(int frameCount, int frameSize);

// Bytes the frame files of a run can take on disk (uncompressed RGBA at worst).
qint64 frameFileBytes(int frameCount, int frameSize);

// The free memory of this machine and the free disk space in `folder`.
MachineRoom readMachineRoom(const QString& folder);

// Chooses limits that cover the assembly of `frameCount` frames of `frameSize` pixels, keeping the
// memory part to half of what is free and the rest on disk beside the frame files. The disk must
// hold what the run writes there (frame files and that cache) and a quarter more; nothing else is
// set aside, so a small run needs little. Fails with a message naming the short resource, what is
// needed, what is free and only the remedies that help, when the room is not there.
bool planMagickLimits(int frameCount, int frameSize, const MachineRoom& room, MagickLimits* limits,
                      QString* error);

// A policy file that sets the three limits. ImageMagick reads it, through MAGICK_CONFIGURE_PATH,
// in front of the system's own, whose other rules all still apply.
QByteArray magickPolicy(const MagickLimits& limits);
