#include "output/webp/webpcontainer.h"

#include <algorithm>

namespace {

// VP8X flags (the WebP container's bit layout): the animation bit and the alpha bit.
constexpr char kAnimationFlag = 0x02;
constexpr char kAlphaFlag = 0x10;
// ANMF flags: bit 1 set means "do not blend", bit 0 clear "do not dispose".
constexpr char kNoBlending = 0x02;

void appendLe24(QByteArray* bytes, quint32 value)
{
    bytes->append(char(value & 0xff));
    bytes->append(char((value >> 8) & 0xff));
    bytes->append(char((value >> 16) & 0xff));
}

void appendLe32(QByteArray* bytes, quint32 value)
{
    appendLe24(bytes, value);
    bytes->append(char((value >> 24) & 0xff));
}

} // namespace

QByteArray webpAnimationHead(int canvas, bool alpha, int loopCount)
{
    QByteArray head;
    head.append("RIFF", 4);
    appendLe32(&head, 0);
    head.append("WEBP", 4);
    head.append("VP8X", 4);
    appendLe32(&head, 10);
    head.append(webpFlags(alpha));
    appendLe24(&head, 0); // reserved
    appendLe24(&head, quint32(canvas - 1));
    appendLe24(&head, quint32(canvas - 1));
    head.append("ANIM", 4);
    appendLe32(&head, 6);
    // Background colour (B, G, R, A) transparent; the loop count (plays, 0 for ever), 16 bits.
    appendLe32(&head, 0);
    const int plays = loopCount < 0 ? 0 : std::min(loopCount, 0xffff);
    head.append(char(plays & 0xff));
    head.append(char(plays >> 8));
    return head;
}

QByteArray webpFlags(bool alpha)
{
    return QByteArray(1, char(kAnimationFlag | (alpha ? kAlphaFlag : 0)));
}

QByteArray webpRiffLength(qint64 fileBytes)
{
    QByteArray field;
    appendLe32(&field, quint32(fileBytes - 8));
    return field;
}

QByteArray webpFrameChunk(const QRect& rect, int delayMs, bool blend, const QByteArray& chunks)
{
    QByteArray frame;
    frame.reserve(24 + chunks.size());
    frame.append("ANMF", 4);
    appendLe32(&frame, quint32(16 + chunks.size()));
    appendLe24(&frame, quint32(rect.x() / 2));
    appendLe24(&frame, quint32(rect.y() / 2));
    appendLe24(&frame, quint32(rect.width() - 1));
    appendLe24(&frame, quint32(rect.height() - 1));
    appendLe24(&frame, quint32(delayMs));
    frame.append(blend ? char(0) : kNoBlending);
    frame.append(chunks);
    return frame;
}
