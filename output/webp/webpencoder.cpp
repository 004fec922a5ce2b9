#include "output/webp/webpencoder.h"

#include "output/addressspace.h"

#include <QThread>

#include "output/encoder.h"
#include "base/errortext.h"
#include "output/framesamples.h"
#include "output/framestream.h"
#include "output/gif/gifframes.h"
#include "base/runcontrol.h"
#include "output/timeline.h"
#include "output/webp/webpcoding.h"
#include "output/webp/webpcontainer.h"
#include "output/webp/webpframes.h"

#include <algorithm>
#include <atomic>

namespace {

// Frames drawn in begin() to choose the coding from, spread over the loop.
constexpr int kCodingSamples = 4;
// Frames the palette coding's palette is chosen from (more in a long loop), as for the GIF.
constexpr int kPaletteSamples = 12;
// The most bytes of sample frames held at once while the palette is chosen.
constexpr qint64 kSampleBatchBytes = qint64(64) << 20;

// What coding one frame takes at its peak: the drawn frame (4 bytes a pixel, un-premultiplied
// where it lies) and libwebp's own buffers, about 16 bytes a pixel lossy or lossless (measured:
// 68 MB for 2048 x 2048), with room for the frame drawn next.
constexpr qint64 kCodingBytesPerPixel = 24;

bool hasTranslucentPixel(const QImage& frame)
{
    if (!frame.hasAlphaChannel())
        return false;
    const QImage argb = frame.format() == QImage::Format_ARGB32_Premultiplied
                                || frame.format() == QImage::Format_ARGB32
                            ? frame
                            : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(row[x]) != 255)
                return true;
    }
    return false;
}

// Lossy VP8 leaves to the canvas only 8 x 8 blocks that stayed the same, which it codes flat for
// next to nothing (see webpFramePatch).
constexpr int kLossyLeaveBlock = 8;

// Streams an animated WebP: every frame a picture of its own, coded on the workers in parallel
// (libwebp's animation encoder works one frame after the other, 7 to 10 times slower here), cut
// to the rectangle where it differs from the frame before and laid over the canvas
// (webpFramePatch), so still parts are neither coded again nor shown anew. The RIFF length and
// the alpha flag are known only at the end and patched into the head.
class WebpEncoder : public FrameEncoder
{
public:
    bool begin(const EncoderSetup& setup, const FrameSampler& sample, QByteArray* head,
               QString* error) override
    {
        if (setup.frameSize <= 0 || setup.frameSize > kWebpMaxCanvas || setup.frameCount <= 0)
            return failWith(error, QStringLiteral("WebP frames are 1 to %1 pixels wide; these are %2.")
                                       .arg(kWebpMaxCanvas)
                                       .arg(setup.frameSize));
        m_size = setup.frameSize;
        m_quality = std::clamp(setup.quality, 0, 100);
        m_delays = frameDelays(setup, 1000);
        m_setup = setup;

        m_coding = WebpCoding::Lossless;
        if (m_quality < kWebpLosslessQuality) {
            QList<int> indices;
            const int count = std::min(kCodingSamples, setup.frameCount);
            for (int k = 0; k < count; ++k)
                indices.append(int(qint64(k) * setup.frameCount / count));
            QList<QImage> frames;
            if (!sample(indices, &frames, error))
                return false;
            // As many sample codings at once as the stage's own budget would run, and a limit on
            // the address space holds.
            int threads = int(std::clamp<qint64>(
                kDefaultEncodingBudget / std::max<qint64>(bytesPerFrame(), 1), 1,
                QThread::idealThreadCount()));
            threads = jobsWithinAddressSpace(threads, bytesPerFrame() + kThreadAddressSpace);
            if (threads < 1) {
                qint64 limit = -1;
                const qint64 left = addressSpaceLeft(&limit);
                return failWith(error, QStringLiteral("Not enough memory to choose the WebP's coding "
                                                      "for frames of %1 x %1: the address space limit "
                                                      "of %2 MB leaves %3 MB.")
                                           .arg(m_size)
                                           .arg(limit >> 20)
                                           .arg(left >> 20));
            }
            QList<QByteArray> coded;
            if (!chooseWebpCoding(frames, m_quality, threads, &m_coding, error, &m_setup.cancelled,
                                  &coded))
                return false;
            // The samples are frames of the run: where the choice coded them as the run would,
            // those frames are not coded again.
            // (Not a palette sample: it had a palette of its own, the run has the loop's.)
            if ((m_quality == kWebpReferenceQuality || m_coding == WebpCoding::Lossless)
                && m_coding != WebpCoding::Palette && !coded.isEmpty())
                m_codedSamples = coded.mid(0, 1);
        }
        if (m_coding == WebpCoding::Palette && !chooseLoopPalette(sample, error))
            return false;
        // Each frame is laid over the one before it: the workers share the frames they draw, in
        // the form the patch compares (cut()).
        m_store = std::make_unique<GifFrameStore>(
            setup.frameCount, sample, [this](QImage* frame) { return cut(frame); },
            setup.everyFrame, setup.cancelled, /*lookBack=*/1, /*keepFirst=*/false);
        *head = webpAnimationHead(m_size, /*alpha=*/false, setup.loopCount);
        return true;
    }

    bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString* error) override
    {
        if (index < 0 || index >= m_delays.size())
            return failWith(error, QStringLiteral("Could not encode frame %1: no such frame.").arg(index));
        if (frame.width() != m_size || frame.height() != m_size)
            return failWith(error, QStringLiteral("Could not encode frame %1: it is %2 x %3 pixels, not %4 x %4.")
                                       .arg(index)
                                       .arg(frame.width())
                                       .arg(frame.height())
                                       .arg(m_size));
        if (hasTranslucentPixel(frame))
            m_alpha.store(true);
        if (!cut(&frame))
            return failWith(error, QStringLiteral("Not enough memory to write frame %1.").arg(index));
        const Working working(*m_store, index);
        m_store->put(index, frame);
        QImage before;
        if (index > 0 && !m_store->take(index - 1, &before, error))
            return false;
        WebpFramePatch patch = webpFramePatch(index > 0 ? &before : nullptr, frame,
                                              m_coding == WebpCoding::Lossy ? kLossyLeaveBlock : 1);
        frame = QImage();
        before = QImage();
        if (patch.picture.isNull())
            return failWith(error, QStringLiteral("Not enough memory to write frame %1.").arg(index));
        // Pixels left to the canvas are transparent in the frame's picture: readers decode it
        // with its alpha only when the file says it has some.
        if (patch.blend)
            m_alpha.store(true);
        // A frame that changes nothing is one transparent pixel, which lossless codes shortest.
        const bool nothing = patch.blend && patch.rect.width() == 1 && patch.rect.height() == 1;
        QByteArray still;
        QByteArray chunks;
        QString why;
        bool coded = false;
        if (index == 0 && !m_codedSamples.isEmpty() && !m_codedSamples.at(0).isEmpty()) {
            // The first sample is the first frame, which is whole.
            still = m_codedSamples.at(0);
            coded = true;
        } else if (m_coding == WebpCoding::Palette && !nothing) {
            coded = encodeWebpMapped(std::move(patch.picture), m_quality, &still, &why, &m_setup.cancelled);
        } else {
            coded = encodeWebpStill(std::move(patch.picture), nothing ? WebpCoding::Lossless : m_coding,
                                    m_quality, &still, &why, &m_setup.cancelled);
        }
        if (!coded) {
            if (why == QLatin1String(cancelledRunText()))
                return failWith(error, why);
            return failWith(error, QStringLiteral("Could not encode frame %1: %2").arg(index).arg(why));
        }
        if (!webpFrameChunks(still, &chunks, &why))
            return failWith(error, QStringLiteral("Could not encode frame %1: %2").arg(index).arg(why));
        still = QByteArray();
        *bytes = webpFrameChunk(patch.rect, m_delays.at(index), patch.blend, chunks);
        return true;
    }

    qint64 bytesPerFrame() const override
    {
        return qint64(m_size) * m_size * kCodingBytesPerPixel;
    }

    bool finish(qint64 bytesSoFar, QByteArray* tail, QList<FilePatch>* patches,
                QString* error) override
    {
        tail->clear();
        if (bytesSoFar > kWebpMaxFileBytes)
            return failWith(error, QStringLiteral("The animation is too large for a WebP file (%1 bytes; "
                                                  "WebP holds at most 4 GiB). Lower the size, the "
                                                  "frame rate, the duration or the quality.")
                                       .arg(bytesSoFar));
        // The RIFF length counts everything after its own field; the alpha flag says whether
        // any frame can show what is behind it.
        patches->append({4, webpRiffLength(bytesSoFar)});
        patches->append({kWebpFlagsOffset, webpFlags(m_alpha.load())});
        return true;
    }

private:
    // A frame being coded keeps the frames it is laid over in the store.
    struct Working
    {
        Working(GifFrameStore& store, int index) : m_store(store), m_index(index) { m_store.started(index); }
        ~Working() { m_store.finished(m_index); }
        Working(const Working&) = delete;
        Working& operator=(const Working&) = delete;
        GifFrameStore& m_store;
        int m_index;
    };

    // A frame as it is compared with its neighbours: premultiplied, or in the palette coding
    // already mapped to the loop's palette, so that a pixel the palette shows the same counts as
    // unchanged (and is left to the canvas) even where the drawn colour moved a little.
    bool cut(QImage* frame) const
    {
        if (m_coding == WebpCoding::Palette)
            return mapToWebpPalette(frame, m_palette, m_quality);
        frame->convertTo(QImage::Format_ARGB32_Premultiplied);
        return !frame->isNull();
    }

    // The palette coding's one palette for the loop, from frames spread over it, drawn and added
    // a few at a time so that large frames are never all held at once.
    bool chooseLoopPalette(const FrameSampler& sample, QString* error)
    {
        const QList<int> indices = sampleFrameIndices(
            m_setup.frameCount, sampleFrameCount(m_setup.frameCount, kPaletteSamples));
        const qint64 frameBytes = qint64(m_size) * m_size * 4;
        const int batch = int(std::clamp<qint64>(kSampleBatchBytes / std::max<qint64>(frameBytes, 1), 1,
                                                 kPaletteSamples));
        qsizetype next = 0;
        const WebpSampleSource source = [&](QList<QImage>* frames, QString* why) {
            frames->clear();
            if (next >= indices.size())
                return true;
            const QList<int> some = indices.mid(next, batch);
            next += some.size();
            return sample(some, frames, why);
        };
        return chooseWebpPalette(qint64(m_size) * m_size, source, m_quality, &m_palette, error,
                                 std::max(m_setup.threads, 1), &m_setup.cancelled);
    }

    int m_size = 0;
    int m_quality = 0;
    QList<int> m_delays;
    WebpCoding m_coding = WebpCoding::Lossy;
    // The first frame when the coding choice already coded it as the run codes it (read-only
    // once begin() is done).
    QList<QByteArray> m_codedSamples;
    std::unique_ptr<GifFrameStore> m_store;
    WebpPalette m_palette;
    std::atomic<bool> m_alpha{false};
    EncoderSetup m_setup;
};

} // namespace

std::unique_ptr<FrameEncoder> makeWebpEncoder()
{
    return std::make_unique<WebpEncoder>();
}
