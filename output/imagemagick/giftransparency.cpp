#include "output/imagemagick/giftransparency.h"

#include <QByteArray>
#include <QList>

#include <array>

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
    qint64 data = 0;      // the LZW minimum code size byte, then the sub-blocks
};

class GifBytes
{
public:
    GifBytes(uchar* data, qint64 size) : m_data(data), m_size(size) {}

    bool has(qint64 at, qint64 count = 1) const { return at >= 0 && count >= 0 && at + count <= m_size; }
    uchar& operator[](qint64 at) const { return m_data[at]; }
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
            frame.data = at + 10 + 3 * qint64(frame.localColours);
            if (!gif.has(frame.data, 2))
                return false;
            at = gif.skipSubBlocks(frame.data + 1);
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
 * The colour indices a frame's pixels use, from its LZW stream. Every string the decoder adds
 * to its table is made of bytes it has already output, so the indices used are exactly the
 * single-index codes (below the clear code) that appear in the stream; no string needs to be
 * built. False for a stream that is not valid LZW.
 */
bool usedIndices(const QByteArray& stream, int minimumCodeSize, std::array<bool, 256>* used)
{
    if (minimumCodeSize < 2 || minimumCodeSize > 8)
        return false;
    const int clear = 1 << minimumCodeSize;
    const int end = clear + 1;
    int codeSize = minimumCodeSize + 1;
    int next = end + 1;
    bool havePrevious = false;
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
                havePrevious = false;
                continue;
            }
            if (code == end)
                return true;
            if (code > next || (code == next && !havePrevious) || (!havePrevious && code > end))
                return false;
            if (code < clear)
                (*used)[size_t(code)] = true;
            if (havePrevious && next < 4096) {
                ++next;
                if (next == (1 << codeSize) && codeSize < 12)
                    ++codeSize;
            }
            havePrevious = true;
        }
    }
    return true; // a stream without its end code: what it holds is still known
}

bool usesIndices(const GifBytes& gif, const GifFrame& frame, std::array<bool, 256>* used)
{
    return usedIndices(gif.joinSubBlocks(frame.data + 1), gif[frame.data], used);
}

} // namespace

bool giveGifTransparentBackground(uchar* data, qint64 size)
{
    const GifBytes gif(data, size);
    if (!gif.has(0, 13) || (qstrncmp(reinterpret_cast<const char*>(data), "GIF87a", 6) != 0
                            && qstrncmp(reinterpret_cast<const char*>(data), "GIF89a", 6) != 0))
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
    const GifFrame& first = frames.first();
    bool backgroundShows = first.x != 0 || first.y != 0 || first.width != screenWidth
                           || first.height != screenHeight || disposal(first) == 2
                           || disposal(first) == 3;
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
    if (shared < 0)
        return false;

    // Each frame without a transparent index gets one its pixels never use: the shared one on the
    // global table, the highest free one of its own table otherwise. All checks come before any
    // byte changes, so a GIF that cannot take the fix is left whole.
    QList<std::pair<qint64, int>> patches;
    for (const GifFrame& frame : frames) {
        if (transparent(frame))
            continue;
        std::array<bool, 256> used{};
        if (!usesIndices(gif, frame, &used))
            return false;
        int index = -1;
        if (frame.localColours == 0) {
            index = used[size_t(shared)] ? -1 : shared;
        } else {
            for (int candidate = frame.localColours - 1; candidate >= 0 && index < 0; --candidate)
                if (!used[size_t(candidate)])
                    index = candidate;
        }
        if (index < 0)
            return false;
        patches.append({frame.control, index});
    }
    data[11] = uchar(shared);
    for (const auto& patch : patches) {
        data[patch.first + 3] |= 1;
        data[patch.first + 6] = uchar(patch.second);
    }
    return true;
}

bool giveGifFileTransparentBackground(int fd, qint64 size)
{
    if (fd < 0 || size <= 0)
        return false;
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    const bool patched = giveGifTransparentBackground(static_cast<uchar*>(mapped), size);
    ::munmap(mapped, size_t(size));
    return patched;
}
