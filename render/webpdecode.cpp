/*
 * Decodes one still WebP picture into a QImage and can be stopped between blocks of input. The
 * whole device is read into memory, libwebp's demuxer finds the picture's data there, and an
 * incremental decoder writes the pixels straight into the QImage. The bytes read and the pixels
 * are therefore declared before the decoder, which uses both. `image` is assigned only once
 * decoding and scaling have succeeded, so any other result leaves it as it was.
 */
#include "render/webpdecode.h"

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <new>

#include <webp/decode.h>
#include <webp/demux.h>

namespace {

// Data handed to the decoder between two looks at the cancel flag: about 15 ms of decoding of a
// photo, lossy or lossless.
constexpr size_t kBlock = 256 * 1024;

QString statusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return QStringLiteral("not enough memory");
    case VP8_STATUS_INVALID_PARAM:
        return QStringLiteral("invalid parameter");
    case VP8_STATUS_BITSTREAM_ERROR:
        return QStringLiteral("bad data");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return QStringLiteral("a feature libwebp does not support");
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return QStringLiteral("the data ends early");
    default:
        return QStringLiteral("libwebp status %1").arg(int(status));
    }
}

// Owns the demuxer and the iterator filled from it. The iterator is released first, while its
// demuxer still exists, and only if a frame was obtained, which is what `hasFrame` records.
struct Demuxer
{
    WebPDemuxer* demuxer = nullptr;
    WebPIterator frame{};
    bool hasFrame = false;
    ~Demuxer()
    {
        if (hasFrame)
            WebPDemuxReleaseIterator(&frame);
        WebPDemuxDelete(demuxer);
    }
};

struct IncrementalDecoder
{
    WebPIDecoder* decoder = nullptr;
    ~IncrementalDecoder() { WebPIDelete(decoder); }
};

} // namespace

PictureDecode decodeWebp(QIODevice* device, const QSize& scaledSize,
                      const std::atomic<bool>* cancelled, QImage* image, QString* message)
{
    // A null flag means the decode cannot be cancelled. Relaxed order is enough, as no other data
    // is read on the strength of the flag.
    const auto isCancelled = [cancelled] {
        return cancelled && cancelled->load(std::memory_order_relaxed);
    };
    // Kept for the animation return, which hands the device back where it was found.
    const qint64 position = device->pos();
    if (!device->seek(0))
        return PictureDecode::Failed;
    QByteArray bytes;
    try {
        bytes = device->readAll();
    } catch (const std::bad_alloc&) {
        return PictureDecode::NoMemory;
    }
    if (isCancelled())
        return PictureDecode::Cancelled;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const size_t size = size_t(bytes.size());

    // The alpha as Qt's reader decides it: from the features at the head of the file.
    WebPBitstreamFeatures file;
    if (WebPGetFeatures(data, size, &file) != VP8_STATUS_OK) {
        *message = QStringLiteral("bad data");
        return PictureDecode::Failed;
    }
    if (file.has_animation) {
        device->seek(position);
        return PictureDecode::NotHandled;
    }
    Demuxer demux;
    const WebPData whole{data, size};
    demux.demuxer = WebPDemux(&whole);
    // libwebp counts frames from 1; 0 would ask for the last one.
    if (!demux.demuxer || !WebPDemuxGetFrame(demux.demuxer, 1, &demux.frame)) {
        *message = QStringLiteral("bad data");
        return PictureDecode::Failed;
    }
    demux.hasFrame = true;

    QImage frame(demux.frame.width, demux.frame.height,
                 file.has_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (frame.isNull())
        return PictureDecode::NoMemory;
    WebPDecBuffer output;
    if (!WebPInitDecBuffer(&output))
        return PictureDecode::Failed;
    // Little-endian B, G, R, A bytes are the image's 0xAARRGGBB words.
    output.colorspace = MODE_BGRA;
    // The decoder neither allocates nor frees the pixels: it writes into the QImage, row by row at
    // the image's own stride.
    output.is_external_memory = 1;
    output.u.RGBA.rgba = frame.bits();
    output.u.RGBA.stride = int(frame.bytesPerLine());
    output.u.RGBA.size = size_t(frame.sizeInBytes());
    IncrementalDecoder incremental;
    incremental.decoder = WebPINewDecoder(&output);
    if (!incremental.decoder)
        return PictureDecode::NoMemory;

    const uint8_t* fragment = demux.frame.fragment.bytes;
    const size_t fragmentSize = demux.frame.fragment.size;
    // Suspended means that more input is wanted. `given` is the total so far, not the size of the
    // new block: a fragment of 600 KiB is passed as 256, 512 and then 600 KiB, and the loop ends
    // there even if the decoder still wants more.
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    // The decoder reads the caller's buffer as it grows: each call hands it one more block.
    for (size_t given = std::min(kBlock, fragmentSize);; given = std::min(given + kBlock, fragmentSize)) {
        if (isCancelled())
            return PictureDecode::Cancelled;
        status = WebPIUpdate(incremental.decoder, fragment, given);
        if (status != VP8_STATUS_SUSPENDED || given == fragmentSize)
            break;
    }
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        return PictureDecode::NoMemory;
    // A decoder still suspended after the last byte ends here too, as a failure.
    if (status != VP8_STATUS_OK) {
        *message = statusText(status);
        return PictureDecode::Failed;
    }
    if (scaledSize.isValid() && scaledSize != frame.size()) {
        frame = frame.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (frame.isNull())
            return PictureDecode::NoMemory;
    }
    *image = std::move(frame);
    return PictureDecode::Done;
}
