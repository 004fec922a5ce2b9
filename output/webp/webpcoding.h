#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class PaletteRemapper;
class QImage;

// How the frames of one animated WebP are coded. Every frame is a whole picture of its own (a
// key frame), so frames can be coded on every core at once, in any order.
enum class WebpCoding {
    // VP8 at the chosen quality, its 8-bit alpha coded losslessly beside it: photographs.
    Lossy,
    // The frame's colours reduced to a palette (libimagequant, as few colours as reach the
    // quality's target, no dithering), every pixel keeping its own alpha to within the quality's
    // alpha step, then coded losslessly: flat logos, text, drawings and soft glows, whose sharp
    // colour edges lossy VP8 blurs and whose few colours code far smaller.
    Palette,
    // Every pixel kept exactly (quality 100).
    Lossless,
};

// The quality at and above which frames are coded losslessly.
constexpr int kWebpLosslessQuality = 100;

// The quality the coding is chosen at, for the whole scale (the default).
constexpr int kWebpReferenceQuality = 80;

// VP8's quality for the program's `quality`: the same up to 50, then rising faster, to 88 at 80
// and 100 from 90 on, so that at the default a finely textured photo stays as close to the drawn
// frames as the GIF's.
int webpLossyQuality(int quality);

// The palette coding's alpha step at `quality`: alpha is rounded to the nearest multiple of it
// (or 255), so it is off by at most half of it: 4 at 90, 8 at 80 (32 levels), 16 at 70, 32 from 60
// down. Lossy and lossless keep alpha exactly.
int webpAlphaStep(int quality);

// libimagequant's target quality for the palette at `quality`: 40 at 0, 82 at 70, 91 at 80, 100
// from 90, so that even the lowest quality keeps the colours a flat logo needs, and the default
// comes 1.1 to 1.9 dB closer to the GIF (which holds a logo's few colours exactly) than 88 did,
// for 3 to 10 % more bytes.
int webpPaletteTarget(int quality);

// One palette for every frame of a loop in the palette coding: still parts keep their colours
// from frame to frame, and no frame pays for a palette of its own.
struct WebpPalette
{
    WebpPalette();
    ~WebpPalette();
    std::unique_ptr<const PaletteRemapper> remapper; // nearest entry, undithered
    std::vector<uint32_t> rgb;                       // each entry's colour as 0x00RRGGBB
};

// The palette libimagequant makes at `quality` (its target as webpPaletteTarget) from the colours
// of `samples`, spread over the loop. Its lookup is built on up to `threads` threads.
bool chooseWebpPalette(const QList<QImage>& samples, int quality, WebpPalette* palette,
                       QString* error, int threads = 1);

// The same over samples handed over a few at a time (frames of `framePixels` pixels), so that
// large frames are never all held at once: `samples` gives the next ones, none when done.
using WebpSampleSource = std::function<bool(QList<QImage>* next, QString* error)>;
bool chooseWebpPalette(qint64 framePixels, const WebpSampleSource& samples, int quality,
                       WebpPalette* palette, QString* error, int threads = 1);

// One frame (any format; Format_ARGB32_Premultiplied as the pipeline draws it) coded as a
// complete still WebP file at `quality` (0 to 100). In the palette coding, `palette` (when
// given) is the loop's, else the frame gets one of its own. The frame is used up: un-premultiplied where
// it lies when nothing else shares it, and let go before libwebp codes it. `cancelled`, when set
// and true, stops the coding midway with "Cancelled.". Thread-safe: all state is per call.
bool encodeWebpStill(QImage frame, WebpCoding coding, int quality, QByteArray* file,
                     QString* error, const std::function<bool()>* cancelled = nullptr,
                     const WebpPalette* palette = nullptr);

// The chunks of a still WebP file that make up a frame of an animation: its "ALPH" and "VP8 "
// chunks, or its "VP8L" chunk (without the RIFF header and "VP8X"). False when `file` is not a
// still WebP this encoder makes.
bool webpFrameChunks(const QByteArray& file, QByteArray* chunks, QString* error);

// The coding for an animation at `quality`, chosen from a few sample frames coded at
// kWebpReferenceQuality (so the choice does not switch along the scale and the size grows with
// the quality): lossless at kWebpLosslessQuality, and at every quality where it codes the samples
// no larger than the other codings. Otherwise Palette when it codes the samples smaller than
// Lossy and, decoded again, no worse on the opaque pixels' colours (within half a decibel), or
// far better (6 dB) for at most 1.5 times the bytes; else Lossy. Encodes the samples on up to
// `threads` threads. `codedSamples`, when given, receives each sample's still file as the chosen
// coding made it at kWebpReferenceQuality (Lossless codes the same at every quality), or an empty
// one where it did not code that sample: frames a run at that quality need not code again.
bool chooseWebpCoding(const QList<QImage>& samples, int quality, int threads, WebpCoding* coding,
                      QString* error, const std::function<bool()>* cancelled = nullptr,
                      QList<QByteArray>* codedSamples = nullptr);

// "lossy", "palette", "lossless": the coding's name in benchmark output.
QString webpCodingName(WebpCoding coding);
