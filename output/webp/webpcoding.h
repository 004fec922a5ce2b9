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

// The most colours the palette coding's palette has at `quality`: 16 at 0, doubling every 25
// steps to 256 at 100 (147 at 80). A count, not libimagequant's quality target, so that a higher
// quality never gets fewer colours (the target let it pick fewer for some pictures, and the
// files did not grow with the quality); a picture with fewer colours keeps them all.
int webpPaletteColours(int quality);

// The colours translucent pixels choose from in the palette coding: 1 up to 44, 2 up to 89, 3
// from 90 (with 31 alpha levels at the default, 62 colours at most beside the 147 opaque ones).
// Every one of them costs a colour per alpha level in every frame, and a translucent pixel's
// colour shows only as much as its alpha: one or two colours for a glow or a shadow make the
// soft-edged sets 0.8 to 0.95 times the bytes of three.
int webpTranslucentColours(int quality);

// One palette for every frame of a loop in the palette coding: still parts keep their colours
// from frame to frame, and no frame pays for a palette of its own. Colours and alpha apart: each
// pixel keeps its own alpha (within the quality's step) and takes an entry's colour, from the
// opaque pixels' entries or, for a translucent pixel, from the few of the translucent ones. A
// frame then holds at most as many colours as the entries times the alpha levels its translucent
// pixels use, which at the default stays within the 256 that libwebp codes as a palette.
struct WebpPalette
{
    WebpPalette();
    ~WebpPalette();
    WebpPalette& operator=(WebpPalette&&);
    std::unique_ptr<const PaletteRemapper> opaque;      // nearest entry, undithered
    std::vector<uint32_t> opaqueRgb;                    // each entry's colour as 0x00RRGGBB
    std::unique_ptr<const PaletteRemapper> translucent; // none when no pixel is translucent
    std::vector<uint32_t> translucentRgb;
};

// The palette libimagequant makes at `quality` from the colours of the samples spread over the
// loop, handed over a few at a time (frames of `framePixels` pixels) so that large frames are
// never all held at once: `samples` gives the next ones, none when done. Its lookups are built on
// up to `threads` threads. `cancelled`, when set and true, stops it with "Cancelled.".
using WebpSampleSource = std::function<bool(QList<QImage>* next, QString* error)>;
bool chooseWebpPalette(qint64 framePixels, const WebpSampleSource& samples, int quality,
                       WebpPalette* palette, QString* error, int threads = 1,
                       const std::function<bool()>* cancelled = nullptr);

// One frame (any format; Format_ARGB32_Premultiplied as the pipeline draws it) coded as a
// complete still WebP file at `quality` (0 to 100). In the palette coding, `palette` (when
// given) is the loop's, else the frame gets one of its own. The frame is used up: un-premultiplied where
// it lies when nothing else shares it, and let go before libwebp codes it. `cancelled`, when set
// and true, stops the coding midway with "Cancelled.". Thread-safe: all state is per call.
bool encodeWebpStill(QImage frame, WebpCoding coding, int quality, QByteArray* file,
                     QString* error, const std::function<bool()>* cancelled = nullptr,
                     const WebpPalette* palette = nullptr);

// The palette coding in two steps, so that frames can be compared as they will be shown:
// `frame` becomes (Format_ARGB32, not premultiplied) the colours and alpha the palette coding
// gives it, and such a frame, or a part of one, is coded exactly as it is, as the palette coding
// codes (false when out of memory).
bool mapToWebpPalette(QImage* frame, const WebpPalette& palette, int quality);
bool encodeWebpMapped(QImage frame, int quality, QByteArray* file, QString* error,
                      const std::function<bool()>* cancelled = nullptr);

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
