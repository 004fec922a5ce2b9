/*
 * Walks a GIF from block to block by the lengths it carries, without decoding pixels, to tell
 * whether it is whole and what it holds. One templated walk serves bytes in memory and a file read
 * through a window, asking only at() of either. checkGifFile() builds on the file walk and
 * compares the screen and image count it gathered with those expected.
 */
#include "output/gif/gifcheck.h"

#include <QByteArray>

#include "base/errortext.h"
#include "base/filewindow.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The bytes of a GIF in memory.
struct MemoryBytes
{
    const uchar* data;
    // Does no range check: the walk has to compare a position with the size before it reads there.
    uchar at(qint64 pos) const { return data[pos]; }
};

template<typename Bytes>
bool startsAsGif(Bytes& data, qint64 size)
{
    if (size < 6)
        return false;
    char head[6];
    for (int k = 0; k < 6; ++k)
        head[k] = char(data.at(k));
    return std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0;
}

template<typename Bytes>
bool walkBytes(Bytes& data, qint64 size, GifLayout* layout, QString* reason)
{
    GifLayout found;
    // Every outcome leaves through here, so a failed walk also hands over what it had found by
    // then. Both out pointers are optional for the layout's part: a null `layout` is skipped.
    const auto done = [&](bool ok, const char* why) {
        if (layout)
            *layout = found;
        if (!ok)
            setError(reason, QString::fromLatin1(why));
        return ok;
    };
    if (!startsAsGif(data, size))
        return done(false, "it is not a GIF");
    if (size < 13)
        return done(false, "it ends before its trailer");
    const auto word = [&data](qint64 at) { return int(data.at(at)) | (int(data.at(at + 1)) << 8); };
    found.screen = QSize(word(6), word(8));
    qint64 pos = 13;
    // The low three bits give the table's size: 7 means 256 colours, so 768 bytes are skipped.
    // This may carry `pos` past the end; the loop below then does not run and the GIF is reported
    // as cut short.
    if (data.at(10) & 0x80)
        pos += 3 * (qint64(1) << ((data.at(10) & 0x07) + 1));
    int width = 0;
    int height = 0;

    // Skips a run of sub-blocks; false when the data ends first.
    const auto skipSubBlocks = [&]() {
        for (;;) {
            if (pos >= size)
                return false;
            const int length = data.at(pos++);
            if (length == 0)
                return true;
            // May also pass the end, which the test at the top of the next turn catches before
            // anything is read.
            pos += length;
        }
    };

    while (pos < size) {
        const uchar block = data.at(pos++);
        // Bytes after the trailer are not looked at.
        if (block == 0x3B) {
            found.extent = QSize(width, height);
            return done(true, "");
        }
        if (block == 0x21) {
            if (pos >= size)
                break;
            ++pos; // the label
            if (!skipSubBlocks())
                break;
        } else if (block == 0x2C) {
            if (pos + 9 > size)
                break;
            // The right edge is left plus width: an image 20 wide at 10 needs a canvas of 30.
            width = qMax(width, word(pos) + word(pos + 4));
            height = qMax(height, word(pos + 2) + word(pos + 6));
            const uchar flags = data.at(pos + 8);
            pos += 9;
            if (flags & 0x80)
                pos += 3 * (qint64(1) << ((flags & 0x07) + 1));
            ++pos; // LZW minimum code size
            // Counted before its data is skipped, so an image cut short is in `images` but has no
            // entry in `imageEnds`.
            ++found.images;
            if (!skipSubBlocks())
                break;
            found.imageEnds.append(pos);
        } else {
            found.extent = QSize(width, height);
            return done(false, "it holds a block no GIF has");
        }
    }
    found.extent = QSize(width, height);
    return done(false, "it ends before its trailer");
}

} // namespace

bool walkGif(const uchar* data, qint64 size, GifLayout* layout, QString* reason)
{
    MemoryBytes bytes{data};
    return walkBytes(bytes, size, layout, reason);
}

bool walkGifFile(int fd, qint64 size, GifLayout* layout, QString* reason)
{
    // Through a small window: walking a GIF of gigabytes touches every one of its pages, which
    // mapped whole would all count as the program's memory.
    FileWindow bytes(fd, size);
    const bool ok = walkBytes(bytes, size, layout, reason);
    // A read error or a shortened file outranks the walk's own verdict, which rests on bytes that
    // may not have been there. `layout` has been filled by then and is not to be relied on after
    // false.
    if (bytes.error())
        return failWith(reason, QStringLiteral("it cannot be read back (%1)")
                                    .arg(QString::fromLocal8Bit(std::strerror(bytes.error()))));
    if (bytes.shortened())
        return failWith(reason, QStringLiteral("it ends before its trailer"));
    return ok;
}

bool checkGifFile(int fd, qint64 size, int frameSize, int frameCount, QString* reason)
{
    GifLayout layout;
    if (!walkGifFile(fd, size, &layout, reason))
        return false;
    if (layout.screen != QSize(frameSize, frameSize))
        return failWith(reason, QStringLiteral("it is %1 x %2 pixels, not %3 x %3")
                                    .arg(layout.screen.width())
                                    .arg(layout.screen.height())
                                    .arg(frameSize));
    if (layout.images != frameCount)
        return failWith(reason, QStringLiteral("it holds %1 frames, not %2")
                                    .arg(layout.images)
                                    .arg(frameCount));
    return true;
}
