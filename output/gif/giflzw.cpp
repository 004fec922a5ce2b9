#include "output/gif/giflzw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxCodes = 4096; // 12-bit codes

// The dictionary: (prefix code, next index) -> code, in an open-addressed table four times as
// large as it can get, so probes stay short; a slot holds the pair and its code in one word
// (20 + 12 bits, never 0: codes start above the clear code).
class Dictionary
{
public:
    void clear() { std::fill(std::begin(m_slots), std::end(m_slots), 0u); }

    // The code of string `prefix` + `index`, or -1.
    int find(int prefix, int index) const
    {
        const std::uint32_t key = keyOf(prefix, index);
        for (std::uint32_t slot = hash(key);; slot = (slot + 1) & kMask) {
            const std::uint32_t entry = m_slots[slot];
            if (entry == 0)
                return -1;
            if ((entry >> 12) == key)
                return int(entry & 0xfff);
        }
    }

    void add(int prefix, int index, int code)
    {
        const std::uint32_t key = keyOf(prefix, index);
        std::uint32_t slot = hash(key);
        while (m_slots[slot] != 0)
            slot = (slot + 1) & kMask;
        m_slots[slot] = key << 12 | std::uint32_t(code);
    }

private:
    static constexpr std::uint32_t kSlots = 16384;
    static constexpr std::uint32_t kMask = kSlots - 1;
    static std::uint32_t keyOf(int prefix, int index) { return std::uint32_t(prefix) << 8 | std::uint32_t(index); }
    static std::uint32_t hash(std::uint32_t key) { return (key * 2654435761u) >> 18; }

    std::uint32_t m_slots[kSlots];
};

// Codes of growing width, least significant bit first, as GIF packs them.
class BitWriter
{
public:
    explicit BitWriter(std::vector<unsigned char>* out) : m_out(out) {}
    void put(int code, int width)
    {
        m_bits |= std::uint64_t(code) << m_count;
        m_count += width;
        m_total += width;
        while (m_count >= 8) {
            m_out->push_back(static_cast<unsigned char>(m_bits));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    void flush()
    {
        if (m_count > 0)
            m_out->push_back(static_cast<unsigned char>(m_bits));
        m_bits = 0;
        m_count = 0;
    }
    std::uint64_t total() const { return m_total; }

private:
    std::vector<unsigned char>* m_out;
    std::uint64_t m_bits = 0;
    int m_count = 0;
    std::uint64_t m_total = 0;
};

// When a full dictionary is reset.
enum class Reset {
    WhenFull,   // at once (as most encoders do)
    WhenWorse,  // kept while it codes as well as it did when it filled up
};

// One way of coding: the codes into `out` (no sub-blocks yet).
void code(const unsigned char* pixels, const unsigned char* alternatives, size_t count, int minCodeSize,
          const GifNearColours* near, const unsigned char* loose, Reset reset, Dictionary& dictionary,
          std::vector<unsigned char>* out, std::vector<unsigned char>* chosen)
{
    out->clear();
    if (chosen)
        chosen->resize(count);
    const auto standsIn = [near](int index, int other) {
        const unsigned char* list = near->list.data() + size_t(index) * size_t(near->perIndex);
        for (int k = 0; k < near->count[size_t(index)]; ++k)
            if (list[k] == other)
                return true;
        return false;
    };
    BitWriter writer(out);
    const int clearCode = 1 << minCodeSize;
    const int endCode = clearCode + 1;
    int width = minCodeSize + 1;
    int next = clearCode + 2;
    dictionary.clear();
    writer.put(clearCode, width);
    if (count == 0) {
        writer.put(endCode, width);
        writer.flush();
        return;
    }

    // While the dictionary is full and kept: how well it codes, over stretches of pixels.
    constexpr size_t kStretch = 4096;
    bool full = false;
    double bestBitsPerPixel = 0.0;
    size_t stretchStart = 0;
    std::uint64_t stretchBits = 0;

    const auto choices = [&](size_t i, int* a, int* b) {
        *a = pixels[i];
        *b = alternatives ? alternatives[i] : *a;
    };
    int a = 0, b = 0;
    choices(0, &a, &b);
    int current = a;
    int last = a; // the index the string ends in
    if (chosen)
        (*chosen)[0] = uchar(a);
    for (size_t i = 1; i < count; ++i) {
        choices(i, &a, &b);
        int extended = dictionary.find(current, a);
        int value = a;
        if (b != a) {
            const int other = dictionary.find(current, b);
            if (extended >= 0 && other >= 0) {
                // Both go on: the one that also goes on with the pixel after wins, else the one
                // that repeats the pixel before (runs make long strings).
                bool ownGoesOn = true, otherGoesOn = true;
                if (i + 1 < count) {
                    int na = 0, nb = 0;
                    choices(i + 1, &na, &nb);
                    ownGoesOn = dictionary.find(extended, na) >= 0 || (nb != na && dictionary.find(extended, nb) >= 0);
                    otherGoesOn = dictionary.find(other, na) >= 0 || (nb != na && dictionary.find(other, nb) >= 0);
                }
                if (otherGoesOn && (!ownGoesOn || b == last)) {
                    extended = other;
                    value = b;
                }
            } else if (other >= 0) {
                extended = other;
                value = b;
            } else if (extended < 0 && b == last) {
                // The string ends here; the pixel starts the next one as the index the pixel
                // before ended in (a run goes on).
                value = b;
            }
        }
        if (extended < 0 && near && loose[i] != kKeepsItsColour) {
            // A colour close enough that goes on with the string, else the one the string
            // ended in, so a run goes on.
            const unsigned char* list = near->list.data() + size_t(a) * size_t(near->perIndex);
            for (int k = 0; k < near->count[size_t(a)] && extended < 0; ++k) {
                extended = dictionary.find(current, list[k]);
                if (extended >= 0)
                    value = list[k];
            }
            if (extended < 0 && value == a && loose[i] == kMovesFreely && standsIn(a, last))
                value = last;
        }
        if (chosen)
            (*chosen)[i] = uchar(value);
        if (extended >= 0) {
            current = extended;
            last = value;
            continue;
        }
        writer.put(current, width);
        if (next < kMaxCodes) {
            dictionary.add(current, value, next);
            ++next;
            if (next > (1 << width) && width < 12)
                ++width;
        } else if (reset == Reset::WhenFull) {
            // The decoder learns one more string from the code just written, and may widen its
            // codes for it before it reads the clear code.
            if (next >= (1 << width) && width < 12)
                ++width;
            writer.put(clearCode, width);
            dictionary.clear();
            width = minCodeSize + 1;
            next = clearCode + 2;
        } else {
            const size_t pixelsIn = i - stretchStart;
            const std::uint64_t bits = writer.total() - stretchBits;
            if (!full) {
                full = true;
                bestBitsPerPixel = 0.0;
                stretchStart = i;
                stretchBits = writer.total();
            } else if (pixelsIn >= kStretch) {
                const double bitsPerPixel = double(bits) / double(pixelsIn);
                if (bestBitsPerPixel == 0.0 || bitsPerPixel < bestBitsPerPixel)
                    bestBitsPerPixel = bitsPerPixel;
                if (bitsPerPixel > bestBitsPerPixel * 1.1) {
                    writer.put(clearCode, width);
                    dictionary.clear();
                    width = minCodeSize + 1;
                    next = clearCode + 2;
                    full = false;
                } else {
                    stretchStart = i;
                    stretchBits = writer.total();
                }
            }
        }
        current = value;
        last = value;
    }
    writer.put(current, width);
    // The decoder adds an entry for the last code too, and may widen its codes for it.
    if (next < kMaxCodes && next + 1 > (1 << width) && width < 12)
        ++width;
    writer.put(endCode, width);
    writer.flush();
}

} // namespace

GifNearColours gifNearColours(const std::vector<std::array<unsigned char, 3>>& palette, int transparentIndex,
                              int tolerance)
{
    GifNearColours near;
    // Enough to take in every colour within a few steps of a smooth ramp's, also where a palette
    // is dense in all three channels (the blended colours of a soft alpha or a gradient).
    near.perIndex = 64;
    near.count.assign(256, 0);
    near.list.assign(256 * size_t(near.perIndex), 0);
    if (tolerance <= 0)
        return near;
    const int limit = tolerance * tolerance;
    for (size_t i = 0; i < palette.size() && i < 256; ++i) {
        if (int(i) == transparentIndex)
            continue;
        std::vector<std::pair<int, int>> close; // distance, index
        for (size_t j = 0; j < palette.size() && j < 256; ++j) {
            if (j == i || int(j) == transparentIndex)
                continue;
            int d = 0;
            for (int c = 0; c < 3; ++c) {
                const int step = int(palette[i][size_t(c)]) - int(palette[j][size_t(c)]);
                d += step * step;
            }
            if (d <= limit)
                close.emplace_back(d, int(j));
        }
        std::sort(close.begin(), close.end());
        const int n = std::min(int(close.size()), near.perIndex);
        near.count[i] = uchar(n);
        for (int k = 0; k < n; ++k)
            near.list[i * size_t(near.perIndex) + size_t(k)] = uchar(close[size_t(k)].second);
    }
    return near;
}

void appendGifImageData(const unsigned char* pixels, const unsigned char* alternatives, size_t count,
                        int bits, QByteArray* out, const GifNearColours* near, const unsigned char* loose,
                        unsigned char* chosen)
{
    const int minCodeSize = std::max(2, bits);
    thread_local Dictionary dictionary;
    thread_local std::vector<unsigned char> best, tried, bestChosen, triedChosen;
    if (near && (!loose || near->perIndex == 0))
        near = nullptr;
    // Most frames code shortest with the dictionary reset as soon as it is full; smooth or flat
    // ones, which code in under 2 bits a pixel, often with a full dictionary kept while it serves.
    // (Busier ones are not tried again: they never gained from it, and their coding takes time.)
    code(pixels, alternatives, count, minCodeSize, near, loose, Reset::WhenFull, dictionary, &best,
         chosen ? &bestChosen : nullptr);
    if (best.size() * 8 >= count * 2)
        tried.clear();
    else
        code(pixels, alternatives, count, minCodeSize, near, loose, Reset::WhenWorse, dictionary, &tried,
             chosen ? &triedChosen : nullptr);
    if (!tried.empty() && tried.size() < best.size()) {
        best.swap(tried);
        bestChosen.swap(triedChosen);
    }
    if (chosen && count > 0)
        std::memcpy(chosen, bestChosen.data(), count);

    out->reserve(out->size() + qsizetype(best.size() + best.size() / 255 + 3));
    out->append(char(minCodeSize));
    for (size_t at = 0; at < best.size(); at += 255) {
        const size_t length = std::min<size_t>(255, best.size() - at);
        out->append(char(length));
        out->append(reinterpret_cast<const char*>(best.data() + at), qsizetype(length));
    }
    out->append(char(0));
}
