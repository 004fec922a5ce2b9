#pragma once

// One-frame GIFs put together around the program's own LZW coder, for the tests that read what it
// codes with giflib, Qt and other programs' decoders.

#include <QByteArray>
#include <QRgb>

#include <vector>

#include "output/gif/giflzw.h"

namespace testutils {

// A distinct colour for every palette index, so a decoded colour names its index.
inline QRgb indexColour(int index)
{
    return qRgb(index, 255 - index, (index * 7) & 0xff);
}

// A GIF of one frame filling a width x height screen, its colour table `palette` (1 << bits
// entries) and `imageData` as appendGifImageData() codes it.
inline QByteArray gifAround(int width, int height, int bits, const std::vector<QRgb>& palette,
                            const QByteArray& imageData)
{
    QByteArray gif("GIF89a");
    const auto put16 = [&gif](int v) {
        gif.append(char(v & 0xff));
        gif.append(char(v >> 8));
    };
    put16(width);
    put16(height);
    gif.append(char(0x80 | (bits - 1)));
    gif.append(char(0));
    gif.append(char(0));
    for (const QRgb c : palette) {
        gif.append(char(qRed(c)));
        gif.append(char(qGreen(c)));
        gif.append(char(qBlue(c)));
    }
    gif.append(char(0x2C));
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    gif.append(char(0));
    gif.append(imageData);
    gif.append(char(0x3B));
    return gif;
}

// A one-frame GIF of `pixels` (width x height, indices) on a palette of 1 << bits colours of
// indexColour(); `alternatives`, when not empty, are the coder's other allowed index per pixel.
inline QByteArray oneFrameGif(const std::vector<uchar>& pixels, int width, int height, int bits,
                              const std::vector<uchar>& alternatives = {})
{
    std::vector<QRgb> palette;
    for (int i = 0; i < (1 << bits); ++i)
        palette.push_back(indexColour(i));
    QByteArray imageData;
    appendGifImageData(pixels.data(), alternatives.empty() ? nullptr : alternatives.data(),
                       pixels.size(), bits, &imageData);
    return gifAround(width, height, bits, palette, imageData);
}

} // namespace testutils
