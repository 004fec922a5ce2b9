#pragma once

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

// How the quality scale (0-100) drives the GIF's colour reduction. Down to the low qualities the
// palette keeps every colour a GIF can hold (255 and the transparent entry): fewer colours make
// a file smaller only by making flat logos, text edges, soft glows and grey ramps visibly
// stepped, so the scale trades how strongly the error is dithered and how hard the remapping
// works instead. Only below kGifFullPaletteQuality is libimagequant let to drop colours.
struct GifReduction
{
    int paletteSpeed = 8;    // libimagequant's speed for choosing the palette (one core, up front)
    // A picture of many colours (a photograph) has its samples' colours gathered into bins
    // (ColourBins) first; its palette is then chosen at this speed, which adds a k-means pass:
    // over the bins it costs little, and it more than makes up for what the bins blur.
    bool binnedPalette = true;
    int binnedPaletteSpeed = 7;
    int remapSpeed = 4;      // and for remapping the frames (on every core)
    int targetQuality = 100; // the quality libimagequant may stop at with fewer colours
    float dithering = 1.0f;  // error diffusion, 0 (none) to 1
    // Frames whose samples show at most 255 opaque colours are written with exactly those.
    bool exactColours = true;
    // How far (in RGB steps) a pixel's colour may be moved to a near palette colour where that
    // makes the LZW coding shorter; 0 keeps every pixel's own index. A reduced palette whose
    // colours lie far apart may move them further (gifTolerance).
    int tolerance = 0;
    // The tolerance for a picture that does not move (every palette sample the same).
    int stillTolerance = 1;
    // A sparse palette's tolerance, in parts of `tolerance`.
    float sparseToleranceGain = 4.0f / 3.0f;
};

constexpr int kGifFullPaletteQuality = 40;
// From here up a picture of few colours keeps them exactly; below, the scale may merge them.
constexpr int kGifExactQuality = 60;

GifReduction gifReductionFor(int quality);

// The median distance (in RGB steps) from a palette colour to the nearest other one, the
// transparent entry left out; 0 for fewer than two colours.
double gifPaletteSpacing(const std::vector<std::array<uchar, 3>>& palette, int transparentIndex);

// Palettes whose colours lie this far apart (RGB steps, gifPaletteSpacing) and closer count as
// dense, from the second as sparse.
constexpr double kGifDenseSpacing = 6.0;
constexpr double kGifSparseSpacing = 8.0;

// The tolerance for a palette: `exact` when the picture is written with its own colours, else
// one its colours are remapped and dithered to, `spacing` (gifPaletteSpacing) apart.
int gifTolerance(const GifReduction& reduction, bool exact, double spacing);

// The distinct opaque colours (0xRRGGBB) of RGBA pixels whose alpha is 0 or 255, gathered over
// several frames until there are more than a palette holds (`limit`, at most 512).
class ColourCensus
{
public:
    explicit ColourCensus(int limit) : m_limit(std::min(limit, kSlots / 2)) { m_slots.fill(kEmpty); }

    // Adds the opaque pixels of `pixels` RGBA pixels; stops counting once over the limit.
    void add(const uchar* rgba, qsizetype pixels);
    // Adds the colours another census found (one worker's), as if its pixels had come here.
    void merge(const ColourCensus& other);
    bool overLimit() const { return m_over; }
    // The colours found, in increasing order (deterministic whatever order the frames came in).
    std::vector<quint32> colours() const;

private:
    // An open-addressed table of its own, at least twice the colours it keeps, so counting never
    // allocates: it runs on the workers, where under a memory limit an allocation can be refused.
    static constexpr int kSlots = 1024;
    static constexpr quint32 kEmpty = 0xffffffffu; // never an 0xRRGGBB colour
    bool insert(quint32 colour);

    int m_limit;
    bool m_over = false;
    int m_count = 0;
    std::array<quint32, kSlots> m_slots;
};

// Maps colours to the entries of a small exact palette: a colour of the palette to its own
// entry, any other (a frame the census did not see may hold a few) to the nearest entry. One per
// worker: it learns the colours it meets.
class ExactColourMap
{
public:
    ExactColourMap(const std::vector<quint32>& palette, uchar transparentIndex);
    // The index of RGBA pixel `rgba` (alpha 0 or 255).
    uchar indexOf(const uchar* rgba);

private:
    std::vector<quint32> m_palette;
    uchar m_transparent;
    std::unordered_map<quint32, uchar> m_known;
};
