#pragma once

#include <QByteArray>

#include <cstddef>

// A GIF image's pixel data: the LZW minimum code size, the LZW codes in sub-blocks, and the
// block terminator, appended to `out`.
//
// `pixels` holds `count` palette indices below 1 << `bits`. Where `alternatives` is not null,
// alternatives[i] is a second index that shows the same on the screen as pixels[i] (a pixel left
// to the canvas that already shows its colour can be written with its own index or the
// transparent one), and the coder takes whichever makes its strings longer. The coder tries a
// few ways of parsing and of resetting its dictionary and keeps the shortest: the result depends
// on the input alone.
void appendGifImageData(const unsigned char* pixels, const unsigned char* alternatives, size_t count,
                        int bits, QByteArray* out);
