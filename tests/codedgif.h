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

// A one-frame GIF of `pixels` (width x height, indices) on a palette of 1 << bits colours of
// indexColour(); `alternatives`, when not empty, are the coder's other allowed index per pixel.
inline QByteArray oneFrameGif(const std::vector<uchar>& pixels, int width, int height, int bits,
                              const std::vector<uchar>& alternatives = {})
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
    for (int i = 0; i < (1 << bits); ++i) {
        const QRgb c = indexColour(i);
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
    appendGifImageData(pixels.data(), alternatives.empty() ? nullptr : alternatives.data(),
                       pixels.size(), bits, &gif);
    gif.append(char(0x3B));
    return gif;
}

} // namespace testutils
