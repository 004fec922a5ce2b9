#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <vector>

// For each palette index, the other indices whose colours are close enough to stand in for it
// (nearest first): where the pictures allow a small error, a pixel may be written with one of them
// when that makes the coder's strings longer.
struct GifNearColours
{
    int perIndex = 0;
    std::vector<unsigned char> count; // per index
    std::vector<unsigned char> list;  // perIndex entries per index
};

// The colours of `palette` within `tolerance` (Euclidean, in RGB steps) of each other, the
// transparent entry left out. A tolerance of 0 gives none.
GifNearColours gifNearColours(const std::vector<std::array<unsigned char, 3>>& palette, int transparentIndex,
                              int tolerance);

// A GIF image's pixel data: the LZW minimum code size, the LZW codes in sub-blocks, and the
// block terminator, appended to `out`.
//
// `pixels` holds `count` palette indices below 1 << `bits`. Where `alternatives` is not null,
// alternatives[i] is a second index that shows the same on the screen as pixels[i] (a pixel left
// to the canvas that already shows its colour can be written with its own index or the
// transparent one), and the coder takes whichever makes its strings longer. The coder tries a
// few ways of parsing and of resetting its dictionary and keeps the shortest: the result depends
// on the input alone.
//
// With `near`, a pixel whose `loose` entry is kMovesFreely may also be written with one of the
// colours near its own where that continues the string or starts the next one as the pixel before
// ended (a run goes on); one marked kMovesInAString only where it continues the string (a colour
// shown on for several frames is moved only where that pays at once); kKeepsItsColour keeps its
// index. `chosen`, when not null, receives the index each pixel was written with.
constexpr unsigned char kKeepsItsColour = 0;
constexpr unsigned char kMovesFreely = 1;
constexpr unsigned char kMovesInAString = 2;

void appendGifImageData(const unsigned char* pixels, const unsigned char* alternatives, size_t count,
                        int bits, QByteArray* out, const GifNearColours* near = nullptr,
                        const unsigned char* loose = nullptr, unsigned char* chosen = nullptr);
