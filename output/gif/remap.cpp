#include "output/gif/remap.h"

#include "output/framestream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace {

using Colour = PaletteRemapper::Colour;

// The working space: channels raised to 0.5499 / 0.45455 (the picture's gamma taken as 1/2.2)
// and premultiplied, as libimagequant compares colours.
constexpr float kInternalGamma = 0.5499f;
constexpr double kPictureGamma = 0.45455;

// Dithered colours are let overshoot the cube a little (so that clamping makes no bands); the
// grid covers that range.
constexpr float kOvershoot = 1.1f;
constexpr float kUndershoot = -0.1f;
constexpr int kCells = 16;
constexpr float kCellScale = kCells / (kOvershoot - kUndershoot);

// Images above this many pixels are dithered by their edge map alone, without the undithered
// first pass (libimagequant's own limit).
constexpr qint64 kLargeImagePixels = 2000 * 2000;

// Distance of two working colours: per channel the larger of the difference shown over black and
// over white, so that a colour and a transparent one compare as they look.
inline float difference(const Colour& x, const Colour& y)
{
    const float alphas = y.a - x.a;
    const auto channel = [alphas](float p, float q) {
        const float black = p - q;
        const float white = black + alphas;
        return std::max(black * black, white * white);
    };
    return channel(x.r, y.r) + channel(x.g, y.g) + channel(x.b, y.b);
}

// Alpha as a fraction, i / 255 for each byte i: looked up, since a frame is converted more than
// once (remap) and a division per pixel would cost more than the rest of the conversion.
const std::array<float, 256> kAlphaOf = [] {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[size_t(i)] = i / 255.0f;
    return table;
}();

// PaletteRemapper::toWorking over the table of raised channels `gamma`, inline for remap's loops.
inline Colour working(const std::array<float, 256>& gamma, const quint8* rgba)
{
    const float a = kAlphaOf[rgba[3]];
    return Colour{a, gamma[rgba[0]] * a, gamma[rgba[1]] * a, gamma[rgba[2]] * a};
}

inline int cellOf(float value)
{
    return int((value - kUndershoot) * kCellScale);
}

// 3 x 3 cross maximum and minimum, edges repeated.
template <typename Pick>
void cross3(const quint8* src, quint8* dst, int width, int height, Pick pick)
{
    for (int y = 0; y < height; ++y) {
        const quint8* above = src + std::max(y - 1, 0) * width;
        const quint8* row = src + y * width;
        const quint8* below = src + std::min(y + 1, height - 1) * width;
        for (int x = 0; x < width; ++x) {
            const quint8 left = row[std::max(x - 1, 0)];
            const quint8 right = row[std::min(x + 1, width - 1)];
            *dst++ = pick(pick(row[x], pick(left, right)), pick(above[x], below[x]));
        }
    }
}
void max3(const quint8* src, quint8* dst, int width, int height)
{
    cross3(src, dst, width, height, [](quint8 a, quint8 b) { return std::max(a, b); });
}
void min3(const quint8* src, quint8* dst, int width, int height)
{
    cross3(src, dst, width, height, [](quint8 a, quint8 b) { return std::min(a, b); });
}

// A box blur `radius` each way along the rows, written transposed (so that running it twice
// blurs both ways and brings the image back upright); the edge pixel stands for what lies beyond.
void blurTransposed(const quint8* src, quint8* dst, int width, int height, int radius)
{
    const int window = 2 * radius;
    for (int y = 0; y < height; ++y) {
        const quint8* row = src + y * width;
        unsigned sum = row[0] * unsigned(radius);
        for (int x = 0; x < radius; ++x)
            sum += row[x];
        for (int x = 0; x < width; ++x) {
            sum -= row[std::max(x - radius, 0)];
            sum += row[std::min(x + radius, width - 1)];
            dst[x * height + y] = quint8(sum / unsigned(window));
        }
    }
}

} // namespace

PaletteRemapper::PaletteRemapper(const std::vector<std::array<quint8, 4>>& palette, float dithering,
                                 bool spareEdges, int threads)
    : m_dithering(std::clamp(dithering, 0.0f, 1.0f)), m_spareEdges(spareEdges)
{
    for (int i = 0; i < 256; ++i)
        m_gamma[size_t(i)] = float(std::pow(i / 255.0, kInternalGamma / kPictureGamma));
    m_palette.reserve(palette.size());
    for (const auto& entry : palette) {
        m_palette.push_back(toWorking(entry.data()));
        if (entry[3] == 0 && m_transparent < 0)
            m_transparent = int(m_palette.size()) - 1;
    }

    // For each cell, the opaque entries that can be nearest to a colour inside it: those whose
    // distance to the cell's box is no more than the smallest distance any entry has to the
    // box's farthest corner.
    std::vector<int> opaque;
    for (size_t i = 0; i < m_palette.size(); ++i)
        if (m_palette[i].a == 1.0f)
            opaque.push_back(int(i));
    const float cell = 1.0f / kCellScale;
    // Each red slice of the grid on a worker of its own, joined in order after: the same grid
    // whatever the number of workers.
    struct Slice
    {
        std::vector<quint8> entries;
        std::vector<float> boxDistance;
        std::vector<std::uint32_t> ends; // per cell of the slice, past its last entry
    };
    std::vector<Slice> slices(static_cast<size_t>(kCells));
    parallelFor(kCells, threads, [&](int cr) {
        Slice& slice = slices[size_t(cr)];
        slice.ends.reserve(size_t(kCells) * kCells);
        std::vector<float> nearDistance(opaque.size());
        std::vector<int> order;
        for (int cg = 0; cg < kCells; ++cg)
            for (int cb = 0; cb < kCells; ++cb) {
                const float low[3] = {kUndershoot + cr * cell, kUndershoot + cg * cell,
                                      kUndershoot + cb * cell};
                float bound = std::numeric_limits<float>::max();
                for (size_t k = 0; k < opaque.size(); ++k) {
                    const Colour& c = m_palette[size_t(opaque[k])];
                    const float v[3] = {c.r, c.g, c.b};
                    float nearSum = 0.0f;
                    float farSum = 0.0f;
                    for (int ch = 0; ch < 3; ++ch) {
                        const float lo = low[ch];
                        const float hi = low[ch] + cell;
                        const float inside = v[ch] < lo ? lo - v[ch] : (v[ch] > hi ? v[ch] - hi : 0.0f);
                        const float far = std::max(std::abs(v[ch] - lo), std::abs(v[ch] - hi));
                        nearSum += inside * inside;
                        farSum += far * far;
                    }
                    nearDistance[k] = nearSum;
                    bound = std::min(bound, farSum);
                }
                // A little slack for rounding: a spare candidate costs one comparison, a missing
                // one a wrong colour.
                bound = bound * 1.0001f + 1e-7f;
                // Nearest to the box first: a search stops at the first entry whose distance
                // to the box is no less than the best distance found.
                order.clear();
                for (size_t k = 0; k < opaque.size(); ++k)
                    if (nearDistance[k] <= bound)
                        order.push_back(int(k));
                std::stable_sort(order.begin(), order.end(),
                                 [&](int x, int y) { return nearDistance[size_t(x)] < nearDistance[size_t(y)]; });
                for (const int k : order) {
                    slice.entries.push_back(quint8(opaque[size_t(k)]));
                    slice.boxDistance.push_back(nearDistance[size_t(k)]);
                }
                slice.ends.push_back(std::uint32_t(slice.entries.size()));
            }
    });
    m_cellStart.assign(size_t(kCells) * kCells * kCells + 1, 0);
    size_t cellIndex = 0;
    for (const Slice& slice : slices) {
        const std::uint32_t offset = std::uint32_t(m_cellEntries.size());
        for (const std::uint32_t end : slice.ends)
            m_cellStart[++cellIndex] = offset + end;
        m_cellEntries.insert(m_cellEntries.end(), slice.entries.begin(), slice.entries.end());
        m_cellBoxDistance.insert(m_cellBoxDistance.end(), slice.boxDistance.begin(), slice.boxDistance.end());
    }
}

PaletteRemapper::Colour PaletteRemapper::toWorking(const quint8* rgba) const
{
    return working(m_gamma, rgba);
}

int PaletteRemapper::nearestAny(const Colour& colour, float* distance) const
{
    int best = 0;
    float bestDistance = std::numeric_limits<float>::max();
    for (size_t i = 0; i < m_palette.size(); ++i) {
        const float d = difference(colour, m_palette[i]);
        if (d < bestDistance) {
            bestDistance = d;
            best = int(i);
        }
    }
    *distance = bestDistance;
    return best;
}

int PaletteRemapper::nearestOpaque(const Colour& colour, float* distance) const
{
    const int r = cellOf(colour.r);
    const int g = cellOf(colour.g);
    const int b = cellOf(colour.b);
    if (r < 0 || g < 0 || b < 0 || r >= kCells || g >= kCells || b >= kCells)
        return nearestAny(colour, distance);
    const size_t cell = size_t((r * kCells + g) * kCells + b);
    const std::uint32_t end = m_cellStart[cell + 1];
    int best = -1;
    float bestDistance = std::numeric_limits<float>::max();
    for (std::uint32_t k = m_cellStart[cell]; k < end; ++k) {
        if (m_cellBoxDistance[k] > bestDistance)
            break;
        const Colour& c = m_palette[m_cellEntries[k]];
        const float dr = colour.r - c.r;
        const float dg = colour.g - c.g;
        const float db = colour.b - c.b;
        const float d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = m_cellEntries[k];
        }
    }
    // Every opaque colour is at least 0.75 from the transparent entry; only past that can it win.
    if (m_transparent >= 0 && bestDistance > 0.75f) {
        const float d = difference(colour, m_palette[size_t(m_transparent)]);
        if (d < bestDistance || best < 0) {
            bestDistance = d;
            best = m_transparent;
        }
    }
    if (best < 0)
        return nearestAny(colour, distance);
    *distance = bestDistance;
    return best;
}

int PaletteRemapper::nearest(const Colour& colour, float* distance) const
{
    if (colour.a == 1.0f)
        return nearestOpaque(colour, distance);
    // A fully transparent colour: every opaque entry is at least 0.75 away, so the transparent
    // entry is nearest whenever it is nearer than that.
    if (colour.a == 0.0f && m_transparent >= 0) {
        const float d = difference(colour, m_palette[size_t(m_transparent)]);
        if (d < 0.75f) {
            *distance = d;
            return m_transparent;
        }
    }
    return nearestAny(colour, distance);
}

bool PaletteRemapper::remap(const quint8* rgba, qsizetype bytesPerLine, int width, int height,
                            quint8* indices, const std::function<bool()>& stopped) const
{
    if (width <= 0 || height <= 0)
        return true;
    // Looked at every kStopRows rows of a pass: a few milliseconds of a 2048 px frame.
    constexpr int kStopRows = 64;
    const auto stop = [&stopped](int y) { return y % kStopRows == 0 && stopped && stopped(); };
    const size_t pixels = size_t(width) * size_t(height);
    const bool mapped = m_spareEdges && m_dithering > 0.0f && width >= 4 && height >= 4;
    // The frame is converted into the working space as the passes read it (the edge map and the
    // undithered pass on one window of rows, then the dithered pass), not kept converted whole:
    // that would take 16 bytes a pixel, the largest block of a worker, for a conversion that is
    // four lookups. The maps and the error rows are freed when the frame is done; nothing is
    // kept between frames.
    const auto pixel = [rgba, bytesPerLine, this](int x, int y) {
        return working(m_gamma, rgba + y * bytesPerLine + 4 * x);
    };
    std::unique_ptr<Colour[]> errorRows(new (std::nothrow) Colour[2 * size_t(width + 2)]);
    std::unique_ptr<Colour[]> windowRows(mapped ? new (std::nothrow) Colour[3 * size_t(width)] : nullptr);
    std::unique_ptr<quint8[]> maps(mapped ? new (std::nothrow) quint8[3 * pixels] : nullptr);
    if (!errorRows || (mapped && (!maps || !windowRows)))
        return false;
    quint8* const edges = maps.get();
    quint8* const noise = mapped ? edges + pixels : nullptr;
    quint8* const scratch = mapped ? edges + 2 * pixels : nullptr;

    if (m_dithering <= 0.0f) {
        float unused = 0.0f;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                indices[size_t(y) * width + x] = quint8(nearest(pixel(x, y), &unused));
        return true;
    }

    // Where the picture has edges or noise, dithering only roughens it: a map of both, 255 flat.
    const bool undithered = mapped && qint64(pixels) <= kLargeImagePixels;
    double unditheredError = 0.0;
    if (mapped) {
        // Rows y - 1, y and y + 1 (edges repeated), converted once each, in a window of three.
        const auto convertRow = [&](int y) {
            Colour* out = windowRows.get() + size_t(y % 3) * width;
            for (int x = 0; x < width; ++x)
                out[x] = pixel(x, y);
        };
        const auto windowRow = [&](int y) { return windowRows.get() + size_t(y % 3) * width; };
        convertRow(0);
        convertRow(1);
        for (int y = 0; y < height; ++y) {
            if (stop(y))
                return false;
            if (y + 1 < height && y >= 1)
                convertRow(y + 1);
            const Colour* above = windowRow(std::max(y - 1, 0));
            const Colour* row = windowRow(y);
            const Colour* below = windowRow(std::min(y + 1, height - 1));
            for (int x = 0; x < width; ++x) {
                const Colour& prev = row[std::max(x - 1, 0)];
                const Colour& curr = row[x];
                const Colour& next = row[std::min(x + 1, width - 1)];
                const auto bend = [](float p, float c, float n) { return std::abs(p + n - 2.0f * c); };
                const float horizontal = std::max(std::max(bend(prev.a, curr.a, next.a), bend(prev.r, curr.r, next.r)),
                                                  std::max(bend(prev.g, curr.g, next.g), bend(prev.b, curr.b, next.b)));
                const float vertical = std::max(std::max(bend(above[x].a, curr.a, below[x].a), bend(above[x].r, curr.r, below[x].r)),
                                                std::max(bend(above[x].g, curr.g, below[x].g), bend(above[x].b, curr.b, below[x].b)));
                const float edge = std::max(horizontal, vertical);
                float z = edge - std::abs(horizontal - vertical) * 0.5f;
                z = 1.0f - std::max(z, std::min(horizontal, vertical));
                z *= z;
                z *= z;
                const size_t i = size_t(y) * width + x;
                noise[i] = quint8(std::min(85u + unsigned(z * 171.0f), 255u));
                const int e = 255 - int(edge * 256.0f);
                edges[i] = quint8(e > 0 ? std::min(e, 255) : 0);
                // The undithered pass (below) on the same converted row.
                if (undithered) {
                    float d = 0.0f;
                    indices[i] = quint8(nearest(curr, &d));
                    unditheredError += d;
                }
            }
        }
        // Thin lines are taken out of the noise map (shrunk, then grown), it is smoothed, and
        // the edge map keeps the lower of the two.
        max3(noise, scratch, width, height);
        max3(scratch, noise, width, height);
        if (width >= 7 && height >= 7) {
            blurTransposed(noise, scratch, width, height, 3);
            blurTransposed(scratch, noise, height, width, 3);
        }
        max3(noise, scratch, width, height);
        min3(scratch, noise, width, height);
        min3(noise, scratch, width, height);
        min3(scratch, noise, width, height);
        min3(edges, scratch, width, height);
        max3(scratch, edges, width, height);
        for (size_t i = 0; i < pixels; ++i)
            edges[i] = std::min(noise[i], edges[i]);
        if (stop(0))
            return false;
    }

    // The undithered pass: its mean error bounds the error worth spreading, and runs of one
    // colour (with the rows above and below) mark the flat areas that need dithering most.
    // Its indices and summed error were made with the edge map, on the rows converted for it.
    float largestError = 16.0f / 256.0f;
    if (undithered) {
        largestError = std::max(float(unditheredError / double(pixels)) * 2.4f, largestError);
        for (int y = 0; y < height; ++y) {
            const quint8* row = indices + size_t(y) * width;
            quint8 last = row[0];
            int lastX = 0;
            for (int x = 1; x < width; ++x) {
                const quint8 px = row[x];
                if (px == last && x != width - 1)
                    continue;
                int neighbours = 10 * (x - lastX);
                for (int i = lastX; i < x; ++i) {
                    if (y > 0 && row[i - width] == last)
                        neighbours += 15;
                    if (y < height - 1 && row[i + width] == last)
                        neighbours += 15;
                }
                while (lastX <= x) {
                    quint8& e = edges[size_t(y) * width + lastX++];
                    e = quint8((e + 128) * (255.0f / (255 + 128)) * (1.0f - 20.0f / (20 + neighbours)));
                }
                last = px;
            }
        }
    }

    // Serpentine Floyd-Steinberg; the level is made less linear (below 0.8 it would hardly show),
    // scaled by the map, and kept under 15/16 so that small errors do not pile up.
    float level = 1.0f - (1.0f - m_dithering) * (1.0f - m_dithering);
    if (mapped)
        level *= 1.0f / 255.0f;
    level *= 15.0f / 16.0f;
    Colour* thisError = errorRows.get();
    Colour* nextError = errorRows.get() + (width + 2);
    std::fill(thisError, thisError + width + 2, Colour{});
    int direction = 1;
    for (int y = 0; y < height; ++y) {
        if (stop(y))
            return false;
        std::fill(nextError, nextError + width + 2, Colour{});
        quint8* out = indices + size_t(y) * width;
        for (int x = direction > 0 ? 0 : width - 1; x >= 0 && x < width; x += direction) {
            const float pixelLevel = mapped ? level * edges[size_t(y) * width + x] : level;
            const Colour px = pixel(x, y);
            const Colour& carried = thisError[x + 1];
            const float sr = carried.r * pixelLevel;
            const float sg = carried.g * pixelLevel;
            const float sb = carried.b * pixelLevel;
            const float sa = carried.a * pixelLevel;
            float ratio = 1.0f;
            const auto limit = [&ratio](float p, float s) {
                if (p + s > kOvershoot)
                    ratio = std::min(ratio, (kOvershoot - p) / s);
                else if (p + s < kUndershoot)
                    ratio = std::min(ratio, (kUndershoot - p) / s);
            };
            limit(px.r, sr);
            limit(px.g, sg);
            limit(px.b, sb);
            const float spread = sr * sr + sg * sg + sb * sb + sa * sa;
            Colour wanted = px;
            if (spread > largestError)
                ratio *= 0.8f;
            if (spread >= 2.0f / 256.0f / 256.0f || spread > largestError)
                wanted = Colour{std::clamp(px.a + sa, 0.0f, 1.0f), px.r + sr * ratio,
                                px.g + sg * ratio, px.b + sb * ratio};
            float unused = 0.0f;
            const int index = nearest(wanted, &unused);
            out[x] = quint8(index);
            const Colour& shown = m_palette[size_t(index)];
            Colour error{wanted.a - shown.a, wanted.r - shown.r, wanted.g - shown.g,
                         wanted.b - shown.b};
            if (error.r * error.r + error.g * error.g + error.b * error.b + error.a * error.a
                > largestError) {
                error.a *= 0.75f;
                error.r *= 0.75f;
                error.g *= 0.75f;
                error.b *= 0.75f;
            }
            const auto add = [](Colour& to, const Colour& e, float share) {
                to.a += e.a * share;
                to.r += e.r * share;
                to.g += e.g * share;
                to.b += e.b * share;
            };
            // The error goes 7/16 ahead, 3/16 behind below, 5/16 below and 1/16 ahead below.
            const int ahead = x + 1 + direction;
            const int behind = x + 1 - direction;
            add(thisError[ahead], error, 7.0f / 16.0f);
            add(nextError[ahead], error, 1.0f / 16.0f);
            add(nextError[x + 1], error, 5.0f / 16.0f);
            add(nextError[behind], error, 3.0f / 16.0f);
        }
        std::swap(thisError, nextError);
        direction = -direction;
    }
    return true;
}
