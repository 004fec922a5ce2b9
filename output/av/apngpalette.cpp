#include "output/av/apngpalette.h"

#include "base/errortext.h"
#include "output/imagequant.h"

#include <algorithm>
#include <climits>
#include <vector>
#include <memory>

namespace {

// The quality scale as the GIF encoder reads it: the quality libimagequant aims at, how hard it
// works on the palette (harder from 90), and how strongly the error is dithered (not at all at
// the bottom of the scale, where flat colours compress best).
int targetQuality(int quality) { return std::clamp(quality, 1, 100); }
int paletteSpeed(int quality) { return quality >= 90 ? 4 : 8; }
float dithering(int quality) { return float(std::clamp((quality - 20) / 50.0, 0.0, 1.0)); }

// `frame` as straight (not premultiplied) RGBA bytes, rows packed, as libimagequant reads it.
QImage straightRgba(const QImage& frame)
{
    QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.bytesPerLine() != qsizetype(rgba.width()) * 4)
        return QImage();
    return rgba;
}

std::uint32_t argbOf(const liq_color& c)
{
    return std::uint32_t(c.a) << 24 | std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
}

} // namespace

bool ApngPalette::choose(const QList<QImage>& samples, int quality, QString* error)
{
    const OmpThreads single(1);
    m_quality = quality;
    const LiqRefusals refusals;
    qint64 pixels = 0;
    for (const QImage& sample : samples)
        pixels = std::max(pixels, qint64(sample.width()) * sample.height());
    LiqAttr attr(createLiqAttr(pixels));
    if (!attr)
        return failWith(error, QStringLiteral("Not enough memory to choose the APNG's colours."));
    liq_set_speed(attr.get(), paletteSpeed(quality));
    liq_set_quality(attr.get(), 0, targetQuality(quality));
    LiqHistogram histogram(liq_histogram_create(attr.get()));
    if (!histogram)
        return failWith(error, QStringLiteral("Not enough memory to choose the APNG's colours."));
    // Clear stays clear at every quality: the fully transparent colour is always in the palette,
    // so a coarse palette never lays a faint veil over a transparent background.
    liq_histogram_add_fixed_color(histogram.get(), liq_color{0, 0, 0, 0}, 0);
    for (const QImage& sample : samples) {
        const QImage rgba = straightRgba(sample);
        if (rgba.isNull())
            return failWith(error, QStringLiteral("Not enough memory to choose the APNG's colours."));
        LiqImage image(liq_image_create_rgba(attr.get(), rgba.constBits(), rgba.width(),
                                             rgba.height(), 0));
        if (!image || liq_histogram_add_image(histogram.get(), attr.get(), image.get()) != LIQ_OK)
            return failWith(error, QStringLiteral("Could not choose the APNG's colours."));
    }
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw)
        return failWith(error, QStringLiteral("Could not choose the APNG's colours."));
    LiqResult result(raw);
    if (refusals.any())
        return failWith(error, QStringLiteral("Not enough memory to choose the APNG's colours."));
    const liq_palette* palette = liq_get_palette(result.get());
    m_size = int(palette->count);
    m_entries.fill(0);
    for (int i = 0; i < m_size; ++i)
        m_entries[size_t(i)] = argbOf(palette->entries[i]);
    return m_size > 0 || failWith(error, QStringLiteral("Could not choose the APNG's colours."));
}

bool ApngPalette::remap(const QImage& frame, QByteArray* indices, QString* error) const
{
    const OmpThreads single(1);
    const QString noMemory = QStringLiteral("not enough memory");
    const LiqRefusals refusals;
    LiqAttr attr(createLiqAttr(qint64(frame.width()) * frame.height()));
    if (!attr)
        return failWith(error, noMemory);
    // The remapping dithers at speed 4, which dithers best; it runs on every worker at once.
    liq_set_speed(attr.get(), 4);
    liq_set_max_colors(attr.get(), std::max(m_size, 2));
    LiqHistogram histogram(liq_histogram_create(attr.get()));
    if (!histogram)
        return failWith(error, noMemory);
    // The shared palette as fixed colours, and as histogram entries (libimagequant refuses a
    // histogram with none): the result holds these, in an order of its own, which `order` turns
    // back into the file's.
    std::vector<liq_histogram_entry> colours;
    for (int i = 0; i < m_size; ++i) {
        const std::uint32_t e = m_entries[size_t(i)];
        const liq_color c{uchar(e >> 16), uchar(e >> 8), uchar(e), uchar(e >> 24)};
        if (liq_histogram_add_fixed_color(histogram.get(), c, 0) != LIQ_OK)
            return failWith(error, QStringLiteral("the palette could not be used"));
        colours.push_back(liq_histogram_entry{c, 1});
    }
    liq_histogram_add_colors(histogram.get(), attr.get(), colours.data(), int(colours.size()), 0);
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw)
        return failWith(error, QStringLiteral("the palette could not be used"));
    LiqResult result(raw);
    liq_set_dithering_level(result.get(), dithering(m_quality));
    const liq_palette* palette = liq_get_palette(result.get());
    std::array<uchar, 256> order{};
    for (unsigned i = 0; i < palette->count; ++i) {
        // The same colour, or the nearest should libimagequant have rounded it.
        const liq_color& c = palette->entries[i];
        int best = 0;
        int bestDistance = INT_MAX;
        for (int k = 0; k < m_size && bestDistance > 0; ++k) {
            const std::uint32_t e = m_entries[size_t(k)];
            const int dr = int(c.r) - int((e >> 16) & 0xff);
            const int dg = int(c.g) - int((e >> 8) & 0xff);
            const int db = int(c.b) - int(e & 0xff);
            const int da = int(c.a) - int(e >> 24);
            const int distance = dr * dr + dg * dg + db * db + da * da;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = k;
            }
        }
        order[i] = uchar(best);
    }

    const QImage rgba = straightRgba(frame);
    if (rgba.isNull())
        return failWith(error, noMemory);
    LiqImage image(liq_image_create_rgba(attr.get(), rgba.constBits(), rgba.width(), rgba.height(), 0));
    if (!image)
        return failWith(error, noMemory);
    const qsizetype pixels = qsizetype(rgba.width()) * rgba.height();
    indices->resize(pixels);
    if (liq_write_remapped_image(result.get(), image.get(), indices->data(), size_t(pixels)) != LIQ_OK)
        return failWith(error, QStringLiteral("its colours could not be reduced"));
    if (refusals.any())
        return failWith(error, noMemory);
    uchar* index = reinterpret_cast<uchar*>(indices->data());
    for (qsizetype i = 0; i < pixels; ++i)
        index[i] = order[index[i]];
    return true;
}
