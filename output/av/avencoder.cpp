#include "output/av/avencoder.h"

#include <QPainter>

#include "base/errortext.h"
#include "base/imagethreads.h"
#include "base/runcontrol.h"
#include "output/addressspace.h"
#include "output/av/apngpalette.h"
#include "output/av/avstorage.h"
#include "output/encoder.h"
#include "output/timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Frames the APNG palette is chosen from, spread evenly over the loop.
constexpr int kPaletteSamples = 12;

// The quality scale on the video codecs' constant-quality knobs: 0 is the codec's coarsest
// (x264's CRF 51, VP9's 63), the default 80 a CRF of 19 and 23, near the field's "visually
// lossless", and 100 as fine as these players take without a lossless profile.
int h264Crf(int quality) { return int(std::lround(51 - 0.4 * std::clamp(quality, 0, 100))); }
int vp9Crf(int quality) { return int(std::lround(63 - 0.5 * std::clamp(quality, 0, 100))); }

// A key frame at least every kVideoKeyFrameInterval frames: the field's usual ten seconds at
// 25 fps, so a player can start and seek anywhere in a long loop.
constexpr int kKeyFrameInterval = kVideoKeyFrameInterval;

// The video codecs' own threads (see openCodec).
constexpr int kCodecThreads = 8;

// x264 and libvpx say "Generic error in an external library" or "Invalid argument" when an
// allocation of theirs is refused; under a memory limit that is what their failure is, and the
// message says so (with the run's figures, added by the pipeline), keeping their words.
QString codecText(int code)
{
    const QString text = avErrorText(code);
    if (code == AVERROR(ENOMEM) || addressSpaceLeft() >= 0)
        return QStringLiteral("not enough memory (%1)").arg(text);
    return text;
}

struct CodecDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
using CodecContext = std::unique_ptr<AVCodecContext, CodecDeleter>;

// Closing x264 waits for the frames its threads are coding, a third of a second at 1024 px: a
// cancelled run leaves its codec to close on a thread of its own, so the cancel ends the run at
// once. The program's exit waits for those closes (a second at most), so no codec thread is
// still running when the process's libraries go away.
class ClosingCodecs
{
public:
    static ClosingCodecs& instance()
    {
        // Never destroyed (a close that outlasts the wait still finds it); the waiter made with
        // it is, at exit, before anything made earlier.
        static ClosingCodecs* const closing = new ClosingCodecs;
        static const struct WaitAtExit
        {
            ~WaitAtExit() { closing->waitForAll(); }
        } waitAtExit;
        return *closing;
    }

    void close(CodecContext codec)
    {
        AVCodecContext* raw = codec.release();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_open;
        }
        try {
            std::thread([this, raw] {
                CodecDeleter()(raw);
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_open;
                m_closed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            CodecDeleter()(raw); // no thread to be had: closed here, as an ended run's
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_open;
        }
    }

    void waitForAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_closed.wait_for(lock, std::chrono::seconds(1), [this] { return m_open == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_closed;
    int m_open = 0;
};
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwsDeleter { void operator()(SwsContext* s) const { sws_freeContext(s); } };
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Sws = std::unique_ptr<SwsContext, SwsDeleter>;

struct Dictionary
{
    AVDictionary* entries = nullptr;
    ~Dictionary() { av_dict_free(&entries); }
    void set(const char* key, const QString& value)
    {
        av_dict_set(&entries, key, value.toUtf8().constData(), 0);
    }
};

QString failure(int index, const QString& why)
{
    return QStringLiteral("Could not encode frame %1: %2").arg(index).arg(why);
}

class AvEncoder : public FrameEncoder
{
public:
    explicit AvEncoder(OutputFormat format) : m_format(format)
    {
        // The libraries' own chatter would reach the terminal; every failure comes back as a
        // code this encoder turns into its message.
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    }

    ~AvEncoder() override
    {
        if (m_codec && m_setup.cancelled && m_setup.cancelled())
            ClosingCodecs::instance().close(std::move(m_codec));
        if (m_muxer) {
            closeAvio(&m_muxer->pb);
            avformat_free_context(m_muxer);
        }
    }

    bool begin(const EncoderSetup& setup, const FrameSampler& sample, QByteArray* head,
               QString* error) override
    {
        head->clear();
        m_setup = setup;
        const QString name = formatName(m_format);
        if (setup.frameSize <= 0 || setup.frameCount <= 0 || setup.fps <= 0)
            return failWith(error, QStringLiteral("Nothing to write as %1.").arg(name));
        if (m_format == OutputFormat::Mp4 && setup.background.alpha() < 255)
            return failWith(error, QStringLiteral("An MP4 cannot be transparent: choose a Black or "
                                                  "White background for it, or save a WebM, APNG, "
                                                  "WebP or GIF to keep the transparency."));
        m_alpha = m_format == OutputFormat::Apng
                  || (m_format == OutputFormat::WebM && setup.background.alpha() < 255);
        m_source = setup.frameSize;
        // H.264 in 4:2:0 codes whole pairs of rows and columns.
        m_width = m_height = storedFrameSize(m_format, m_source);
        m_pixelFormat = pixelFormat();
        m_delays = frameDelays(setup, 1000);
        // Frames that follow each other evenly are timed in frames, as a video player expects;
        // an uneven timeline (a rest, an easing) keeps its own times to the millisecond.
        m_millisecondTimes = m_format == OutputFormat::Apng || !setup.timeline.isEven();

        if (m_pixelFormat == AV_PIX_FMT_PAL8) {
            QList<int> indices;
            const int count = std::min(kPaletteSamples, setup.frameCount);
            for (int k = 0; k < count; ++k)
                indices.append(int(qint64(k) * setup.frameCount / count));
            QList<QImage> frames;
            if (!sample(indices, &frames, error))
                return false;
            if (!m_palette.choose(frames, setup.quality, error))
                return false;
        }
        return m_scratch.open(error) && openCodec(error) && openMuxer(error);
    }

    bool encodesInOrder() const override { return true; }

    // The frame in the codec's pixel format, its planes packed one after the other.
    bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString* error) override
    {
        if (index < 0 || index >= m_setup.frameCount)
            return failWith(error, failure(index, QStringLiteral("no such frame.")));
        if (frame.width() != m_source || frame.height() != m_source)
            return failWith(error, failure(index, QStringLiteral("it is %1 x %2 pixels, not %3 x %3.")
                                                      .arg(frame.width())
                                                      .arg(frame.height())
                                                      .arg(m_source)));
        QString why;
        const bool ok = m_pixelFormat == AV_PIX_FMT_PAL8 ? toPalette(frame, bytes, &why)
                        : m_pixelFormat == AV_PIX_FMT_RGBA ? toRgba(frame, bytes, &why)
                                                           : toYuv(std::move(frame), bytes, &why);
        return ok || failWith(error, failure(index, why));
    }

    bool takeInOrder(int index, QByteArray* bytes, QString* error) override
    {
        Frame frame(av_frame_alloc());
        if (!frame)
            return failWith(error, failure(index, QStringLiteral("not enough memory")));
        frame->format = m_pixelFormat;
        frame->width = m_width;
        frame->height = m_height;
        int code = av_frame_get_buffer(frame.get(), 0);
        if (code < 0)
            return failWith(error, failure(index, avErrorText(code)));
        uint8_t* planes[4] = {};
        int strides[4] = {};
        if (av_image_fill_arrays(planes, strides, reinterpret_cast<const uint8_t*>(bytes->constData()),
                                 m_pixelFormat, m_width, m_height, 1)
            != bytes->size())
            return failWith(error, failure(index, QStringLiteral("it was not prepared")));
        av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(planes), strides,
                      m_pixelFormat, m_width, m_height);
        bytes->clear();
        frame->pts = m_millisecondTimes ? m_startMs : index;
        m_startMs += m_delays.at(index);
        code = avcodec_send_frame(m_codec.get(), frame.get());
        if (code < 0)
            return failWith(error, failure(index, codecText(code)));
        return writePackets(error);
    }

    qint64 bytesPerFrame() const override
    {
        // The drawn frame, its straight-alpha copy and its converted planes, and the codec's own
        // frames in flight (x264 and libvpx keep a few dozen for their look-ahead, shared by the
        // whole run, counted here a part per frame).
        return qint64(m_width) * m_height * 16;
    }

    bool finish(qint64, QByteArray* tail, QList<FilePatch>*, QString* error) override
    {
        tail->clear();
        int code = avcodec_send_frame(m_codec.get(), nullptr);
        if (code < 0 && code != AVERROR_EOF)
            return failWith(error, QStringLiteral("Could not finish the %1: %2")
                                       .arg(formatName(m_format), codecText(code)));
        if (!writePackets(error))
            return false;
        code = av_write_trailer(m_muxer);
        closeAvio(&m_muxer->pb);
        if (code < 0 || !m_ioFailure.isEmpty())
            return failWith(error, writeFailure(code));
        return true;
    }

    bool drainInto(const Append& append, QString* error) override
    {
        return m_scratch.copyOut(append, error);
    }

private:
    AVPixelFormat pixelFormat() const
    {
        switch (m_format) {
        case OutputFormat::Apng:
            return m_setup.quality >= 100 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_PAL8;
        case OutputFormat::WebM:
            return m_alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
        default:
            return AV_PIX_FMT_YUV420P;
        }
    }

    bool openCodec(QString* error)
    {
        const char* codecName = m_format == OutputFormat::Apng  ? "apng"
                                : m_format == OutputFormat::Mp4 ? "libx264"
                                                                : "libvpx-vp9";
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
        if (!codec)
            return failWith(error, QStringLiteral("This FFmpeg has no %1 encoder (%2).")
                                       .arg(formatName(m_format), QLatin1String(codecName)));
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec)
            return failWith(error, QStringLiteral("Not enough memory to start the %1 encoder.")
                                       .arg(formatName(m_format)));
        AVCodecContext* c = m_codec.get();
        c->width = m_width;
        c->height = m_height;
        c->pix_fmt = m_pixelFormat;
        c->sample_aspect_ratio = AVRational{1, 1};
        Dictionary options;
        // The loop's own timeline, to the millisecond, as the GIF and WebP keep it, or one tick
        // a frame.
        c->time_base = m_millisecondTimes ? AVRational{1, 1000} : AVRational{1, m_setup.fps};
        if (m_format == OutputFormat::Apng) {
            // Lossless RGBA compresses best with each row's own filter; palette indices with none.
            options.set("pred", m_pixelFormat == AV_PIX_FMT_RGBA ? QStringLiteral("mixed")
                                                                 : QStringLiteral("none"));
        } else {
            c->framerate = AVRational{m_setup.fps, 1};
            c->gop_size = kKeyFrameInterval;
            c->color_range = AVCOL_RANGE_MPEG;
            c->colorspace = AVCOL_SPC_BT709;
            c->color_primaries = AVCOL_PRI_BT709;
            c->color_trc = AVCOL_TRC_BT709;
            // The run's workers only draw the frames ahead of the codec, a few at a time, so the
            // codec's own threads take the cores. x264 and libvpx split the work by their thread
            // count, and the split shows in the bytes: a count of its own, whatever the cores,
            // keeps the file the same on every machine. A codec refused its threads fails
            // without saying why, so they are asked of the system first.
            // (Under a memory limit a thread is refused for want of room for its stack.)
            if (!canStartThreads(kCodecThreads, error)) {
                if (addressSpaceLeft() >= 0)
                    failWith(error, QStringLiteral("Not enough memory to start the %1 encoder's threads.")
                                        .arg(formatName(m_format)));
                return false;
            }
            c->thread_count = kCodecThreads;
            if (m_format == OutputFormat::Mp4) {
                options.set("preset", QStringLiteral("medium"));
                options.set("crf", QString::number(h264Crf(m_setup.quality)));
            } else {
                c->bit_rate = 0; // constant quality
                options.set("crf", QString::number(vp9Crf(m_setup.quality)));
                options.set("deadline", QStringLiteral("good"));
                options.set("cpu-used", QStringLiteral("4"));
                options.set("row-mt", QStringLiteral("1"));
            }
        }
        m_containerWantsHeader = m_format != OutputFormat::Apng;
        if (m_containerWantsHeader)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int code = avcodec_open2(c, codec, &options.entries);
        if (code < 0)
            return failWith(error, QStringLiteral("Could not start the %1 encoder: %2")
                                       .arg(formatName(m_format), codecText(code)));
        return true;
    }

    bool openMuxer(QString* error)
    {
        const char* muxerName = m_format == OutputFormat::Apng  ? "apng"
                                : m_format == OutputFormat::Mp4 ? "mp4"
                                                                : "webm";
        int code = avformat_alloc_output_context2(&m_muxer, nullptr, muxerName, nullptr);
        if (code < 0 || !m_muxer)
            return failWith(error, QStringLiteral("Could not start the %1 file: %2")
                                       .arg(formatName(m_format), avErrorText(code)));
        m_muxer->pb = openAvio(m_scratch.descriptor(), true, &m_ioFailure);
        if (!m_muxer->pb)
            return failWith(error, QStringLiteral("Not enough memory to write the %1.")
                                       .arg(formatName(m_format)));
        letReopen(m_muxer, m_scratch.descriptor());
        // The WebM muxer draws its track and segment ids at random: bit-exact, they follow from
        // the values alone, so the same values give the same file every time.
        if (m_format == OutputFormat::WebM)
            m_muxer->flags |= AVFMT_FLAG_BITEXACT;
        m_stream = avformat_new_stream(m_muxer, nullptr);
        if (!m_stream)
            return failWith(error, QStringLiteral("Not enough memory to write the %1.")
                                       .arg(formatName(m_format)));
        m_stream->time_base = m_codec->time_base;
        if (m_format != OutputFormat::Apng && !m_millisecondTimes)
            m_stream->avg_frame_rate = AVRational{m_setup.fps, 1};
        code = avcodec_parameters_from_context(m_stream->codecpar, m_codec.get());
        if (code < 0)
            return failWith(error, avErrorText(code));
        if (m_alpha && m_format == OutputFormat::WebM)
            av_dict_set(&m_stream->metadata, "alpha_mode", "1", 0);

        Dictionary options;
        if (m_format == OutputFormat::Apng) {
            options.set("plays", QString::number(std::clamp(m_setup.loopCount, 0, 65535)));
            // The last frame lasts its own share of the loop too (the muxer would repeat the
            // delay before it).
            options.set("final_delay", QStringLiteral("%1/1000").arg(m_delays.constLast()));
        } else if (m_format == OutputFormat::Mp4) {
            // The index in front of the frames: a browser or an upload starts playing before
            // the whole file is in.
            options.set("movflags", QStringLiteral("+faststart"));
        }
        code = avformat_write_header(m_muxer, &options.entries);
        if (code < 0)
            return failWith(error, writeFailure(code));
        return true;
    }

    // A write the muxer could not make: into the scratch file (the system's reason, and the
    // folder it is in, which may be full), or for a reason of its own.
    QString writeFailure(int code) const
    {
        if (m_ioFailure.isEmpty())
            return QStringLiteral("Could not write the %1: %2").arg(formatName(m_format), avErrorText(code));
        return QStringLiteral("Could not write the %1 in %2: %3")
            .arg(formatName(m_format), m_scratch.folder(), m_ioFailure);
    }

    bool writePackets(QString* error)
    {
        Packet packet(av_packet_alloc());
        if (!packet)
            return failWith(error, QStringLiteral("Not enough memory to write the %1.")
                                       .arg(formatName(m_format)));
        for (;;) {
            // The codec's flush at the end can take a second of a large video: a cancel stops it.
            if (m_setup.cancelled && m_setup.cancelled())
                return failWith(error, QString::fromLatin1(cancelledRunText()));
            int code = avcodec_receive_packet(m_codec.get(), packet.get());
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
                return true;
            if (code < 0)
                return failWith(error, QStringLiteral("Could not encode the %1: %2")
                                           .arg(formatName(m_format), codecText(code)));
            av_packet_rescale_ts(packet.get(), m_codec->time_base, m_stream->time_base);
            packet->stream_index = m_stream->index;
            code = av_interleaved_write_frame(m_muxer, packet.get());
            if (code < 0)
                return failWith(error, writeFailure(code));
        }
    }

    bool toPalette(const QImage& frame, QByteArray* bytes, QString* why) const
    {
        if (!m_palette.remap(frame, bytes, why))
            return false;
        const auto& entries = m_palette.entries();
        bytes->append(reinterpret_cast<const char*>(entries.data()), AVPALETTE_SIZE);
        return true;
    }

    static bool toRgba(const QImage& frame, QByteArray* bytes, QString* why)
    {
        const QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
        if (rgba.isNull())
            return failWith(why, QStringLiteral("not enough memory"));
        const qsizetype row = qsizetype(rgba.width()) * 4;
        bytes->resize(row * rgba.height());
        for (int y = 0; y < rgba.height(); ++y)
            std::copy_n(rgba.constScanLine(y), row, bytes->data() + y * row);
        return true;
    }

    // The frame as straight-alpha BGRA (Qt's ARGB32 in memory), shown over the background when
    // the file has no alpha, and grown to the coded size by repeating its last column and row.
    QImage prepared(QImage frame) const
    {
        if (m_alpha)
            return frame.convertToFormat(QImage::Format_ARGB32);
        QImage canvas(m_width, m_height, QImage::Format_ARGB32);
        if (canvas.isNull())
            return canvas;
        canvas.fill(m_setup.background);
        {
            QPainter painter(&canvas);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.drawImage(0, 0, frame);
        }
        for (int y = 0; y < m_height; ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
            const QRgb* from = reinterpret_cast<const QRgb*>(canvas.constScanLine(std::min(y, m_source - 1)));
            for (int x = (y < m_source ? m_source : 0); x < m_width; ++x)
                line[x] = from[std::min(x, m_source - 1)];
        }
        return canvas;
    }

    bool toYuv(QImage frame, QByteArray* bytes, QString* why) const
    {
        const QImage bgra = prepared(std::move(frame));
        if (bgra.isNull())
            return failWith(why, QStringLiteral("not enough memory"));
        const int size = av_image_get_buffer_size(m_pixelFormat, m_width, m_height, 1);
        bytes->resize(size);
        uint8_t* planes[4] = {};
        int strides[4] = {};
        av_image_fill_arrays(planes, strides, reinterpret_cast<uint8_t*>(bytes->data()), m_pixelFormat,
                             m_width, m_height, 1);
        Sws sws(sws_getContext(m_width, m_height, AV_PIX_FMT_BGRA, m_width, m_height, m_pixelFormat,
                               SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr,
                               nullptr, nullptr));
        if (!sws)
            return failWith(why, QStringLiteral("its colours could not be converted"));
        // Full-range RGB into BT.709's studio range, as the stream is tagged.
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        const uint8_t* source[4] = {bgra.constBits(), nullptr, nullptr, nullptr};
        const int sourceStride[4] = {int(bgra.bytesPerLine()), 0, 0, 0};
        sws_scale(sws.get(), source, sourceStride, 0, m_height, planes, strides);
        return true;
    }

    const OutputFormat m_format;
    EncoderSetup m_setup;
    bool m_alpha = false;
    bool m_containerWantsHeader = false;
    int m_source = 0;
    int m_width = 0;
    int m_height = 0;
    AVPixelFormat m_pixelFormat = AV_PIX_FMT_NONE;
    QList<int> m_delays;
    qint64 m_startMs = 0;
    bool m_millisecondTimes = false;
    ApngPalette m_palette;
    AvScratchFile m_scratch;
    CodecContext m_codec;
    AVFormatContext* m_muxer = nullptr;
    AVStream* m_stream = nullptr;
    QString m_ioFailure;
};

} // namespace

std::unique_ptr<FrameEncoder> makeAvEncoder(OutputFormat format)
{
    return std::make_unique<AvEncoder>(format);
}
