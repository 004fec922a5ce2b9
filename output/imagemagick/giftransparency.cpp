#include "output/imagemagick/giftransparency.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include "output/outputfile.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <sys/mman.h>

namespace {

// One image of the GIF: where its graphic control extension is (or -1), its placement, whether it
// brings a colour table of its own and how large, and where its LZW data starts.
struct GifFrame
{
    qint64 control = -1;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int localColours = 0; // 0: the frame uses the global colour table
    qint64 table = 0;     // its own colour table, when it has one
    qint64 data = 0;      // the LZW minimum code size byte, then the sub-blocks
    qint64 end = 0;       // just past the sub-blocks' terminator
};

class GifBytes
{
public:
    GifBytes(uchar* data, qint64 size) : m_data(data), m_size(size) {}

    bool has(qint64 at, qint64 count = 1) const { return at >= 0 && count >= 0 && at + count <= m_size; }
    uchar& operator[](qint64 at) const { return m_data[at]; }
    const uchar* at(qint64 offset) const { return m_data + offset; }
    int word(qint64 at) const { return m_data[at] | (m_data[at + 1] << 8); }

    // The offset just past a run of sub-blocks starting at `at`, or -1 when it runs off the end.
    qint64 skipSubBlocks(qint64 at) const
    {
        while (has(at)) {
            const int length = m_data[at];
            if (length == 0)
                return at + 1;
            at += length + 1;
        }
        return -1;
    }

    // The bytes of the sub-blocks starting at `at`, joined.
    QByteArray joinSubBlocks(qint64 at) const
    {
        QByteArray joined;
        while (has(at) && m_data[at] != 0 && has(at + 1, m_data[at])) {
            joined.append(reinterpret_cast<const char*>(m_data + at + 1), m_data[at]);
            at += m_data[at] + 1;
        }
        return joined;
    }

private:
    uchar* m_data;
    qint64 m_size;
};

int colourTableSize(uchar flags)
{
    return (flags & 0x80) ? 2 << (flags & 7) : 0;
}

// Every frame of the GIF, or false when its block structure is not what a GIF writer makes.
bool readFrames(const GifBytes& gif, qint64 start, QList<GifFrame>* frames)
{
    qint64 at = start;
    qint64 control = -1;
    while (gif.has(at) && gif[at] != 0x3B) {
        if (gif[at] == 0x21) {
            if (!gif.has(at, 2))
                return false;
            if (gif[at + 1] == 0xF9) {
                if (!gif.has(at, 8) || gif[at + 2] != 4)
                    return false;
                control = at;
            }
            at = gif.skipSubBlocks(at + 2);
        } else if (gif[at] == 0x2C) {
            if (!gif.has(at, 11))
                return false;
            GifFrame frame;
            frame.control = control;
            frame.x = gif.word(at + 1);
            frame.y = gif.word(at + 3);
            frame.width = gif.word(at + 5);
            frame.height = gif.word(at + 7);
            frame.localColours = colourTableSize(gif[at + 9]);
            frame.table = at + 10;
            frame.data = at + 10 + 3 * qint64(frame.localColours);
            if (!gif.has(frame.data, 2))
                return false;
            at = gif.skipSubBlocks(frame.data + 1);
            frame.end = at;
            frames->append(frame);
            control = -1;
        } else {
            return false;
        }
        if (at < 0)
            return false;
    }
    return gif.has(at) && !frames->isEmpty();
}

/*
 * Walks the codes of an LZW stream as a decoder reads them: least significant bit first, the code
 * size growing by one bit once the table's next entry needs it, a clear code starting the table
 * again, the end code ending the stream. `take(code, previous, next)` gets each code that is not
 * a clear or end code, with the code before it (-1 after a clear) and the entry the table makes
 * next; it may return false to stop. False for a stream that is not valid LZW (a code beyond the
 * table), true at its end code or, without one, at the end of the data.
 */
template <typename Take>
bool walkLzwCodes(const QByteArray& stream, int minimumCodeSize, Take take)
{
    if (minimumCodeSize < 2 || minimumCodeSize > 8)
        return false;
    const int clear = 1 << minimumCodeSize;
    const int end = clear + 1;
    int codeSize = minimumCodeSize + 1;
    int next = end + 1;
    int previous = -1;
    quint32 bits = 0;
    int bitCount = 0;
    for (const char byte : stream) {
        bits |= quint32(uchar(byte)) << bitCount;
        bitCount += 8;
        while (bitCount >= codeSize) {
            const int code = int(bits & ((1u << codeSize) - 1));
            bits >>= codeSize;
            bitCount -= codeSize;
            if (code == clear) {
                codeSize = minimumCodeSize + 1;
                next = end + 1;
                previous = -1;
                continue;
            }
            if (code == end)
                return true;
            if (code > next || (code == next && previous < 0) || (previous < 0 && code > end))
                return false;
            if (!take(code, previous, next))
                return false;
            if (previous >= 0 && next < 4096) {
                ++next;
                if (next == (1 << codeSize) && codeSize < 12)
                    ++codeSize;
            }
            previous = code;
        }
    }
    return true; // a stream without its end code: what it holds is still known
}

/*
 * The colour indices a frame's pixels use, from its LZW stream. Every string the decoder adds
 * to its table is made of bytes it has already output, so the indices used are exactly the
 * single-index codes (below the clear code) that appear in the stream; no string needs to be
 * built. False for a stream that is not valid LZW.
 */
bool usedIndices(const QByteArray& stream, int minimumCodeSize, std::array<bool, 256>* used)
{
    const int clear = 1 << minimumCodeSize;
    return walkLzwCodes(stream, minimumCodeSize, [&](int code, int, int) {
        if (code < clear)
            (*used)[size_t(code)] = true;
        return true;
    });
}

bool usesIndices(const GifBytes& gif, const GifFrame& frame, std::array<bool, 256>* used)
{
    return usedIndices(gif.joinSubBlocks(frame.data + 1), gif[frame.data], used);
}

// The whole index stream of an LZW stream, as a decoder outputs it; false for invalid LZW.
bool decodeIndices(const QByteArray& stream, int minimumCodeSize, QByteArray* out)
{
    if (minimumCodeSize < 2 || minimumCodeSize > 8)
        return false;
    const int clear = 1 << minimumCodeSize;
    std::vector<quint16> prefix(4096);
    std::vector<uchar> suffix(4096);
    std::vector<uchar> first(4096);
    std::vector<quint16> length(4096);
    for (int code = 0; code < clear; ++code) {
        suffix[size_t(code)] = uchar(code);
        first[size_t(code)] = uchar(code);
        length[size_t(code)] = 1;
    }
    std::vector<uchar> string;
    return walkLzwCodes(stream, minimumCodeSize, [&](int code, int previous, int next) {
        if (previous >= 0 && next < 4096) {
            // The new entry is the previous string and the first index of this one (of the
            // previous string itself when this code is the entry being made).
            prefix[size_t(next)] = quint16(previous);
            suffix[size_t(next)] = code == next ? first[size_t(previous)] : first[size_t(code)];
            first[size_t(next)] = first[size_t(previous)];
            length[size_t(next)] = quint16(length[size_t(previous)] + 1);
        }
        string.resize(length[size_t(code)]);
        for (int at = code, i = int(string.size()) - 1; i >= 0; at = prefix[size_t(at)], --i)
            string[size_t(i)] = suffix[size_t(at)];
        out->append(reinterpret_cast<const char*>(string.data()), qsizetype(string.size()));
        return true;
    });
}

/*
 * The image data block of an index stream: the minimum code size, then the LZW codes in
 * sub-blocks of at most 255 bytes, then the empty block that ends them. The codes grow by one
 * bit once the entry just made is the first that needs it, one step ahead of the decoder, which
 * makes its entries a code later; a full table (4096 entries) starts again with a clear code.
 */
QByteArray encodeIndices(const QByteArray& indices, int minimumCodeSize)
{
    const int clear = 1 << minimumCodeSize;
    const int end = clear + 1;
    QByteArray packed;
    quint32 bits = 0;
    int bitCount = 0;
    int codeSize = minimumCodeSize + 1;
    const auto put = [&](int code) {
        bits |= quint32(code) << bitCount;
        bitCount += codeSize;
        while (bitCount >= 8) {
            packed.append(char(bits & 0xFF));
            bits >>= 8;
            bitCount -= 8;
        }
    };
    // (string code << 8 | next index) -> the code of that longer string; 0 for none yet.
    QHash<quint32, quint16> table;
    int next = end + 1;
    put(clear);
    int current = -1;
    for (const char byte : indices) {
        const uchar index = uchar(byte);
        if (current < 0) {
            current = index;
            continue;
        }
        const quint32 key = (quint32(current) << 8) | index;
        const auto found = table.constFind(key);
        if (found != table.constEnd()) {
            current = found.value();
            continue;
        }
        put(current);
        table.insert(key, quint16(next));
        if (next == (1 << codeSize) && codeSize < 12)
            ++codeSize;
        ++next;
        if (next == 4096) {
            put(clear);
            table.clear();
            next = end + 1;
            codeSize = minimumCodeSize + 1;
        }
        current = index;
    }
    if (current >= 0)
        put(current);
    put(end);
    if (bitCount > 0)
        packed.append(char(bits & 0xFF));

    QByteArray block;
    block.reserve(packed.size() + packed.size() / 255 + 3);
    block.append(char(minimumCodeSize));
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const qsizetype length = std::min<qsizetype>(255, packed.size() - at);
        block.append(char(length));
        block.append(packed.constData() + at, length);
    }
    block.append('\0');
    return block;
}

// A frame whose pixels must give up one colour index: those pixels take `to` instead of `from`.
struct Recode
{
    qint64 data = 0; // the image data block: minimum code size, sub-blocks, terminator
    qint64 end = 0;  // just past it
    int from = 0;
    int to = 0;
};

// What the fix changes: the screen's background index, each patched control block's
// transparent index, and the frames to code again.
struct Fix
{
    int background = 0;
    QList<std::pair<qint64, int>> controls;
    QList<Recode> recodes;
};

// For each entry of a colour table, the nearest other entry (in squared RGB distance) and that
// distance.
struct Nearest
{
    std::array<int, 256> index{};
    std::array<int, 256> distance{};
};

Nearest nearestEntries(const GifBytes& gif, qint64 table, int colours)
{
    Nearest nearest;
    for (int i = 0; i < colours; ++i) {
        int best = -1;
        int bestDistance = 0;
        for (int j = 0; j < colours; ++j) {
            if (j == i)
                continue;
            int distance = 0;
            for (int c = 0; c < 3; ++c) {
                const int d = int(gif[table + 3 * i + c]) - int(gif[table + 3 * j + c]);
                distance += d * d;
            }
            if (best < 0 || distance < bestDistance) {
                best = j;
                bestDistance = distance;
            }
        }
        nearest.index[size_t(i)] = std::max(best, 0);
        nearest.distance[size_t(i)] = bestDistance;
    }
    return nearest;
}

// How many of a frame's pixels use each index; false for invalid LZW.
bool countIndices(const GifBytes& gif, const GifFrame& frame, std::array<qint64, 256>* counts)
{
    QByteArray indices;
    if (!decodeIndices(gif.joinSubBlocks(frame.data + 1), gif[frame.data], &indices))
        return false;
    for (const char index : indices)
        ++(*counts)[size_t(uchar(index))];
    return true;
}

// The entry of a table whose pixels lose least when moved to its nearest other entry: unused
// entries first (the highest of them), then the fewest pixels times the colour distance.
int cheapestEntry(const std::array<qint64, 256>& counts, const Nearest& nearest, int colours)
{
    int best = -1;
    qreal bestCost = 0;
    for (int i = colours - 1; i >= 0; --i) {
        const qreal cost = qreal(counts[size_t(i)]) * nearest.distance[size_t(i)];
        if (best < 0 || (counts[size_t(i)] == 0 && counts[size_t(best)] != 0)
            || (counts[size_t(best)] != 0 && cost < bestCost)) {
            best = i;
            bestCost = cost;
        }
    }
    return best;
}

/*
 * Works out the fix, or false when the GIF does not need it or cannot take it. All checks come
 * before any byte changes, so a GIF that cannot take the fix is left whole.
 */
bool planFix(const GifBytes& gif, Fix* fix)
{
    if (!gif.has(0, 13) || (qstrncmp(reinterpret_cast<const char*>(gif.at(0)), "GIF87a", 6) != 0
                            && qstrncmp(reinterpret_cast<const char*>(gif.at(0)), "GIF89a", 6) != 0))
        return false;
    const int globalColours = colourTableSize(gif[10]);
    if (globalColours == 0)
        return false;
    const int screenWidth = gif.word(6);
    const int screenHeight = gif.word(8);
    QList<GifFrame> frames;
    if (!readFrames(gif, 13 + 3 * qint64(globalColours), &frames))
        return false;
    for (const GifFrame& frame : frames)
        if (frame.control < 0)
            return false;

    const auto disposal = [&](const GifFrame& frame) { return (gif[frame.control + 3] >> 2) & 7; };
    const auto transparent = [&](const GifFrame& frame) { return (gif[frame.control + 3] & 1) != 0; };

    // The background shows only where frame 0 leaves the screen uncovered or is disposed of, or
    // where a frame restores to the background. Otherwise (every frame opaque on a black or white
    // background) the file stays as it is, byte for byte.
    const GifFrame& firstFrame = frames.first();
    bool backgroundShows = firstFrame.x != 0 || firstFrame.y != 0
                           || firstFrame.width != screenWidth || firstFrame.height != screenHeight
                           || disposal(firstFrame) == 2 || disposal(firstFrame) == 3;
    for (qsizetype i = 1; i < frames.size() && !backgroundShows; ++i)
        backgroundShows = disposal(frames.at(i)) == 2;
    if (!backgroundShows)
        return false;

    // The one transparent index the frames on the global colour table use.
    int shared = -1;
    for (const GifFrame& frame : frames) {
        if (!transparent(frame) || frame.localColours > 0)
            continue;
        const int index = gif[frame.control + 6];
        if (shared >= 0 && index != shared)
            return false;
        shared = index;
    }

    // What the frames without a transparent index use of their colours.
    QList<std::array<bool, 256>> used(frames.size());
    bool anyOpaque = false;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        if (transparent(frames.at(i)))
            continue;
        anyOpaque = true;
        if (!usesIndices(gif, frames.at(i), &used[i]))
            return false;
    }
    if (!anyOpaque)
        return false;

    // No frame brings a transparent index (every frame opaque within its rectangle, the corners
    // around it left to the background): one is chosen for all frames on the global table,
    // free in all of them when there is one, else the one whose pixels lose least.
    if (shared < 0) {
        std::array<qint64, 256> counts{};
        bool anyGlobal = false;
        for (qsizetype i = 0; i < frames.size(); ++i)
            if (frames.at(i).localColours == 0) {
                anyGlobal = true;
                for (int index = 0; index < 256; ++index)
                    counts[size_t(index)] += used[i][size_t(index)];
            }
        if (!anyGlobal) {
            shared = globalColours - 1; // only the screen's background refers to it
        } else {
            const Nearest nearest = nearestEntries(gif, 13, globalColours);
            shared = cheapestEntry(counts, nearest, globalColours);
            if (counts[size_t(shared)] != 0) {
                counts.fill(0);
                for (qsizetype i = 0; i < frames.size(); ++i)
                    if (frames.at(i).localColours == 0 && !transparent(frames.at(i))
                        && !countIndices(gif, frames.at(i), &counts))
                        return false;
                shared = cheapestEntry(counts, nearest, globalColours);
            }
        }
    }

    // Each frame without a transparent index gets one its pixels no longer use: the shared one on
    // the global table, the highest free one of its own table otherwise. Where the frame uses
    // that index (every entry of a full table in use), its pixels move to the nearest colour.
    fix->background = shared;
    std::optional<Nearest> globalNearest;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const GifFrame& frame = frames.at(i);
        if (transparent(frame))
            continue;
        int index = -1;
        if (frame.localColours == 0) {
            index = shared;
            if (used[i][size_t(index)]) {
                if (!globalNearest)
                    globalNearest = nearestEntries(gif, 13, globalColours);
                fix->recodes.append({frame.data, frame.end, index, globalNearest->index[size_t(index)]});
            }
        } else {
            for (int candidate = frame.localColours - 1; candidate >= 0 && index < 0; --candidate)
                if (!used[i][size_t(candidate)])
                    index = candidate;
            if (index < 0) {
                const Nearest nearest = nearestEntries(gif, frame.table, frame.localColours);
                std::array<qint64, 256> counts{};
                if (!countIndices(gif, frame, &counts))
                    return false;
                index = cheapestEntry(counts, nearest, frame.localColours);
                fix->recodes.append({frame.data, frame.end, index, nearest.index[size_t(index)]});
            }
        }
        if (index < 0 || index >= 256)
            return false;
        fix->controls.append({frame.control, index});
    }
    return true;
}

void applyInPlace(uchar* data, const Fix& fix)
{
    data[11] = uchar(fix.background);
    for (const auto& control : fix.controls) {
        data[control.first + 3] |= 1;
        data[control.first + 6] = uchar(control.second);
    }
}

// The whole GIF with the fix applied and the recoded frames' image data made anew; false for
// invalid LZW.
bool appliedWithRecodes(const GifBytes& gif, qint64 size, const Fix& fix, QByteArray* out)
{
    out->clear();
    out->reserve(size + size / 8);
    // Where each recoded block ends in the old file, and how much longer the new file is from
    // there on: the control blocks lie outside every image data block and move with them.
    QList<std::pair<qint64, qint64>> shifts;
    qint64 at = 0;
    for (const Recode& recode : fix.recodes) {
        out->append(reinterpret_cast<const char*>(gif.at(at)), recode.data - at);
        QByteArray indices;
        if (!decodeIndices(gif.joinSubBlocks(recode.data + 1), gif[recode.data], &indices))
            return false;
        for (char& index : indices)
            if (uchar(index) == recode.from)
                index = char(recode.to);
        out->append(encodeIndices(indices, gif[recode.data]));
        at = recode.end;
        shifts.append({recode.end, qint64(out->size()) - recode.end});
    }
    out->append(reinterpret_cast<const char*>(gif.at(at)), size - at);
    Fix moved = fix;
    for (auto& control : moved.controls) {
        qint64 shift = 0;
        for (const auto& step : shifts)
            if (step.first <= control.first)
                shift = step.second;
        control.first += shift;
    }
    applyInPlace(reinterpret_cast<uchar*>(out->data()), moved);
    return true;
}

} // namespace

bool giveGifTransparentBackground(QByteArray* gif)
{
    const GifBytes bytes(reinterpret_cast<uchar*>(gif->data()), gif->size());
    Fix fix;
    if (!planFix(bytes, &fix))
        return false;
    if (fix.recodes.isEmpty()) {
        applyInPlace(reinterpret_cast<uchar*>(gif->data()), fix);
        return true;
    }
    QByteArray fixed;
    if (!appliedWithRecodes(bytes, gif->size(), fix, &fixed))
        return false;
    *gif = fixed;
    return true;
}

bool giveGifFileTransparentBackground(OutputFile& output, bool* changed, QString* error)
{
    if (changed)
        *changed = false;
    const qint64 size = output.size();
    if (output.descriptor() < 0 || size <= 0)
        return true;
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, output.descriptor(), 0);
    if (mapped == MAP_FAILED)
        return true; // the GIF stays as it was written
    const GifBytes bytes(static_cast<uchar*>(mapped), size);
    Fix fix;
    QByteArray fixed;
    bool ok = true;
    if (planFix(bytes, &fix)) {
        if (fix.recodes.isEmpty()) {
            // A few bytes only: the screen's background index and the frames' control blocks.
            const char background = char(fix.background);
            ok = output.writeAt(11, &background, 1, error);
            for (const auto& control : fix.controls) {
                const char flags = char(bytes[control.first + 3] | 1);
                const char index = char(control.second);
                ok = ok && output.writeAt(control.first + 3, &flags, 1, error)
                     && output.writeAt(control.first + 6, &index, 1, error);
            }
            if (ok && changed)
                *changed = true;
        } else if (appliedWithRecodes(bytes, size, fix, &fixed)) {
            ::munmap(mapped, size_t(size));
            mapped = MAP_FAILED;
            const qint64 common = std::min<qint64>(size, fixed.size());
            ok = output.writeAt(0, fixed.constData(), common, error)
                 && (fixed.size() >= size ? output.write(fixed.constData() + common,
                                                         fixed.size() - common, error)
                                          : output.truncate(fixed.size(), error));
            if (ok && changed)
                *changed = true;
        }
    }
    if (mapped != MAP_FAILED)
        ::munmap(mapped, size_t(size));
    return ok;
}
