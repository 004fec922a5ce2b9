#include "output/gif/gifencoder.h"

#include <QList>

#include "output/encoder.h"
#include "base/errortext.h"
#include "output/gif/colourbins.h"
#include "output/framesamples.h"
#include "output/framestream.h"
#include "output/gif/gifframes.h"
#include "output/gif/giflzw.h"
#include "output/gif/gifquality.h"
#include "output/gif/remap.h"
#include "output/imagequant.h"
#include "output/timeline.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A GIF pixel is transparent or opaque: alpha below one half is transparent.
constexpr int kOpaqueAlpha = 128;

// Frames the palette is chosen from, at least: enough to see every colour a turning picture shows
// (its back face, the shaded side of the globe), few enough to stay quick; more in long loops.
constexpr int kPaletteSampleFrames = kGifPaletteSampleFrames;

// 255 colours plus one transparent entry: every frame keeps the same palette (no flicker between
// frames), and every frame can show the background through the transparent index.
constexpr int kMaxOpaqueColours = 255;

// Sample frames waiting at once for the palette, in bytes of pixels.
constexpr qint64 kSampleBatchBytes = 64 * 1024 * 1024;

// The palette is chosen from colour bins (ColourBins) when the first sample alone fills at least
// this many of them: its colours spread over much of the colour space, so each of the palette's
// 255 boxes holds dozens of bins. A picture of fewer (a grey ramp, a logo with a soft glow) keeps
// its every colour for the palette to tell apart.
constexpr int kBinnedPaletteSpread = 4096;


// A frame as libimagequant reads it: RGBA bytes, not premultiplied, alpha cut at half (a pixel
// below it becomes the one transparent colour, 0,0,0,0, so it adds a single histogram entry and
// no dithering error leaks out of it). Written over the frame's own pixels (a frame is drawn for
// this encoding alone, so nothing else shares them): no second copy of a large frame. Null when
// the frame could not be made writable.
uchar* cutToRgbaInPlace(QImage* frame)
{
    if (frame->format() != QImage::Format_ARGB32_Premultiplied)
        *frame = frame->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (frame->isNull() || frame->bytesPerLine() != frame->width() * 4)
        return nullptr;
    uchar* bits = frame->bits();
    if (!bits)
        return nullptr;
    const qsizetype pixels = qsizetype(frame->width()) * frame->height();
    QRgb* pixel = reinterpret_cast<QRgb*>(bits);
    for (qsizetype i = 0; i < pixels; ++i) {
        const QRgb value = pixel[i];
        const int alpha = qAlpha(value);
        uchar* out = reinterpret_cast<uchar*>(pixel + i);
        if (alpha < kOpaqueAlpha) {
            std::memset(out, 0, 4);
            continue;
        }
        const QRgb plain = alpha == 255 ? value : qUnpremultiply(value);
        out[0] = uchar(qRed(plain));
        out[1] = uchar(qGreen(plain));
        out[2] = uchar(qBlue(plain));
        out[3] = 255;
    }
    return bits;
}

// The GIF bytes giflib writes, collected in memory.
int appendToBuffer(GifFileType* gif, const GifByteType* data, int length)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
    return length;
}

struct GifCloser
{
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};
using GifWriter = std::unique_ptr<GifFileType, GifCloser>;

QString giflibFailure(int code)
{
    const char* text = GifErrorString(code);
    return QStringLiteral("Could not write the GIF: %1").arg(QString::fromLatin1(text ? text : "giflib error"));
}

// One worker's map of an exact palette: it learns the colours it meets, so it is not shared.
// (A reduced palette is remapped by the one PaletteRemapper every worker shares.)
struct Remapper
{
    std::unique_ptr<ExactColourMap> exact;
};

// libimagequant's progress callback: 1 goes on, 0 stops (the call then ends LIQ_ABORTED).
int goOnUnlessCancelled(float, void* cancelled)
{
    const auto& isCancelled = *static_cast<const std::function<bool()>*>(cancelled);
    return isCancelled() ? 0 : 1;
}

class BuiltInGifEncoder : public FrameEncoder
{
public:
    // The whole loop's first palette sample decides whether the palette comes from colour bins.
    bool followWholeLoop(const EncoderSetup& whole, const FrameSampler& sample, QString* error) override
    {
        if (!gifReductionFor(whole.quality).binnedPalette)
            return true;
        const QList<int> indices = sampleFrameIndices(
            whole.frameCount, sampleFrameCount(whole.frameCount, kPaletteSampleFrames));
        QList<QImage> frames;
        if (indices.isEmpty() || !sample({indices.first()}, &frames, error) || frames.isEmpty())
            return false;
        QImage frame = std::move(frames.first());
        frames.clear();
        const uchar* rgba = cutToRgbaInPlace(&frame);
        ColourBins bins;
        if (!rgba || !bins.allocate())
            return failWith(error, QStringLiteral("Not enough memory to choose the GIF's colours."));
        m_binnedPlan = bins.add(rgba, frame.sizeInBytes() / 4) >= kBinnedPaletteSpread ? 1 : 0;
        return true;
    }

    bool begin(const EncoderSetup& setup, const FrameSampler& sample, QByteArray* head,
               QString* error) override
    {
        m_setup = setup;
        m_settings = gifReductionFor(setup.quality);
        m_delays = frameDelays(setup, 100);
        m_store = std::make_unique<GifFrameStore>(
            setup.frameCount, sample, [](QImage* frame) { return cutToRgbaInPlace(frame) != nullptr; },
            setup.everyFrame, setup.cancelled);
        if (!choosePalette(sample, error)) {
            // A sample the cancel kept from being drawn fails like one memory ran out for: the
            // cancel is what the user is told of.
            if (m_setup.cancelled && m_setup.cancelled())
                setError(error, QStringLiteral("Cancelled."));
            return false;
        }
        if (!m_exact) {
            // One remapper for every worker: made once per palette, read-only after.
            std::vector<std::array<quint8, 4>> entries;
            for (const liq_color& c : m_palette)
                entries.push_back({c.r, c.g, c.b, c.a});
            // Up to libimagequant's speed 5 its remap spares edges and noise with a dither map;
            // the faster speeds dither everywhere alike.
            m_remapper = std::make_unique<const PaletteRemapper>(
                entries, m_settings.dithering, m_settings.remapSpeed <= 5, m_setup.threads);
        }
        std::vector<std::array<uchar, 3>> colours;
        for (const liq_color& c : m_palette)
            colours.push_back({c.r, c.g, c.b});
        m_tolerance = gifTolerance(m_settings, m_exact, m_exact ? 0.0 : gifPaletteSpacing(colours, m_transparentIndex));
        // A picture that does not move is seen as it is written in every frame, with no motion
        // to hide a moved colour, and is written once: it keeps its colours but for a step.
        if (m_stillPicture)
            m_tolerance = std::min(m_tolerance, m_settings.stillTolerance);
        m_near = gifNearColours(colours, m_transparentIndex, m_tolerance);
        return writeHead(head, error);
    }

    bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString* error) override
    {
        if (frame.width() != m_setup.frameSize || frame.height() != m_setup.frameSize)
            return failWith(error, QStringLiteral("Frame %1 is %2 x %3, not %4 x %4.")
                                       .arg(index)
                                       .arg(frame.width())
                                       .arg(frame.height())
                                       .arg(m_setup.frameSize));
        // Each call writes the frame before this one: laying a frame over its predecessor needs
        // to know the frame after it (whether it must be cleared), and this way no worker waits
        // for a frame not yet drawn. The last frame is written by finish().
        if (!cutToRgbaInPlace(&frame))
            return failWith(error, QStringLiteral("Not enough memory to write frame %1.").arg(index));
        const Working working(*m_store, index);
        m_store->put(index, frame);
        bytes->clear();
        if (index == 0)
            return true;
        if (!writeFrame(index - 1, &frame, bytes, error))
            return false;
        // The last frame is laid out before the first, which is kept to the end: it is written
        // here, on its worker while the others finish theirs, not alone in finish().
        if (!lastWrittenEarly(index))
            return true;
        QImage first;
        QByteArray last;
        if (!m_store->take(0, &first, error) || !writeFrame(index, &first, &last, error))
            return false;
        bytes->append(last);
        return true;
    }

    qint64 bytesPerFrame() const override
    {
        // The frame itself (turned into RGBA where it lies), the remap's floating-point copy of
        // it (16 bytes a pixel) with its three edge and dither maps, and the indices: 24 bytes a
        // pixel. The neighbours kept for laying frames out are mostly the frames being encoded;
        // the few others (the first frame, three before the oldest unfinished one) are the run's,
        // not each encoding's: a 2048 px run of 30 frames peaks at 676 MiB (552 MiB whole frames).
        return qint64(m_setup.frameSize) * m_setup.frameSize * 24;
    }

    bool finish(qint64, QByteArray* tail, QList<FilePatch>*, QString* error) override
    {
        QByteArray last;
        QImage first;
        const int lastIndex = m_setup.frameCount - 1;
        if (!lastWrittenEarly(lastIndex)
            && (!m_store->take(0, &first, error) || !writeFrame(lastIndex, &first, &last, error)
                || (inOrder() && !writeInOrder(lastIndex, &last, error))))
            return false;
        *tail = last + QByteArray(1, char(0x3B)); // the trailer
        return true;
    }

    bool takeInOrder(int index, QByteArray* bytes, QString* error) override
    {
        // Each frame's bytes hold the frame before it (see encodeFrame), the last frame's its
        // own too.
        if (!inOrder() || index == 0)
            return true;
        if (!writeInOrder(index - 1, bytes, error))
            return false;
        if (!lastWrittenEarly(index))
            return true;
        QByteArray last;
        if (!writeInOrder(index, &last, error))
            return false;
        bytes->append(last);
        return true;
    }

private:
    // Whether frame `index` is the last and is written with the frame before it, rather than
    // in finish(): when every frame comes by, and there is a frame before it.
    bool lastWrittenEarly(int index) const
    {
        return m_setup.everyFrame && index >= 1 && index == m_setup.frameCount - 1;
    }

    // Whether frames are coded in takeInOrder() rather than on the workers.
    // Dithered indices, and colours moved within the tolerance, depend on the frames before: what
    // a pixel that stays the same must be written with is known only once they are settled.
    bool inOrder() const { return (!m_exact || m_tolerance > 0) && m_setup.everyFrame; }

    bool choosePalette(const FrameSampler& sample, QString* error)
    {
        const QList<int> indices = sampleFrameIndices(
            m_setup.frameCount, sampleFrameCount(m_setup.frameCount, kPaletteSampleFrames));

        // libimagequant's OpenMP threads are kept off here too: measured on a busy machine they
        // made this step seven times slower than one thread (they spin waiting for each other).
        const OmpThreads single(1);
        const LiqRefusals refusals;
        LiqAttr attr(createLiqAttr(qint64(m_setup.frameSize) * m_setup.frameSize));
        LiqHistogram histogram(attr ? liq_histogram_create(attr.get()) : nullptr);
        if (!attr || !histogram)
            return failWith(error, QStringLiteral("Not enough memory to choose the GIF's colours."));
        liq_set_speed(attr.get(), m_settings.paletteSpeed);
        ColourCensus census(kMaxOpaqueColours);
        liq_set_max_colors(attr.get(), kMaxOpaqueColours + 1);
        liq_set_quality(attr.get(), 0, m_settings.targetQuality);
        // libimagequant asks as it goes whether to go on: a cancel ends its palette choice.
        if (m_setup.cancelled)
            liq_attr_set_progress_callback(attr.get(), goOnUnlessCancelled, &m_setup.cancelled);

        // The samples are drawn, cut and their colours counted on the workers, several at once;
        // this thread hands each to libimagequant's histogram as soon as it is ready, in index
        // order (the histogram depends on it), so the later samples are drawn while the earlier
        // ones are added; it draws the one it adds next itself when no worker took it. At most
        // `batch` of them wait at once, so that large frames never all do: the histogram keeps
        // their colours, not their pixels.
        const qint64 frameBytes = qint64(m_setup.frameSize) * m_setup.frameSize * 4;
        const int count = int(indices.size());
        const int batch = int(std::clamp<qint64>(kSampleBatchBytes / std::max<qint64>(frameBytes, 1), 1,
                                                 kPaletteSampleFrames));
        const int workers = std::clamp(m_setup.threads, 1, std::max(count, 1));
        const QString noMemory = QStringLiteral("Not enough memory to choose the GIF's colours.");
        struct Sample
        {
            QImage frame; // cut
            bool ready = false;
            bool anyTransparent = false;
            int binsFilled = -1; // the colour bins it fills; -1 when not counted
            QString error; // why it could not be drawn or cut, when `frame` is null
        };
        std::vector<Sample> samples(static_cast<size_t>(count));
        std::vector<ColourCensus> censuses(static_cast<size_t>(workers), ColourCensus(kMaxOpaqueColours));
        // Whether the palette comes from colour bins, decided by the first sample: -1 until then.
        // The workers count their samples' bins until it is known that it does not.
        ColourBins bins;
        std::atomic<int> binned{m_settings.binnedPalette && m_binnedPlan != 0 && bins.allocate() ? m_binnedPlan : 0};
        std::mutex mutex;
        std::condition_variable changed;
        int nextToDraw = 0;
        int drawnSamples = 0;
        int added = 0;
        bool stop = false;
        bool anyTransparent = false;
        QImage firstSample;
        QString failure;

        // Draws the next sample, if one may be drawn now (this thread only the one it adds
        // next: it has no time for the others); false when none may.
        const auto drawOne = [&](int worker, std::unique_lock<std::mutex>& lock) {
            if (stop || nextToDraw >= count || nextToDraw >= added + batch
                || (worker == 0 && nextToDraw != added))
                return false;
            const int k = nextToDraw++;
            lock.unlock();
            Sample drawn;
            QList<QImage> frames;
            if (sample({indices.at(k)}, &frames, &drawn.error) && !frames.isEmpty()) {
                // Taken out of the list, so that cutting it in place copies nothing.
                drawn.frame = std::move(frames.first());
                frames.clear();
                const uchar* rgba = cutToRgbaInPlace(&drawn.frame);
                if (!rgba) {
                    drawn.frame = QImage();
                    drawn.error = noMemory;
                } else {
                    const qsizetype bytes = drawn.frame.sizeInBytes();
                    for (qsizetype a = 3; a < bytes && !drawn.anyTransparent; a += 4)
                        drawn.anyTransparent = rgba[a] == 0;
                    if (m_settings.exactColours)
                        censuses[size_t(worker)].add(rgba, bytes / 4);
                    if (binned.load() != 0)
                        drawn.binsFilled = bins.add(rgba, bytes / 4);
                }
            } else if (drawn.error.isEmpty()) {
                drawn.error = noMemory;
            }
            drawn.ready = true;
            lock.lock();
            samples[size_t(k)] = std::move(drawn);
            changed.notify_all();
            // Every sample drawn: what is left (the histogram, the palette) takes one thread,
            // and the others can draw the first frames meanwhile.
            if (++drawnSamples == count && m_setup.drawAhead) {
                lock.unlock();
                m_setup.drawAhead();
                lock.lock();
            }
            return true;
        };
        runOnWorkers(workers, [&](int worker) {
            std::unique_lock<std::mutex> lock(mutex);
            if (worker > 0) {
                while (!stop && nextToDraw < count) {
                    if (!drawOne(worker, lock))
                        changed.wait(lock);
                }
                return;
            }
            while (added < count) {
                Sample& next = samples[size_t(added)];
                if (!next.ready) {
                    if (!drawOne(worker, lock))
                        changed.wait(lock);
                    continue;
                }
                QImage frame = std::move(next.frame);
                next.frame = QImage();
                if (frame.isNull()) {
                    failure = next.error;
                    break;
                }
                anyTransparent = anyTransparent || next.anyTransparent;
                if (m_setup.cancelled && m_setup.cancelled()) {
                    failure = QStringLiteral("Cancelled.");
                    break;
                }
                if (added == 0 && binned.load() < 0)
                    binned = next.binsFilled >= kBinnedPaletteSpread ? 1 : 0;
                const bool fromBins = binned.load() == 1;
                lock.unlock();
                // Whether every sample so far shows the first one's picture: kept only while
                // they do (a moving picture lets it go at the second sample).
                if (added == 0) {
                    firstSample = frame;
                } else if (!firstSample.isNull()) {
                    if (firstSample.sizeInBytes() != frame.sizeInBytes()
                        || std::memcmp(firstSample.constBits(), frame.constBits(), size_t(frame.sizeInBytes())) != 0)
                        firstSample = QImage();
                }
                bool ok = true;
                if (!fromBins) {
                    LiqImage image(
                        liq_image_create_rgba(attr.get(), frame.constBits(), frame.width(), frame.height(), 0));
                    ok = image && liq_histogram_add_image(histogram.get(), attr.get(), image.get()) == LIQ_OK;
                }
                frame = QImage();
                lock.lock();
                if (!ok) {
                    failure = noMemory;
                    break;
                }
                ++added;
                changed.notify_all();
            }
            stop = true;
            changed.notify_all();
        }, m_setup.mayStartThread);
        if (!failure.isEmpty())
            return failWith(error, failure);
        m_stillPicture = count > 1 && !firstSample.isNull();
        firstSample = QImage();
        const bool fromBins = binned.load() == 1;
        if (fromBins) {
            const std::vector<liq_histogram_entry> entries = bins.entries();
            bins.release();
            if (entries.empty())
                return failWith(error, noMemory);
            // Added a slice at a time: libimagequant sizes its colour store for the square of
            // the first call's count (a gigabyte of address space for 45,000 bins, where a
            // limit refuses it), yet every slice of 2048 or more gives its hash the same size,
            // so the palette is the same.
            constexpr size_t kSlice = 2048;
            for (size_t first = 0; first < entries.size(); first += kSlice) {
                const int count = int(std::min(kSlice, entries.size() - first));
                if (liq_histogram_add_colors(histogram.get(), attr.get(), entries.data() + first, count, 0)
                    != LIQ_OK)
                    return failWith(error, noMemory);
            }
            liq_set_speed(attr.get(), m_settings.binnedPaletteSpeed);
        }
        bins.release();
        for (const ColourCensus& part : censuses)
            census.merge(part);
        // A picture of few colours (a flat logo, an icon, text) keeps them exactly: nothing to
        // dither, nothing lost.
        m_exact = m_settings.exactColours && !census.overLimit();
        if (m_exact) {
            m_exactPalette = census.colours();
            m_palette.clear();
            for (const quint32 c : m_exactPalette)
                m_palette.push_back(liq_color{uchar(c >> 16), uchar(c >> 8), uchar(c), 255});
            m_transparentIndex = int(m_palette.size());
            m_palette.push_back(liq_color{0, 0, 0, 0});
            return true;
        }
        // Without a transparent pixel among the samples the palette could be all opaque colours,
        // so the most opaque colours are asked for and the transparent entry added after.
        if (!anyTransparent)
            liq_set_max_colors(attr.get(), kMaxOpaqueColours);
        liq_result* raw = nullptr;
        const liq_error status = liq_histogram_quantize(histogram.get(), attr.get(), &raw);
        LiqResult result(raw);
        if (m_setup.cancelled && m_setup.cancelled())
            return failWith(error, QStringLiteral("Cancelled."));
        if (refusals.any())
            return failWith(error, QStringLiteral("Not enough memory to choose the GIF's colours."));
        if (status != LIQ_OK || !result)
            return failWith(error, QStringLiteral("Could not choose the GIF's colours (libimagequant error %1).")
                                       .arg(int(status)));

        // Every entry libimagequant made mostly transparent becomes the one transparent index
        // (it may make two), so decoders never disagree about which pixels show through.
        const liq_palette* palette = liq_get_palette(result.get());
        m_palette.clear();
        for (unsigned i = 0; i < palette->count; ++i) {
            const liq_color c = palette->entries[i];
            if (c.a >= kOpaqueAlpha && int(m_palette.size()) < kMaxOpaqueColours)
                m_palette.push_back(liq_color{c.r, c.g, c.b, 255});
        }
        m_transparentIndex = int(m_palette.size());
        m_palette.push_back(liq_color{0, 0, 0, 0});
        return true;
    }

    bool writeHead(QByteArray* head, QString* error)
    {
        const int bits = std::max(1, GifBitSize(int(m_palette.size())));
        std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(
            GifMakeMapObject(1 << bits, nullptr), GifFreeMapObject);
        if (!map)
            return failWith(error, QStringLiteral("Not enough memory to write the GIF."));
        for (int i = 0; i < map->ColorCount; ++i) {
            const liq_color c = i < int(m_palette.size()) ? m_palette[size_t(i)] : liq_color{0, 0, 0, 0};
            map->Colors[i] = GifColorType{c.r, c.g, c.b};
        }

        QByteArray bytes;
        int code = 0;
        GifWriter gif(EGifOpen(&bytes, appendToBuffer, &code));
        if (!gif)
            return failWith(error, giflibFailure(code));
        EGifSetGifVersion(gif.get(), true);
        // The screen's background is the transparent index, so "restore to background" clears to
        // transparent in every decoder.
        if (EGifPutScreenDesc(gif.get(), m_setup.frameSize, m_setup.frameSize, 8, m_transparentIndex,
                              map.get())
            == GIF_ERROR)
            return failWith(error, giflibFailure(gif->Error));
        // The NETSCAPE extension counts repeats after the first play (0 for ever), and browsers
        // read a count of 1 as two plays: a GIF that plays once has no extension at all.
        if (m_setup.loopCount != 1) {
            static const GifByteType netscape[] = "NETSCAPE2.0";
            const int repeats = m_setup.loopCount <= 0 ? 0 : std::min(m_setup.loopCount - 1, 0xffff);
            const GifByteType loop[] = {1, GifByteType(repeats & 0xff), GifByteType(repeats >> 8)};
            if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR
                || EGifPutExtensionBlock(gif.get(), 11, netscape) == GIF_ERROR
                || EGifPutExtensionBlock(gif.get(), 3, loop) == GIF_ERROR
                || EGifPutExtensionTrailer(gif.get()) == GIF_ERROR)
                return failWith(error, giflibFailure(gif->Error));
        }
        *head = bytes;
        m_colourMap = std::move(map);
        return true;
    }

    std::unique_ptr<Remapper> makeRemapper(QString*) const
    {
        auto remapper = std::make_unique<Remapper>();
        remapper->exact = std::make_unique<ExactColourMap>(m_exactPalette, uchar(m_transparentIndex));
        return remapper;
    }

    std::unique_ptr<Remapper> takeRemapper(QString* error)
    {
        {
            std::lock_guard<std::mutex> lock(m_remappersMutex);
            if (!m_remappers.empty()) {
                std::unique_ptr<Remapper> remapper = std::move(m_remappers.back());
                m_remappers.pop_back();
                return remapper;
            }
        }
        QString why;
        std::unique_ptr<Remapper> remapper = makeRemapper(&why);
        if (!remapper)
            setError(error, why.isEmpty() ? QStringLiteral("Not enough memory to write the GIF.") : why);
        return remapper;
    }

    void giveBack(std::unique_ptr<Remapper> remapper)
    {
        std::lock_guard<std::mutex> lock(m_remappersMutex);
        m_remappers.push_back(std::move(remapper));
    }

    // Frame `index` as the file holds it: laid over the frames before it (the store's), remapped
    // to the palette inside its rectangle. `after` is the next frame (the first for the last).
    // Its bytes come back here, or for a dithered palette from writeInOrder().
    bool writeFrame(int index, const QImage* after, QByteArray* bytes, QString* error)
    {
        QImage frame, before, twoBefore;
        if (!m_store->take(index, &frame, error)
            || (index >= 1 && !m_store->take(index - 1, &before, error))
            || (index >= 2 && !m_store->take(index - 2, &twoBefore, error)))
            return false;
        const GifFrameLayout layout = layOutGifFrame(index, index >= 2 ? &twoBefore : nullptr,
                                                     index >= 1 ? &before : nullptr, frame, after);
        const QRect& r = layout.rect;
        std::vector<uchar> pixels(size_t(r.width()) * size_t(r.height()));
        if (m_exact) {
            std::unique_ptr<Remapper> remapper = takeRemapper(error);
            if (!remapper)
                return false;
            remapExactly(*remapper->exact, frame, r, &pixels);
            giveBack(std::move(remapper));
        } else {
            if (m_setup.cancelled && m_setup.cancelled())
                return failWith(error, QStringLiteral("Cancelled."));
            // The rectangle is remapped as a picture of its own, read where it lies in the frame.
            if (!m_remapper->remap(frame.constScanLine(r.top()) + size_t(r.left()) * 4,
                                   frame.bytesPerLine(), r.width(), r.height(), pixels.data(),
                                   m_setup.cancelled)) {
                if (m_setup.cancelled && m_setup.cancelled())
                    return failWith(error, QStringLiteral("Cancelled."));
                return failWith(error, QStringLiteral("Not enough memory to write frame %1.").arg(index));
            }
        }
        if (inOrder()) {
            // What a dithered pixel that stays the same must be written as is the index the
            // canvas shows, which the frames before chose: it is settled in order, frame by
            // frame (takeInOrder), and the frame coded there.
            std::lock_guard<std::mutex> lock(m_inOrderMutex);
            m_inOrder[index] = Pending{layout, std::move(pixels)};
            bytes->clear();
            return true;
        }
        // An exact colour is written with the same index in every frame, so a pixel that stays
        // the same shows it whether it is left to the canvas or written again. (Only the size
        // estimate comes here with colours moved within a tolerance: what a pixel showed before
        // is then not known, and the frame is coded as if it were its own colour.)
        std::vector<uchar> alternatives;
        if (m_exact)
            alternatives = pixels;
        std::vector<uchar> loose(pixels.size(), 0);
        for (size_t i = 0; i < pixels.size(); ++i) {
            if (!layout.leaveToCanvas[i]) {
                loose[i] = layout.unchanged[i] ? kKeepsItsColour : layout.lasting[i] ? kMovesInAString : kMovesFreely;
                continue;
            }
            if (m_exact && layout.unchanged[i])
                alternatives[i] = uchar(m_transparentIndex);
            else
                pixels[i] = uchar(m_transparentIndex);
        }
        *bytes = frameBytes(index, layout, pixels, m_exact ? alternatives.data() : nullptr, loose.data(), nullptr);
        return true;
    }

    // Frame `index`'s bytes: its graphic control, its image descriptor and its coded indices.
    QByteArray frameBytes(int index, const GifFrameLayout& layout, const std::vector<uchar>& pixels,
                          const uchar* alternatives, const uchar* loose, uchar* chosen) const
    {
        GraphicsControlBlock control;
        control.DisposalMode = layout.clearAfter ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT;
        control.UserInputFlag = false;
        control.DelayTime = m_delays.value(index, 1);
        control.TransparentColor = m_transparentIndex;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        const QRect& r = layout.rect;
        QByteArray bytes;
        bytes.reserve(qsizetype(pixels.size() / 2 + 64));
        const auto put16 = [&bytes](int value) {
            bytes.append(char(value & 0xff));
            bytes.append(char((value >> 8) & 0xff));
        };
        bytes.append(char(0x21));
        bytes.append(char(GRAPHICS_EXT_FUNC_CODE));
        bytes.append(char(4));
        bytes.append(reinterpret_cast<const char*>(extension), 4);
        bytes.append(char(0));
        bytes.append(char(0x2C));
        put16(r.left());
        put16(r.top());
        put16(r.width());
        put16(r.height());
        bytes.append(char(0)); // the screen's palette, not interlaced
        appendGifImageData(pixels.data(), alternatives, pixels.size(), m_colourMap->BitsPerPixel, &bytes,
                           m_tolerance > 0 ? &m_near : nullptr, loose, chosen);
        return bytes;
    }

    // Settles frame `index`'s indices against what the canvas shows and codes it; called for
    // every frame in order.
    bool writeInOrder(int index, QByteArray* bytes, QString* error)
    {
        if (m_setup.cancelled && m_setup.cancelled())
            return failWith(error, QStringLiteral("Cancelled."));
        Pending pending;
        {
            std::lock_guard<std::mutex> lock(m_inOrderMutex);
            const auto found = m_inOrder.find(index);
            if (found == m_inOrder.end())
                return failWith(error, QStringLiteral("Frame %1 was not encoded.").arg(index));
            pending = std::move(found->second);
            m_inOrder.erase(found);
        }
        const int size = m_setup.frameSize;
        const uchar transparent = uchar(m_transparentIndex);
        if (m_shown.empty())
            m_shown.assign(size_t(size) * size_t(size), transparent);
        const GifFrameLayout& layout = pending.layout;
        const QRect& r = layout.rect;
        std::vector<uchar>& pixels = pending.pixels;
        std::vector<uchar> alternatives(pixels);
        // Pixels drawn anew may be moved to a near colour; those that stay the same show what
        // they showed.
        std::vector<uchar> loose(pixels.size(), 0);
        size_t i = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const uchar* shown = m_shown.data() + size_t(y) * size_t(size) + size_t(r.left());
            for (int x = 0; x < r.width(); ++x, ++i) {
                if (layout.unchanged[i]) {
                    // Shown as it was: left to the canvas or written with the index it showed.
                    pixels[i] = shown[x];
                    alternatives[i] = layout.leaveToCanvas[i] ? transparent : shown[x];
                } else if (layout.leaveToCanvas[i]) {
                    pixels[i] = alternatives[i] = transparent;
                } else {
                    loose[i] = layout.lasting[i] ? kMovesInAString : kMovesFreely;
                }
            }
        }
        std::vector<uchar> chosen(pixels.size());
        *bytes = frameBytes(index, layout, pixels, alternatives.data(), loose.data(), chosen.data());

        // The canvas as this frame leaves it: the one before's rectangle cleared where it was,
        // then what this frame draws.
        if (m_clearPending) {
            for (int y = m_clearRect.top(); y <= m_clearRect.bottom(); ++y)
                std::memset(m_shown.data() + size_t(y) * size_t(size) + size_t(m_clearRect.left()), transparent,
                            size_t(m_clearRect.width()));
        }
        i = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            uchar* shown = m_shown.data() + size_t(y) * size_t(size) + size_t(r.left());
            for (int x = 0; x < r.width(); ++x, ++i)
                if (chosen[i] != transparent)
                    shown[x] = chosen[i];
        }
        m_clearPending = layout.clearAfter;
        m_clearRect = r;
        return true;
    }

    // The exact palette's indices of rectangle `r` of cut frame `frame`, row by row.
    static void remapExactly(ExactColourMap& map, const QImage& frame, const QRect& r,
                             std::vector<uchar>* pixels)
    {
        uchar* out = pixels->data();
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const uchar* in = frame.constScanLine(y) + size_t(r.left()) * 4;
            for (int x = 0; x < r.width(); ++x, in += 4)
                *out++ = map.indexOf(in);
        }
    }

    // A frame being laid out, for as long as it is.
    class Working
    {
    public:
        Working(GifFrameStore& store, int index) : m_store(store), m_index(index) { m_store.started(index); }
        ~Working() { m_store.finished(m_index); }

    private:
        GifFrameStore& m_store;
        int m_index;
    };

    EncoderSetup m_setup;
    GifReduction m_settings;
    // Whether the palette comes from colour bins as the whole loop's decides (followWholeLoop);
    // -1: as this part's first sample decides.
    int m_binnedPlan = -1;
    bool m_exact = false;
    int m_tolerance = 0; // the settings' tolerance for the palette chosen
    bool m_stillPicture = false; // every palette sample showed the same picture
    std::vector<quint32> m_exactPalette;
    std::unique_ptr<GifFrameStore> m_store;
    QList<int> m_delays;
    std::vector<liq_color> m_palette;
    int m_transparentIndex = 0;
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> m_colourMap{nullptr, GifFreeMapObject};
    std::unique_ptr<const PaletteRemapper> m_remapper;
    std::mutex m_remappersMutex;
    std::vector<std::unique_ptr<Remapper>> m_remappers;

    // Frames laid out and remapped, waiting to be coded in order.
    struct Pending
    {
        GifFrameLayout layout;
        std::vector<uchar> pixels;
    };
    std::mutex m_inOrderMutex;
    std::map<int, Pending> m_inOrder;
    // The indices the screen shows after the frames coded in order so far (before the last one's
    // disposal), and that disposal.
    std::vector<uchar> m_shown;
    GifNearColours m_near;
    bool m_clearPending = false;
    QRect m_clearRect;
};

} // namespace

std::unique_ptr<FrameEncoder> makeGifEncoder()
{
    return std::make_unique<BuiltInGifEncoder>();
}
