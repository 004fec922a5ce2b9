/*
 * Checks that a finished GIF is whole by stepping over its blocks, without decoding a pixel.
 * walkGifFile maps the open file, or reads it into memory when mapping fails, and hands the bytes
 * to walkGif, which collects screen size, image count and the area the images reach. checkGifFile
 * then compares screen and count with what the run should have made.
 */
#include "output/gifcheck.h"

#include <QByteArray>

#include "output/errortext.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

bool walkGif(const uchar* data, qint64 size, GifLayout* layout, QString* reason)
{
    GifLayout found;
    const auto done = [&](bool ok, const char* why) {
        // The layout is handed over on failure too, holding whatever was found up to that point.
        if (layout)
            *layout = found;
        if (!ok)
            setError(reason, QString::fromLatin1(why));
        return ok;
    };
    // The size is tested first, so the null pointer walkGifFile passes for an empty file is never
    // read.
    if (size < 6 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0))
        return done(false, "it is not a GIF");
    if (size < 13)
        return done(false, "it ends before its trailer");
    const auto word = [data](qint64 at) { return int(data[at]) | (int(data[at + 1]) << 8); };
    found.screen = QSize(word(6), word(8));
    qint64 pos = 13;
    // The low three bits n mean 2^(n+1) entries of three bytes: n = 7 gives 256 entries, 768
    // bytes, so the blocks start at 781.
    if (data[10] & 0x80)
        pos += 3 * (qint64(1) << ((data[10] & 0x07) + 1));
    int width = 0;
    int height = 0;

    // Skips a run of sub-blocks; false when the data ends first.
    const auto skipSubBlocks = [&]() {
        for (;;) {
            if (pos >= size)
                return false;
            const int length = data[pos++];
            if (length == 0)
                return true;
            // This may step past the end; the check at the top of the loop catches that before the
            // next read.
            pos += length;
        }
    };

    while (pos < size) {
        const uchar block = data[pos++];
        // The trailer ends the walk, so bytes after it are not looked at.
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
            // Left edge plus width: an image 50 wide placed at 10 reaches 60.
            width = qMax(width, word(pos) + word(pos + 4));
            height = qMax(height, word(pos + 2) + word(pos + 6));
            const uchar flags = data[pos + 8];
            pos += 9;
            if (flags & 0x80)
                pos += 3 * (qint64(1) << ((flags & 0x07) + 1));
            ++pos; // LZW minimum code size
            // Counted before its data is walked, so an image cut short is included.
            ++found.images;
            if (!skipSubBlocks())
                break;
        } else {
            found.extent = QSize(width, height);
            return done(false, "it holds a block no GIF has");
        }
    }
    found.extent = QSize(width, height);
    return done(false, "it ends before its trailer");
}

bool walkGifFile(int fd, qint64 size, GifLayout* layout, QString* reason)
{
    if (size <= 0)
        return walkGif(nullptr, 0, layout, reason);
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
        const bool ok = walkGif(static_cast<const uchar*>(mapped), size, layout, reason);
        ::munmap(mapped, size_t(size));
        return ok;
    }
    // A file that cannot be mapped is read; a GIF too large to hold is not one this program made.
    QByteArray bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return failWith(reason, QStringLiteral("it cannot be read back (not enough memory)"));
    }
    // pread may return fewer bytes than asked for, so the offset advances by what arrived; the
    // descriptor's own position stays put.
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before `size`; that sets no errno, hence EIO.
        if (n <= 0)
            return failWith(reason, QStringLiteral("it cannot be read back (%1)")
                                        .arg(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO))));
        done += n;
    }
    return walkGif(reinterpret_cast<const uchar*>(bytes.constData()), size, layout, reason);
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
