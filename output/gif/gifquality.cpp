#include "output/gif/gifquality.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <new>

GifReduction gifReductionFor(int quality)
{
    const int q = std::clamp(quality, 0, 100);
    GifReduction r;
    // The palette is chosen on one core before any frame is written, so at libimagequant's
    // speed 8 (a sixth of the time of speed 4, 0.5 to 0.7 dB less) except at the top of the scale.
    r.paletteSpeed = q >= 90 ? 4 : 8;
    // Speed 4 weighs each pixel by how noisy its neighbourhood is, which bins cannot tell; below
    // kGifFullPaletteQuality libimagequant may drop colours, and with the k-means pass it would
    // drop more of them than the scale has them merge.
    r.binnedPalette = r.paletteSpeed == 8 && q >= kGifFullPaletteQuality;
    // The remapping runs on every core; speed 4's dithering is 0.9 to 1.5 dB better than the
    // faster speeds' and codes shorter (it spares edges and noise), which only the lowest
    // qualities give up for time: between 25 and 50 the faster remap made larger files than 50.
    r.remapSpeed = q >= 25 ? 4 : 8;
    r.targetQuality = q >= kGifFullPaletteQuality ? 100 : 30 + q * 7 / 4;
    // None at the bottom, where flat colours compress best, rising to half strength at 40, where
    // the palette keeps every colour it can hold. With that many colours the error left to
    // spread is small: stronger dithering only roughens photos with visible grain (and makes
    // their file larger) while it takes them further from the picture, and half strength still
    // keeps smooth gradients free of bands.
    r.dithering = float(std::clamp((q - 10) / 60.0, 0.0, 0.5));
    r.exactColours = q >= kGifExactQuality;
    // A colour may move by up to 3 RGB steps for every 10 below the top of the scale, and at most
    // 6 (2 %), where that codes shorter: at the default that takes a third to a half off a smooth
    // ramp's or a soft alpha's file and leaves flat areas and text edges as they are (their runs
    // code long without it). More would streak smooth areas along the rows, which the scale
    // allows only below the default: one step more for every 10 below 80. Below 40 too, where
    // colours merge: without it a photo's file at 30 would be larger than at 40.
    r.tolerance = q >= 80 ? (100 - q) * 3 / 10 : 6 + (80 - q) / 10;
    // A still picture's whole file is one frame, and its every error stays in view: a step from
    // the default up, one more for every 20 below it.
    r.stillTolerance = std::min(r.tolerance, 1 + (80 - std::min(q, 80)) / 20);
    return r;
}

double gifPaletteSpacing(const std::vector<std::array<uchar, 3>>& palette, int transparentIndex)
{
    std::vector<int> nearest; // squared distances
    for (size_t i = 0; i < palette.size(); ++i) {
        if (int(i) == transparentIndex)
            continue;
        int best = std::numeric_limits<int>::max();
        for (size_t j = 0; j < palette.size(); ++j) {
            if (j == i || int(j) == transparentIndex)
                continue;
            int d = 0;
            for (size_t c = 0; c < 3; ++c) {
                const int step = int(palette[i][c]) - int(palette[j][c]);
                d += step * step;
            }
            best = std::min(best, d);
        }
        if (best != std::numeric_limits<int>::max())
            nearest.push_back(best);
    }
    if (nearest.empty())
        return 0.0;
    const auto middle = nearest.begin() + std::ptrdiff_t(nearest.size() / 2);
    std::nth_element(nearest.begin(), middle, nearest.end());
    return std::sqrt(double(*middle));
}

int gifTolerance(const GifReduction& reduction, bool exact, double spacing)
{
    // A palette whose colours lie far apart (a photo's, spread over the whole colour cube) leaves
    // every pixel up to half a spacing off its colour, and the dithering scatters that error:
    // a third further hides in that grain and takes a further tenth off the file. Close colours
    // (a map's sea, a soft glow, a picture kept exact) show no grain, and a larger move would
    // streak their smooth areas along the rows. In between, the gain grows with the spacing.
    if (exact || reduction.tolerance <= 0)
        return reduction.tolerance;
    const double sparseness = std::clamp((spacing - kGifDenseSpacing) / (kGifSparseSpacing - kGifDenseSpacing), 0.0, 1.0);
    return int(reduction.tolerance * (1.0 + double(reduction.sparseToleranceGain - 1.0f) * sparseness));
}

namespace {

quint32 rgbOf(const uchar* rgba)
{
    return (quint32(rgba[0]) << 16) | (quint32(rgba[1]) << 8) | quint32(rgba[2]);
}

} // namespace

bool ColourCensus::insert(quint32 colour)
{
    // Fibonacci hashing onto the table's 10 bits, then the next free slot.
    for (quint32 slot = (colour * 0x9E3779B1u) >> 22;; slot = (slot + 1) % kSlots) {
        if (m_slots[slot] == colour)
            return false;
        if (m_slots[slot] == kEmpty) {
            m_slots[slot] = colour;
            ++m_count;
            return true;
        }
    }
}

void ColourCensus::add(const uchar* rgba, qsizetype pixels)
{
    quint32 last = std::numeric_limits<quint32>::max();
    for (qsizetype i = 0; i < pixels && !m_over; ++i, rgba += 4) {
        if (rgba[3] == 0)
            continue;
        const quint32 colour = rgbOf(rgba);
        if (colour == last) // runs of one colour are what flat pictures are made of
            continue;
        last = colour;
        if (insert(colour) && m_count > m_limit)
            m_over = true;
    }
}

void ColourCensus::merge(const ColourCensus& other)
{
    m_over = m_over || other.m_over;
    for (int i = 0; i < kSlots && !m_over; ++i)
        if (other.m_slots[i] != kEmpty && insert(other.m_slots[i]) && m_count > m_limit)
            m_over = true;
}

std::vector<quint32> ColourCensus::colours() const
{
    std::vector<quint32> out;
    out.reserve(size_t(m_count));
    for (const quint32 colour : m_slots)
        if (colour != kEmpty)
            out.push_back(colour);
    std::sort(out.begin(), out.end());
    return out;
}

ExactColourMap::ExactColourMap(const std::vector<quint32>& palette, uchar transparentIndex)
    : m_palette(palette), m_transparent(transparentIndex)
{
    for (size_t i = 0; i < m_palette.size(); ++i)
        m_known.emplace(m_palette[i], uchar(i));
}

uchar ExactColourMap::indexOf(const uchar* rgba)
{
    if (rgba[3] == 0)
        return m_transparent;
    const quint32 colour = rgbOf(rgba);
    const auto found = m_known.find(colour);
    if (found != m_known.end())
        return found->second;
    // Nearest by squared distance, the first of equals: the same answer on every worker.
    int best = 0;
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (size_t i = 0; i < m_palette.size(); ++i) {
        const quint32 p = m_palette[i];
        const int dr = int((p >> 16) & 0xff) - rgba[0];
        const int dg = int((p >> 8) & 0xff) - rgba[1];
        const int db = int(p & 0xff) - rgba[2];
        const qint64 d = qint64(dr) * dr * 2 + qint64(dg) * dg * 4 + qint64(db) * db * 3;
        if (d < bestDistance) {
            bestDistance = d;
            best = int(i);
        }
    }
    // Learning is only a shortcut for the next time: when memory runs short (this runs on the
    // workers) the answer is the same without it.
    try {
        m_known.emplace(colour, uchar(best));
    } catch (const std::bad_alloc&) {
    }
    return uchar(best);
}
