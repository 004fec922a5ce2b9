#include "output/framesamples.h"

#include <algorithm>
#include <cmath>
#include <vector>

int sampleFrameCount(int frameCount, int base)
{
    return std::clamp(std::max(base, frameCount / 8), 0, std::min(4 * base, std::max(frameCount, 0)));
}

QList<int> sampleFrameIndices(int frameCount, int count)
{
    QList<int> indices;
    if (frameCount <= 0 || count <= 0)
        return indices;
    if (count >= frameCount) {
        for (int i = 0; i < frameCount; ++i)
            indices.append(i);
        return indices;
    }
    // x_k = frac(1/2 + k / phi): the first point is the loop's middle, each next one falls into
    // the largest gap left. Indices it hits twice are passed over; frameCount points in a row
    // always reach count distinct ones, and the loop's end bounds it in any case.
    constexpr double kInverseGolden = 0.6180339887498949;
    std::vector<bool> taken(size_t(frameCount), false);
    int found = 0;
    for (qint64 k = 0; found < count && k < qint64(frameCount) * 4; ++k) {
        const double x = std::fmod(0.5 + double(k) * kInverseGolden, 1.0);
        const int index = std::min(frameCount - 1, int(x * frameCount));
        if (taken[size_t(index)])
            continue;
        taken[size_t(index)] = true;
        ++found;
    }
    for (int i = 0; i < frameCount && found < count; ++i)
        if (!taken[size_t(i)]) {
            taken[size_t(i)] = true;
            ++found;
        }
    for (int i = 0; i < frameCount; ++i)
        if (taken[size_t(i)])
            indices.append(i);
    return indices;
}
