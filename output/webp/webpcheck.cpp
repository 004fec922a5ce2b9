/*
 * Verifies a written animated WebP by mapping it into memory and walking it with libwebp's
 * demuxer. The overload that takes a rate only builds the list of delays; the other does the
 * checks, from the file as a whole (size, parse state, RIFF length) to the canvas and counts, and
 * then frame by frame. The first mismatch ends the check with a message. The demuxer and the frame
 * iterator point into the mapping, so the mapping is created before them and destroyed after them.
 */
#include "output/webp/webpcheck.h"

#include "base/errortext.h"
#include "output/timeline.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// The file mapped read-only for as long as it is looked at.
class Mapping
{
public:
    Mapping(int fd, size_t size) : m_size(size)
    {
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        // mmap reports failure as MAP_FAILED, which is not null; storing null instead lets the
        // caller and the destructor use one plain test.
        m_data = data == MAP_FAILED ? nullptr : data;
    }
    ~Mapping()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }

private:
    void* m_data = nullptr;
    size_t m_size = 0;
};

bool damaged(QString* error, const QString& what)
{
    return failWith(error, QStringLiteral("The WebP file came out damaged: %1.").arg(what));
}

} // namespace

bool checkWebpAnimation(int fd, int frameSize, int frameCount, int fps, QString* error,
                        int loopCount)
{
    return checkWebpAnimation(fd, frameSize, frameDelaysMs(fps, frameCount), error, loopCount);
}

bool checkWebpAnimation(int fd, int frameSize, const QList<int>& delays, QString* error,
                        int loopCount)
{
    const int frameCount = int(delays.size());
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return failWith(error, QStringLiteral("Could not read the WebP file back: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno))));
    // The RIFF tag, its length and the WEBP tag take 12 bytes. This also keeps an empty file from
    // mmap, which refuses a zero size, and makes bytes 4 to 7 readable below.
    if (info.st_size < 12)
        return damaged(error, QStringLiteral("it is only %1 bytes long").arg(qint64(info.st_size)));
    const size_t size = size_t(info.st_size);
    const Mapping mapping(fd, size);
    if (!mapping.data())
        return failWith(error, QStringLiteral("Could not read the WebP file back: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno))));

    const WebPData data{mapping.data(), size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const auto deleteDemux = [](WebPDemuxer* d) { WebPDemuxDelete(d); };
    // The partial parser hands back a state even for an incomplete file, which is how a cut-off
    // file is told from a malformed one. It can return a demuxer for an unfinished file too, so a
    // non-null pointer is not enough and the state must be DONE.
    std::unique_ptr<WebPDemuxer, decltype(deleteDemux)> demux(WebPDemuxPartial(&data, &state),
                                                              deleteDemux);
    if (!demux || state != WEBP_DEMUX_DONE)
        return damaged(error, state == WEBP_DEMUX_PARSED_HEADER || state == WEBP_DEMUX_PARSING_HEADER
                                  ? QStringLiteral("it ends early")
                                  : QStringLiteral("libwebp cannot parse it"));
    // The RIFF length must be the file's: a reader takes nothing past it.
    const quint32 riffLength = quint32(data.bytes[4]) | quint32(data.bytes[5]) << 8
                               | quint32(data.bytes[6]) << 16 | quint32(data.bytes[7]) << 24;
    // The RIFF length leaves out its own tag and length field, 8 bytes: a file of 1000 bytes must
    // say 992. The sum is done in 64 bits so that a length near the 32-bit limit cannot wrap.
    if (qint64(riffLength) + 8 != qint64(size))
        return damaged(error, QStringLiteral("its RIFF length says %1 bytes, the file has %2")
                                  .arg(qint64(riffLength) + 8)
                                  .arg(qint64(size)));

    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    const int width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const int frames = int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
    // A still WebP parses just as well, so the flag has to be tested separately.
    if (!(flags & ANIMATION_FLAG))
        return damaged(error, QStringLiteral("it is not marked as an animation"));
    if (width != frameSize || height != frameSize)
        return damaged(error, QStringLiteral("its canvas is %1 x %2 pixels, not %3 x %3")
                                  .arg(width).arg(height).arg(frameSize));
    if (frames != frameCount)
        return damaged(error, QStringLiteral("it holds %1 frames, not %2").arg(frames).arg(frameCount));
    const int loops = int(WebPDemuxGetI(demux.get(), WEBP_FF_LOOP_COUNT));
    if (loops != loopCount)
        return damaged(error, loopCount == 0 ? QStringLiteral("it does not loop forever")
                                 : loops == 0 ? QStringLiteral("it loops forever, not %1 times").arg(loopCount)
                                              : QStringLiteral("it plays %1 times, not %2")
                                                    .arg(loops)
                                                    .arg(loopCount));

    WebPIterator frame;
    // libwebp numbers frames from 1, and 0 would ask for the last one; `index` below counts from 0
    // to match `delays`.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
        return damaged(error, QStringLiteral("its first frame cannot be read"));
    const auto releaseIterator = [](WebPIterator* it) { WebPDemuxReleaseIterator(it); };
    // Declared after the demuxer, so the iterator is released before the demuxer it belongs to is
    // deleted, on every return.
    std::unique_ptr<WebPIterator, decltype(releaseIterator)> iterator(&frame, releaseIterator);
    int index = 0;
    do {
        // The first frame is whole; the others may cover only what changed, inside the canvas.
        const bool whole = frame.x_offset == 0 && frame.y_offset == 0 && frame.width == frameSize
                           && frame.height == frameSize;
        // On a canvas of 512, a later frame at x 220 that is 300 wide ends at 520 and is refused.
        if (index == 0 ? !whole
                       : frame.x_offset < 0 || frame.y_offset < 0 || frame.width < 1 || frame.height < 1
                             || frame.x_offset + frame.width > frameSize
                             || frame.y_offset + frame.height > frameSize)
            return damaged(error, index == 0 ? QStringLiteral("frame 0 does not cover the canvas")
                                             : QStringLiteral("frame %1 lies outside the canvas").arg(index));
        // The frame count was compared with the size of `delays` above, which keeps `index` inside
        // the list.
        if (frame.duration != delays.at(index))
            return damaged(error, QStringLiteral("frame %1 lasts %2 ms, not %3 ms")
                                      .arg(index).arg(frame.duration).arg(delays.at(index)));
        // The picture's own header: a VP8 or VP8L bitstream of the frame's size.
        WebPBitstreamFeatures features;
        // Parses the bitstream's header without decoding pixels; its size must agree with the one
        // the container states for the frame.
        if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK
            || features.width != frame.width || features.height != frame.height)
            return damaged(error, QStringLiteral("the picture of frame %1 cannot be read").arg(index));
        ++index;
    } while (WebPDemuxNextFrame(&frame));
    // WebPDemuxNextFrame returns 0 both after the last frame and when it cannot get the next, so
    // the frames actually visited are counted against the expected number.
    if (index != frameCount)
        return damaged(error, QStringLiteral("it holds %1 frames, not %2").arg(index).arg(frameCount));
    return true;
}
