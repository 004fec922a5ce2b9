#include "output/framesamples.h"

#include "output/framestream.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

namespace {

// Whether two frames show one picture: the same size and format, no byte more than a rounding
// step or two apart (a turn's angle worked out from a larger frame number rounds a little
// differently, which changes neither what is seen nor what it costs to code).
bool samePicture(const QImage& a, const QImage& b)
{
    if (a.isNull() || a.size() != b.size() || a.format() != b.format())
        return false;
    const qsizetype width = qsizetype(a.width()) * a.depth() / 8;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* p = a.constScanLine(y);
        const uchar* q = b.constScanLine(y);
        for (qsizetype x = 0; x < width; ++x)
            if (std::abs(int(p[x]) - int(q[x])) > 2)
                return false;
    }
    return true;
}

} // namespace

int repeatPeriod(int frameCount, int longest, const std::function<QImage(int)>& frame, int threads,
                 const std::function<bool()>& stopped)
{
    QList<int> candidates;
    for (int p = 1; p <= std::min(longest, frameCount / 2); ++p)
        if (frameCount % p == 0)
            candidates.append(p);
    // The frames each candidate is checked at, from frame 1 on, and both ends of every check.
    const auto anchors = [frameCount](int p) {
        QList<int> at;
        for (const int a : {1, 1 + p / 3, 1 + 2 * p / 3})
            if (a + p < frameCount && !at.contains(a))
                at.append(a);
        return at;
    };
    QHash<int, QImage> drawn;
    const auto drawAll = [&](const QList<int>& indices) {
        QList<int> missing;
        for (const int index : indices)
            if (!drawn.contains(index) && !missing.contains(index))
                missing.append(index);
        QList<QImage> images(missing.size());
        parallelFor(int(missing.size()), threads, [&](int k) { images[k] = frame(missing.at(k)); }, stopped);
        for (qsizetype k = 0; k < missing.size(); ++k)
            drawn.insert(missing.at(k), images.at(k));
    };
    const auto repeats = [&](int a, int p) {
        return samePicture(drawn.value(a), drawn.value(a + p));
    };
    // First frame 1 against each candidate, then the others only where that matched.
    QList<int> wanted{1};
    for (const int p : candidates)
        wanted.append(1 + p);
    drawAll(wanted);
    QList<int> matching;
    for (const int p : candidates)
        if (!anchors(p).isEmpty() && repeats(1, p))
            matching.append(p);
    wanted.clear();
    for (const int p : matching)
        for (const int a : anchors(p))
            wanted << a << a + p;
    drawAll(wanted);
    if (stopped && stopped())
        return 0;
    for (const int p : matching) {
        bool all = true;
        for (const int a : anchors(p))
            all = all && repeats(a, p);
        if (all)
            return p;
    }
    return 0;
}

int framesInPhase(int index, int period, int first, int frameCount)
{
    if (period <= 0 || frameCount <= first)
        return 0;
    const int phase = ((index % period) + period) % period;
    // The first frame at or after `first` in that phase, then one each period.
    const int start = first + ((phase - first % period) + period) % period;
    return start >= frameCount ? 0 : (frameCount - 1 - start) / period + 1;
}
