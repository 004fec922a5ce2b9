#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// Maps RGBA frames onto one fixed palette with error-diffusion dithering that spares edges and
// noise, the way libimagequant remaps: the colours compared in its gamma-corrected, premultiplied
// space, a first undithered pass that marks the flat areas (where dithering shows), then
// serpentine Floyd-Steinberg weighted by that map. The nearest colour comes from a grid over the
// colour cube made once per palette: each cell lists only the palette entries that can be nearest
// to some colour inside it, so a search compares a handful of colours instead of every one, and
// finds the same colour a full search finds. Immutable once made: any number of threads may remap
// with one remapper; the result depends on the frame alone.
class PaletteRemapper
{
public:
    struct Colour
    {
        float a = 0.0f;
        float r = 0.0f;
        float g = 0.0f;
        float b = 0.0f;
    };

    // `palette` as RGBA bytes, 4 per entry, at most 256 entries; `dithering` 0 (none) to 1;
    // `spareEdges`: dithering weighted by the edge and dither maps (else the same everywhere).
    // The grid is made on up to `threads` threads.
    PaletteRemapper(const std::vector<std::array<quint8, 4>>& palette, float dithering,
                    bool spareEdges = true, int threads = 1);

    // Writes one palette index per pixel of a width x height picture of RGBA bytes (not
    // premultiplied), its rows `bytesPerLine` apart, into `indices` row after row. False when
    // memory for the work rows runs out, or when `stopped` (looked at between passes and blocks
    // of rows, so a large frame ends within milliseconds of a cancel) says so.
    bool remap(const quint8* rgba, qsizetype bytesPerLine, int width, int height,
               quint8* indices, const std::function<bool()>& stopped = {}) const;

    // The entry nearest to a colour of the working space, and its distance.
    int nearest(const Colour& colour, float* distance) const;

    // The working-space form of an 8-bit RGBA colour.
    Colour toWorking(const quint8* rgba) const;

private:
    int nearestOpaque(const Colour& colour, float* distance) const;
    int nearestAny(const Colour& colour, float* distance) const;

    std::vector<Colour> m_palette;
    std::array<float, 256> m_gamma{};
    float m_dithering = 0.0f;
    bool m_spareEdges = true;
    int m_transparent = -1; // the fully transparent entry, if any
    // The grid: kCells per channel over the range dithered colours stay in.
    std::vector<std::uint32_t> m_cellStart; // kCells^3 + 1 offsets into m_cellEntries
    std::vector<quint8> m_cellEntries;
    std::vector<float> m_cellBoxDistance; // each entry's distance to its cell, ascending per cell
};
