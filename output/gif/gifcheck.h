#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QtGlobal>

// What a walk over a GIF's blocks found.
struct GifLayout
{
    QSize screen;    // the logical screen as the header gives it
    QSize extent;    // the smallest canvas that holds every image (right and bottom edges)
    int images = 0;  // image descriptors up to the trailer
    // Where each image's data ends (the offset just past its closing sub-block), in file order:
    // what lies between two of them is one frame's bytes, its extensions included.
    QList<qint64> imageEnds;
};

// Walks the blocks of the GIF in `data` from its header to the trailer (3B), each skipped by its
// own lengths: the header and logical screen with its colour table, then extensions (21, label,
// sub-blocks) and images (2C, descriptor, local colour table, LZW code size, sub-blocks); a run
// of sub-blocks ends at one of length 0. False when the data is not a GIF or ends (or holds a
// block no GIF has) before the trailer, with what went wrong in `reason` ("it ends before its
// trailer"); `layout` receives what was read.
bool walkGif(const uchar* data, qint64 size, GifLayout* layout = nullptr, QString* reason = nullptr);

// The same over the first `size` bytes of the open file `fd`, read from offset 0 without moving
// the file position.
bool walkGifFile(int fd, qint64 size, GifLayout* layout = nullptr, QString* reason = nullptr);

// Whether the GIF in the open file `fd` (its first `size` bytes) is whole and is the animation a
// run made: its blocks reach the trailer, its logical screen is `frameSize` x `frameSize` and it
// holds `frameCount` images. False with what is wrong ("it holds 3 frames, not 54").
bool checkGifFile(int fd, qint64 size, int frameSize, int frameCount, QString* reason);
