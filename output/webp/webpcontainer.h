#pragma once

#include <QByteArray>
#include <QRect>

// The animated WebP container (RIFF "WEBP" with "VP8X", "ANIM" and one "ANMF" per frame), made in
// the streaming way: the head first, then every frame's chunk in turn, then the RIFF length and
// the flags patched into the head.

// The widest canvas and frame WebP holds (VP8 and VP8L code at most 16383 pixels a side).
constexpr int kWebpMaxCanvas = 16383;
// The largest file: its RIFF length (everything after the first 8 bytes) is a 32-bit count, and
// libwebp's readers refuse a chunk within 9 bytes of its end.
constexpr qint64 kWebpMaxFileBytes = qint64(0xFFFFFFFFu) - 9 + 8;
// Where the VP8X flags byte sits in the head.
constexpr qint64 kWebpFlagsOffset = 20;

// "RIFF" (length 0, patched later) "WEBP", "VP8X" for a `canvas` x `canvas` animation, and
// "ANIM": background transparent, played `loopCount` times (0 for ever: WebP counts plays).
QByteArray webpAnimationHead(int canvas, bool alpha, int loopCount = 0);

// The VP8X flags byte: an animation, with alpha when `alpha`.
QByteArray webpFlags(bool alpha);

// The RIFF length field of a file of `fileBytes` bytes.
QByteArray webpRiffLength(qint64 fileBytes);

// One "ANMF" chunk: a frame covering `rect` of the canvas (its corner on even pixels), shown for
// `delayMs` milliseconds, alpha-blended over the canvas when `blend`, else replacing the
// rectangle, and never disposed; `chunks` is its "ALPH" + "VP8 " or "VP8L" chunk (even-padded).
QByteArray webpFrameChunk(const QRect& rect, int delayMs, bool blend, const QByteArray& chunks);
