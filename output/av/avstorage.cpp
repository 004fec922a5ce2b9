/*
 * Gives FFmpeg's muxers and demuxers file access through a plain descriptor, and supplies a
 * nameless temporary file to put behind it. FFmpeg calls back into the read, write and seek
 * functions here, which work on a cursor owned by each AVIOContext instead of on the descriptor's
 * own offset. Several contexts can therefore share one descriptor, as when a muxer reopens its
 * output to read it while still writing. The contexts never close the descriptor: the scratch file
 * does so in its destructor, so it has to outlive them.
 */
#include "output/av/avstorage.h"

#include <QFile>

#include "base/errortext.h"
#include "base/privatetemp.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kIoBufferBytes = 256 * 1024;

// One reader's or writer's place in a descriptor: every AVIOContext keeps its own position, so
// a muxer's second reader of the same file does not move the writer.
struct Cursor
{
    int fd = -1;
    std::int64_t position = 0;
    QString* failure = nullptr;

    // Keeps only the first failure's text, since later errors are often mere consequences of it,
    // and turns the errno value into FFmpeg's negative code. The string pointed to must live until
    // the context is closed, because the last flush can still write to it.
    int failed(int code)
    {
        if (failure && failure->isEmpty())
            *failure = QString::fromLocal8Bit(std::strerror(code));
        return AVERROR(code);
    }
};

int readPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* cursor = static_cast<Cursor*>(opaque);
    for (;;) {
        const ssize_t got = ::pread(cursor->fd, buffer, size_t(size), cursor->position);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return cursor->failed(errno);
        // FFmpeg expects the end of the data as AVERROR_EOF from a read callback, not as a count
        // of 0.
        if (got == 0)
            return AVERROR_EOF;
        cursor->position += got;
        return int(got);
    }
}

// Repeats until the whole block is stored, as pwrite may take only a part: if it takes 100 of 300
// bytes, the next round writes the remaining 200 from buffer + 100, at a position 100 further on.
int writePacket(void* opaque, uint8_t* buffer, int size)
{
    auto* cursor = static_cast<Cursor*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(cursor->fd, buffer + done, size_t(size - done), cursor->position);
        if (put < 0 && errno == EINTR)
            continue;
        // A write that stores nothing sets no errno, so it is reported as a full disk; going round
        // again could loop forever.
        if (put <= 0)
            return cursor->failed(put < 0 ? errno : ENOSPC);
        cursor->position += put;
        done += int(put);
    }
    return size;
}

int64_t seekTo(void* opaque, int64_t offset, int whence)
{
    auto* cursor = static_cast<Cursor*>(opaque);
    struct stat info;
    const auto fileSize = [cursor, &info]() -> std::int64_t {
        return ::fstat(cursor->fd, &info) == 0 ? std::int64_t(info.st_size) : -1;
    };
    // AVSEEK_FORCE is only a hint that may be combined with the real request, so it is masked off
    // first. AVSEEK_SIZE asks for the file's size and leaves the position alone.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return fileSize();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += cursor->position;
        break;
    case SEEK_END: {
        const std::int64_t end = fileSize();
        if (end < 0)
            return AVERROR(errno);
        // With 1000 bytes in the file, an offset of -100 gives position 900.
        offset += end;
        break;
    }
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    cursor->position = offset;
    return offset;
}

// Undoes the shift made by letReopen(): a stored 8 means descriptor 7, and a null opaque means
// that none was set.
int reopen(AVFormatContext* context, AVIOContext** io, const char*, int flags, AVDictionary**)
{
    // Only a second reader of the file being written is ever asked for (MP4's move of its index).
    if ((flags & AVIO_FLAG_WRITE) || !context->opaque)
        return AVERROR(EPERM);
    *io = openAvio(int(reinterpret_cast<intptr_t>(context->opaque)) - 1, false);
    return *io ? 0 : AVERROR(ENOMEM);
}

int closeReopened(AVFormatContext*, AVIOContext* io)
{
    closeAvio(&io);
    return 0;
}

} // namespace

AvScratchFile::~AvScratchFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool AvScratchFile::open(QString* error)
{
    const QString folder = privateTempFolder();
    if (folder.isEmpty())
        return failWith(error, QStringLiteral("Could not make a temporary file: the temporary "
                                              "folder cannot be used."));
    m_folder = folder;
    const QByteArray path = QFile::encodeName(folder);
    m_fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // A file system without nameless files: a fresh name in our own folder, unlinked at once.
        QByteArray name = path + "/rotoloop-video-XXXXXX";
        // mkostemp replaces the X's in `name` itself, so the unlink below removes the file
        // actually made; the open descriptor keeps its data alive.
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0)
            ::unlink(name.constData());
    }
    if (m_fd < 0)
        return failWith(error, QStringLiteral("Could not make a temporary file in %1: %2")
                                   .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

qint64 AvScratchFile::size() const
{
    struct stat info;
    return m_fd >= 0 && ::fstat(m_fd, &info) == 0 ? qint64(info.st_size) : -1;
}

// Reads with its own offset from 0, so it moves no context's position. Data still in a writer's
// buffer is not in the file yet, so flush or close the writer first. It stops at the first false
// from `append`.
bool AvScratchFile::copyOut(const std::function<bool(const char*, qint64, QString*)>& append,
                            QString* error) const
{
    QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
    qint64 offset = 0;
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer.data(), size_t(buffer.size()), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failWith(error, QStringLiteral("Could not read the temporary file back: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (got == 0)
            return true;
        if (!append(buffer.constData(), qint64(got), error))
            return false;
        offset += got;
    }
}

AVIOContext* openAvio(int fd, bool writable, QString* failure)
{
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    auto* cursor = new Cursor{fd, 0, failure};
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, writable ? 1 : 0, cursor,
                                                  readPacket, writable ? writePacket : nullptr, seekTo)
                             : nullptr;
    // On failure nothing has taken ownership of the buffer or the cursor, so both are released
    // here; av_free accepts null.
    if (!io) {
        av_free(buffer);
        delete cursor;
        return nullptr;
    }
    io->seekable = AVIO_SEEKABLE_NORMAL;
    return io;
}

void closeAvio(AVIOContext** io)
{
    if (!io || !*io)
        return;
    // The flush may call writePacket(), so it must come before the cursor is deleted. The buffer
    // is then freed through the context, as FFmpeg may have replaced the one first allocated.
    avio_flush(*io);
    delete static_cast<Cursor*>((*io)->opaque);
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}

void letReopen(AVFormatContext* context, int fd)
{
    // The descriptor plus one, so that descriptor 0 is not taken for "none".
    context->opaque = reinterpret_cast<void*>(intptr_t(fd) + 1);
    context->io_open = reopen;
    context->io_close2 = closeReopened;
}

QString avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}
