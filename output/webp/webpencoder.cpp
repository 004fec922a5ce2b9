#include "output/webp/webpencoder.h"

#include <QThread>

#include "output/encoder.h"
#include "output/errortext.h"
#include "output/timeline.h"
#include "output/webp/webpcoding.h"
#include "output/webp/webpcontainer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Frames drawn in begin() to choose the coding from, spread over the loop.
constexpr int kCodingSamples = 4;

// libwebp's buffers for coding one frame come to about 16 bytes a pixel (measured: 68 MB for
// 2048 x 2048, lossy or lossless); frames coded at once are limited to what fits in this, so
// a run of 2048 px frames on many cores stays under a gigabyte with the frames in flight. Below
// 1024 px it limits nothing on a machine of up to 22 cores.
constexpr qint64 kCodingBytesPerPixel = 16;
constexpr qint64 kCodingMemoryBudget = 384ll * 1024 * 1024;

int codingSlots(int frameSize)
{
    const qint64 perFrame = qint64(frameSize) * frameSize * kCodingBytesPerPixel;
    return int(std::clamp<qint64>(kCodingMemoryBudget / std::max<qint64>(perFrame, 1), 2, 1 << 20));
}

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

// Streams an animated WebP: every frame a whole picture of its own, coded on the workers in
// parallel (libwebp's animation encoder works one frame after the other, and its frame-to-frame
// optimisation saved nothing on these motions, where every pixel moves), written as an "ANMF"
// chunk that replaces the whole canvas without blending. The RIFF length and the alpha flag are
// known only at the end and patched into the head.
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
        m_delays = frameDelaysMs(setup.fps, setup.frameCount);
        m_slots = codingSlots(m_size);

        m_coding = WebpCoding::Lossless;
        if (m_quality < kWebpLosslessQuality) {
            QList<int> indices;
            const int count = std::min(kCodingSamples, setup.frameCount);
            for (int k = 0; k < count; ++k)
                indices.append(int(qint64(k) * setup.frameCount / count));
            QList<QImage> frames;
            if (!sample(indices, &frames, error))
                return false;
            if (!chooseWebpCoding(frames, m_quality, std::min(QThread::idealThreadCount(), m_slots),
                                  &m_coding, error))
                return false;
        }
        *head = webpAnimationHead(m_size, /*alpha=*/false);
        return true;
    }

    bool encodeFrame(int index, const QImage& frame, QByteArray* bytes, QString* error) override
    {
        if (index < 0 || index >= m_delays.size())
            return failWith(error, QStringLiteral("Could not encode frame %1: no such frame.").arg(index));
        if (frame.width() != m_size || frame.height() != m_size)
            return failWith(error, QStringLiteral("Could not encode frame %1: it is %2 x %3 pixels, not %4 x %4.")
                                       .arg(index)
                                       .arg(frame.width())
                                       .arg(frame.height())
                                       .arg(m_size));
        QByteArray still;
        QByteArray chunks;
        QString why;
        {
            const Slot slot(*this);
            if (!encodeWebpStill(frame, m_coding, m_quality, &still, &why))
                return failWith(error, QStringLiteral("Could not encode frame %1: %2").arg(index).arg(why));
        }
        if (!webpFrameChunks(still, &chunks, &why))
            return failWith(error, QStringLiteral("Could not encode frame %1: %2").arg(index).arg(why));
        still = QByteArray();
        if (hasTranslucentPixel(frame))
            m_alpha.store(true);
        *bytes = webpFrameChunk(m_size, m_delays.at(index), chunks);
        return true;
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
    // One of the m_slots frames that may be coded at once, held while it is coded.
    class Slot
    {
    public:
        explicit Slot(WebpEncoder& encoder) : m_encoder(encoder)
        {
            std::unique_lock<std::mutex> lock(m_encoder.m_slotMutex);
            m_encoder.m_slotFreed.wait(lock, [this] { return m_encoder.m_busy < m_encoder.m_slots; });
            ++m_encoder.m_busy;
        }
        ~Slot()
        {
            {
                std::lock_guard<std::mutex> lock(m_encoder.m_slotMutex);
                --m_encoder.m_busy;
            }
            m_encoder.m_slotFreed.notify_one();
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        WebpEncoder& m_encoder;
    };

    int m_size = 0;
    int m_quality = 0;
    QList<int> m_delays;
    WebpCoding m_coding = WebpCoding::Lossy;
    std::atomic<bool> m_alpha{false};
    int m_slots = 1;
    int m_busy = 0;
    std::mutex m_slotMutex;
    std::condition_variable m_slotFreed;
};

} // namespace

std::unique_ptr<FrameEncoder> makeWebpEncoder()
{
    return std::make_unique<WebpEncoder>();
}
