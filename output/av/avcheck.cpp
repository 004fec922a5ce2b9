/*
 * Reads a finished APNG, MP4 or WebM back through libavformat and compares it with what was meant
 * to be written. checkAvFile() goes from the container to its single stream, then to the codec and
 * size, and last to the packets, stopping at the first mismatch. The first packet also goes
 * through a real decoder in firstFrameDecodes(); the others are only counted. The structs before
 * it release the FFmpeg objects on every return path.
 */
#include "output/av/avcheck.h"

#include "base/errortext.h"
#include "output/av/avstorage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

namespace {

bool damaged(QString* error, OutputFormat format, const QString& why)
{
    return failWith(error, QStringLiteral("The %1 written is damaged (%2).").arg(formatName(format), why));
}

// The codec expected in each container. GIF and WebP have none here, as they are not among the
// formats this check reads.
AVCodecID codecOf(OutputFormat format)
{
    switch (format) {
    case OutputFormat::Apng:
        return AV_CODEC_ID_APNG;
    case OutputFormat::Mp4:
        return AV_CODEC_ID_H264;
    case OutputFormat::WebM:
        return AV_CODEC_ID_VP9;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// Owns the demuxer and its I/O separately, because libavformat does not close an I/O context
// supplied by the caller. The demuxer goes first, since it still points to the I/O.
struct Input
{
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    ~Input()
    {
        avformat_close_input(&context);
        closeAvio(&io);
    }
};

struct CodecDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };

// Whether `packet` (the stream's first) decodes into a picture of the stream's size.
bool firstFrameDecodes(const AVStream* stream, const AVPacket* packet)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return false;
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!decoder || !frame || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return false;
    // One picture gains nothing from several decoding threads.
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return false;
    if (avcodec_send_packet(decoder.get(), packet) < 0)
        return false;
    // A null packet tells the decoder that no more input follows. Without it, a decoder that holds
    // pictures back for reordering could ask for more data instead of returning this one.
    avcodec_send_packet(decoder.get(), nullptr);
    return avcodec_receive_frame(decoder.get(), frame.get()) == 0
           && frame->width == stream->codecpar->width && frame->height == stream->codecpar->height;
}

} // namespace

bool checkAvFile(int fd, OutputFormat format, int width, int height, int frameCount, QString* error)
{
    Input input;
    QString ioFailure;
    input.io = openAvio(fd, false, &ioFailure);
    input.context = avformat_alloc_context();
    if (!input.io || !input.context)
        return failWith(error, QStringLiteral("Not enough memory to read the %1 back.").arg(formatName(format)));
    // Set before opening, so that libavformat reads through this I/O; no file name is passed for
    // it to open. If opening fails, libavformat frees the context and nulls the pointer, and the
    // destructor has only the I/O left to close.
    input.context->pb = input.io;
    int code = avformat_open_input(&input.context, nullptr, nullptr, nullptr);
    // A reason recorded by the I/O says more than libavformat's code, so it is preferred when
    // there is one.
    if (code < 0)
        return damaged(error, format, QStringLiteral("it cannot be opened: %1")
                                          .arg(ioFailure.isEmpty() ? avErrorText(code) : ioFailure));
    code = avformat_find_stream_info(input.context, nullptr);
    if (code < 0)
        return damaged(error, format, avErrorText(code));
    if (input.context->nb_streams != 1)
        return damaged(error, format, QStringLiteral("it holds %1 streams, not one")
                                          .arg(input.context->nb_streams));
    const AVStream* stream = input.context->streams[0];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || parameters->codec_id != codecOf(format))
        return damaged(error, format, QStringLiteral("its stream is %1")
                                          .arg(QLatin1String(avcodec_get_name(parameters->codec_id))));
    // Checked before any decoding, so the stream size that firstFrameDecodes() compares with is
    // already known to be the wanted one.
    if (parameters->width != width || parameters->height != height)
        return damaged(error, format, QStringLiteral("its frames are %1 x %2 pixels, not %3 x %4")
                                          .arg(parameters->width)
                                          .arg(parameters->height)
                                          .arg(width)
                                          .arg(height));

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet)
        return failWith(error, QStringLiteral("Not enough memory to read the %1 back.").arg(formatName(format)));
    int frames = 0;
    // The code is kept after the loop, where it tells the end of the file from a failed read.
    while ((code = av_read_frame(input.context, packet.get())) >= 0) {
        if (frames == 0 && !firstFrameDecodes(stream, packet.get())) {
            av_packet_unref(packet.get());
            return damaged(error, format, QStringLiteral("its first frame cannot be decoded"));
        }
        ++frames;
        // The packet is reused, so its data is released before the next read fills it.
        av_packet_unref(packet.get());
    }
    // A read error is reported as such, rather than as a wrong frame count.
    if (code != AVERROR_EOF)
        return damaged(error, format, ioFailure.isEmpty() ? avErrorText(code) : ioFailure);
    // Both missing and extra frames fail: where 54 are expected, 53 and 55 are both refused.
    if (frames != frameCount)
        return damaged(error, format, QStringLiteral("it holds %1 frames, not %2").arg(frames).arg(frameCount));
    return true;
}
