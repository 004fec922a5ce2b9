/*
 * Sorts RGBA pixels into a fixed table of colour bins and later turns the filled bins into
 * weighted histogram entries. allocate() must have succeeded before add() runs, which writes to
 * the table unchecked; entries() gives an empty list when there is no table. The additions are
 * atomic but relaxed, so entries() has the full counts only after every add() has returned and the
 * caller has synchronised with those threads.
 */
#include "output/gif/colourbins.h"

#include <algorithm>
#include <array>
#include <new>

bool ColourBins::allocate()
{
    m_bins.reset(new (std::nothrow) std::atomic<quint64>[size_t(2) * kBins]());
    return m_bins != nullptr;
}

int ColourBins::add(const uchar* rgba, qsizetype pixels)
{
    // Which bins this call has filled, to tell how far its colours spread.
    std::array<quint64, kBins / 64> seen{};
    int filled = 0;
    quint64 transparent = 0;
    // A run of pixels in one bin (a flat area) is added in one step.
    int runBin = -1;
    quint64 runFirst = 0, runSecond = 0;
    const auto flush = [&] {
        if (runBin < 0)
            return;
        // The two words are added separately, so a reader running alongside could see a count
        // without its matching sums.
        m_bins[size_t(2) * size_t(runBin)].fetch_add(runFirst, std::memory_order_relaxed);
        m_bins[size_t(2) * size_t(runBin) + 1].fetch_add(runSecond, std::memory_order_relaxed);
        runFirst = runSecond = 0;
    };
    for (qsizetype i = 0; i < pixels; ++i, rgba += 4) {
        if (rgba[3] == 0) {
            ++transparent;
            continue;
        }
        const int r = rgba[0], g = rgba[1], b = rgba[2];
        // For 200, 100, 50 the top six bits are 50, 25 and 12, giving bin 50 * 4096 + 25 * 64 + 12
        // = 206412.
        const int bin = ((r >> 2) << (2 * kBits)) | ((g >> 2) << kBits) | (b >> 2);
        if (bin != runBin) {
            flush();
            runBin = bin;
            quint64& word = seen[size_t(bin) / 64];
            const quint64 bit = quint64(1) << (bin % 64);
            if (!(word & bit)) {
                word |= bit;
                ++filled;
            }
        }
        runFirst += (quint64(1) << 32) | quint64(r & 3);
        runSecond += (quint64(g & 3) << 32) | quint64(b & 3);
    }
    flush();
    m_transparent.fetch_add(transparent, std::memory_order_relaxed);
    return filled;
}

std::vector<liq_histogram_entry> ColourBins::entries() const
{
    std::vector<liq_histogram_entry> out;
    if (!m_bins)
        return out;
    // The mean of a bin's low bits, rounded: the colour stays inside its bin.
    const auto mean = [](int high, quint64 lowSum, quint64 count) {
        // Adding half the count rounds to nearest: low bits summing to 5 over 2 pixels give (10 +
        // 2) / 4 = 3. A sum is at most three times its count, so the result never exceeds 3.
        return uchar((high << 2) + int((lowSum * 2 + count) / (count * 2)));
    };
    constexpr int mask = (1 << kBits) - 1;
    for (int bin = 0; bin < kBins; ++bin) {
        const quint64 first = m_bins[size_t(2) * size_t(bin)].load(std::memory_order_relaxed);
        const quint64 second = m_bins[size_t(2) * size_t(bin) + 1].load(std::memory_order_relaxed);
        const quint64 count = first >> 32;
        if (count == 0)
            continue;
        const liq_color colour{mean(bin >> (2 * kBits), first & 0xffffffffu, count),
                               mean((bin >> kBits) & mask, second >> 32, count),
                               mean(bin & mask, second & 0xffffffffu, count), 255};
        out.push_back(liq_histogram_entry{colour, unsigned(count)});
    }
    const quint64 transparent = m_transparent.load(std::memory_order_relaxed);
    if (transparent > 0)
        out.push_back(liq_histogram_entry{liq_color{0, 0, 0, 0}, unsigned(std::min<quint64>(transparent, 0xffffffffu))});
    return out;
}
