#pragma once

#include <QtGlobal>

#include <libimagequant.h>

#include <atomic>
#include <memory>
#include <vector>

// The colours of sample frames gathered into bins of 4 x 4 x 4 RGB values (the top six bits of
// each channel), each bin keeping how many pixels fell into it and the sums of their low bits,
// so that it stands for the mean of its pixels. A photograph's samples hold hundreds of thousands
// of distinct colours, and libimagequant's median cut, which runs on one core before any frame
// is written, takes time in proportion to them; the bins are a sixth as many or fewer, each of
// the palette's boxes holds dozens of them, and what a box averages to barely moves.
// The workers count their samples into the one set of bins at the same time; the sums are
// integers, so in whatever order the pixels come the bins end the same, and the palette does not
// depend on the cores.
class ColourBins
{
public:
    static constexpr int kBits = 6;
    static constexpr int kBins = 1 << (3 * kBits);

    // False when the bins could not be allocated.
    bool allocate();
    // Counts `pixels` RGBA pixels whose alpha is 0 (transparent) or 255; safe from several
    // threads at once. Returns how many bins these pixels alone fill.
    int add(const uchar* rgba, qsizetype pixels);
    // The bins that hold pixels as libimagequant's histogram entries (each bin's mean colour,
    // weighted by its pixels), in bin order, the transparent pixels last as one entry.
    std::vector<liq_histogram_entry> entries() const;
    void release() { m_bins.reset(); }

private:
    // Two words a bin, each two 32-bit counts added together in one step: the pixels and the
    // sum of their red low bits, the sums of their green and their blue low bits. A low bit sum
    // grows by at most 3 a pixel, so neither half ever carries into the other for the largest
    // run's samples (48 frames of 2048 x 2048).
    std::unique_ptr<std::atomic<quint64>[]> m_bins;
    std::atomic<quint64> m_transparent{0};
};
