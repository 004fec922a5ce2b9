/*
 * Reads a GIF record by record through giflib and puts each frame's compressed data through a
 * stricter LZW check of its own. For an image, decodeGifFrames() checks the rectangle, colour
 * table and code size, then feeds the raw sub-blocks to a fresh LzwCheck. giflib reads forwards
 * only, so the blocks of one record must be read to their end before the next record is asked for.
 * The first fault ends the run with its message, and reaching the trailer is the one way to
 * succeed.
 */
#include "output/gif/gifdecode.h"

#include "base/errortext.h"
#include "base/filewindow.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>

namespace {

// The file as giflib reads it: forwards, through the window.
struct Source
{
    FileWindow window;
    qint64 position = 0;
};

// giflib's read callback, which finds its Source through UserData. Near the end it returns fewer
// bytes than asked for, and 0 when nothing is left or the window fails; giflib takes a short count
// as a read error.
int readSource(GifFileType* gif, GifByteType* out, int length)
{
    auto* source = static_cast<Source*>(gif->UserData);
    const qint64 wanted = qMin<qint64>(length, source->window.size() - source->position);
    if (wanted <= 0 || !source->window.read(source->position, wanted, out))
        return 0;
    source->position += wanted;
    return int(wanted);
}

struct GifCloser
{
    void operator()(GifFileType* gif) const
    {
        // The result of closing is dropped: by then the verdict on the file has been reached.
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

QString giflibText(int code)
{
    // GifErrorString gives null for a code it does not know, hence the numbered fallback.
    const char* text = GifErrorString(code);
    return text ? QString::fromLatin1(text).trimmed() : QStringLiteral("giflib error %1").arg(code);
}

// One frame's LZW data, decoded without keeping its pixels. Each code names a string of pixels;
// for every string the table keeps its length, its first pixel and whether any of its pixels
// lies outside the colour table, which is all the checks need: a new string is an old one plus
// one pixel, so each code costs the same whatever its length.
class LzwCheck
{
public:
    // Takes a minimum size of 2 to 8, which the caller checks. With 8, the clear code is 256, the
    // end code 257, the first free entry 258, and codes start at 9 bits.
    LzwCheck(int minimumSize, int colours, qint64 pixels)
        : m_minimumSize(minimumSize), m_clear(1 << minimumSize), m_end(m_clear + 1),
          m_colours(colours), m_wanted(pixels)
    {
        reset();
    }

    // Takes the next sub-block of data; false as soon as the data is found wrong.
    bool take(const uchar* data, int length)
    {
        for (int k = 0; k < length && !m_ended; ++k) {
            m_bits |= quint32(data[k]) << m_bitCount;
            m_bitCount += 8;
            // Codes are packed from the lowest bit up. With 3-bit codes the byte 0x8C gives 4,
            // then 1, and leaves two bits for the next byte, even one in the next sub-block. Fewer
            // than 12 bits are ever left over, so adding 8 more fits the 32-bit store.
            while (m_bitCount >= m_codeSize && !m_ended) {
                const int code = int(m_bits & ((1u << m_codeSize) - 1));
                m_bits >>= m_codeSize;
                m_bitCount -= m_codeSize;
                if (!step(code))
                    return false;
            }
        }
        return true;
    }

    // After the last sub-block: whether the frame got all its pixels.
    bool finish()
    {
        // Too many pixels are already refused in putString(), so only a shortfall is left to find
        // here. The end code itself is not asked for.
        if (m_got < m_wanted)
            return fail("it ends before its last pixel");
        return true;
    }

    const char* problem() const { return m_problem; }

private:
    static constexpr int kTableSize = 4096;

    void reset()
    {
        // The table's old contents can stay: entries from m_next on are not read until they have
        // been written again. Bits already taken in are kept too, since the next code follows the
        // clear directly.
        m_codeSize = m_minimumSize + 1;
        m_next = m_end + 1;
        m_previous = -1;
    }

    bool fail(const char* problem)
    {
        m_problem = problem;
        return false;
    }

    bool step(int code)
    {
        if (code == m_clear) {
            reset();
            return true;
        }
        if (code == m_end) {
            m_ended = true;
            return true;
        }
        // This code adds no table entry, as there is no earlier string to extend. The clear and
        // end codes were dealt with above, so anything past m_clear here is an unfilled entry.
        if (m_previous < 0) {
            // The first code after a clear has no string before it: it must be a pixel.
            if (code > m_clear)
                return fail("a code beyond its table");
            return putString(code, 1, code >= m_colours);
        }
        int first;
        if (code < m_clear) {
            first = code;
        } else if (code < m_next) {
            first = m_first[code];
        } else if (code == m_next && m_next < kTableSize) {
            // With a minimum size of 2, code 1 straight after a clear and then code 6, the first
            // free entry, means the pixels 1, 1.
            first = firstOf(m_previous); // the string just before, plus its own first pixel
        } else {
            return fail("a code beyond its table");
        }
        // A full table is left as it is, and codes keep naming its strings until a clear comes.
        if (m_next < kTableSize) {
            m_length[m_next] = lengthOf(m_previous) + 1;
            m_first[m_next] = firstOf(m_previous);
            m_outside[m_next] = outsideOf(m_previous) || first >= m_colours;
            // With a minimum size of 2, filling entries 6 and 7 brings m_next to 8, so the next
            // code is read with 4 bits instead of 3.
            ++m_next;
            // The codes grow by a bit once the table fills their range, up to 12 bits.
            if (m_next == (1 << m_codeSize) && m_codeSize < 12)
                ++m_codeSize;
        }
        // Looked up only after the entry above is stored, because `code` may name that very entry.
        return putString(code, lengthOf(code), outsideOf(code));
    }

    int lengthOf(int code) const { return code < m_clear ? 1 : m_length[code]; }
    int firstOf(int code) const { return code < m_clear ? code : m_first[code]; }
    bool outsideOf(int code) const { return code < m_clear ? code >= m_colours : m_outside[code]; }

    // Counts a string's pixels towards the frame and makes it the one the next entry extends. The
    // total is tested after each string, so data that runs on is refused at the first code too
    // many.
    bool putString(int code, int length, bool outside)
    {
        if (outside)
            return fail("a pixel outside its colour table");
        m_got += length;
        if (m_got > m_wanted)
            return fail("more pixels than the frame holds");
        m_previous = code;
        return true;
    }

    const int m_minimumSize;
    const int m_clear;
    const int m_end;
    const int m_colours;
    // Needs 64 bits: a frame of 65535 x 65535 has over four thousand million pixels.
    const qint64 m_wanted;
    int m_codeSize = 0;
    int m_next = 0;
    int m_previous = -1;
    quint32 m_bits = 0;
    int m_bitCount = 0;
    qint64 m_got = 0;
    bool m_ended = false;
    const char* m_problem = "";
    // A string is one pixel longer than the one it extends, so none outgrows the table's 4096
    // entries and 16 bits are enough.
    quint16 m_length[kTableSize] = {};
    quint16 m_first[kTableSize] = {};
    bool m_outside[kTableSize] = {};
};

} // namespace

bool decodeGifFrames(int fd, qint64 size, QString* reason)
{
    Source source{FileWindow(fd, size)};
    int code = 0;
    // Declared after `source` so that it is destroyed first: giflib holds a pointer to `source`
    // until it is closed.
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readSource, &code));
    // Asks the window first: when the file could not be read, the system's error says more than
    // the failure giflib made of it. The error code is passed in because there is no gif->Error to
    // ask when opening failed.
    const auto readFailure = [&](const QString& where, int error) {
        if (source.window.error())
            return failWith(reason, QStringLiteral("it cannot be read back (%1)")
                                        .arg(QString::fromLocal8Bit(std::strerror(source.window.error()))));
        return failWith(reason, QStringLiteral("%1: %2").arg(where, giflibText(error)));
    };
    if (!gif)
        return readFailure(QStringLiteral("its header does not decode"), code);
    const int screenWidth = gif->SWidth;
    const int screenHeight = gif->SHeight;
    int frame = 0;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR)
            return readFailure(frame == 0 ? QStringLiteral("its first block does not decode")
                                          : QStringLiteral("it does not decode after frame %1").arg(frame - 1),
                               gif->Error);
        // The number of frames is not judged here.
        if (record == TERMINATE_RECORD_TYPE)
            return true;
        // `frame` rises only after an image has passed, so a fault in an extension is reported
        // under the number of the image that would follow it.
        const QString where = QStringLiteral("frame %1 does not decode").arg(frame);
        if (record == EXTENSION_RECORD_TYPE) {
            int label = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &label, &block) == GIF_ERROR)
                return readFailure(where, gif->Error);
            // A graphic control block is always four bytes.
            if (label == GRAPHICS_EXT_FUNC_CODE && block && block[0] != 4)
                return failWith(reason, QStringLiteral("%1: its graphic control block is %2 bytes, not 4")
                                            .arg(where).arg(block[0]));
            // giflib hands out sub-blocks with their length in the first byte, and null after the
            // last. They are all read, though not used, to bring giflib to the next record.
            while (block) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
                    return readFailure(where, gif->Error);
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE)
            return failWith(reason, QStringLiteral("%1: it holds a block no GIF has").arg(where));
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
            return readFailure(where, gif->Error);
        const GifImageDesc& image = gif->Image;
        if (image.Width <= 0 || image.Height <= 0 || image.Left + image.Width > screenWidth
            || image.Top + image.Height > screenHeight)
            return failWith(reason, QStringLiteral("frame %1 lies outside the screen (%2 x %3 at %4, %5 "
                                                   "on %6 x %7)")
                                        .arg(frame)
                                        .arg(image.Width)
                                        .arg(image.Height)
                                        .arg(image.Left)
                                        .arg(image.Top)
                                        .arg(screenWidth)
                                        .arg(screenHeight));
        // A frame's own colour table takes precedence over the screen's.
        const ColorMapObject* colours = image.ColorMap ? image.ColorMap : gif->SColorMap;
        if (!colours)
            return failWith(reason, QStringLiteral("frame %1 has no colour table").arg(frame));
        int minimumSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif.get(), &minimumSize, &block) == GIF_ERROR)
            return readFailure(where, gif->Error);
        // This also keeps LzwCheck within bounds, since its clear code and first entries are
        // worked out from this size.
        if (minimumSize < 2 || minimumSize > 8)
            return failWith(reason, QStringLiteral("%1: an LZW code size of %2").arg(where).arg(minimumSize));
        // A new check for each frame, as no LZW state carries over. Its tables take about 20 KB,
        // held on the heap rather than the stack.
        auto check = std::make_unique<LzwCheck>(minimumSize, colours->ColorCount,
                                                qint64(image.Width) * image.Height);
        // Goes on to the closing sub-block even after the end code, when take() ignores the data,
        // so that giflib stands at the next record.
        while (block) {
            if (!check->take(block + 1, block[0]))
                return failWith(reason, QStringLiteral("%1: %2").arg(where, QLatin1String(check->problem())));
            if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR)
                return readFailure(where, gif->Error);
        }
        if (!check->finish())
            return failWith(reason, QStringLiteral("%1: %2").arg(where, QLatin1String(check->problem())));
        ++frame;
    }
}
