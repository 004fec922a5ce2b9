#pragma once

// Repeated, alternating timing for the benchmark programs. One sample says little on a shared
// machine (the first run also pays for cold caches), so every contender is run once unrecorded,
// then `rounds` times in alternating order (A B, B A, A B, ...), and reported as the median with
// the min-max spread.

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

struct Samples
{
    std::vector<double> ms;

    double median() const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        if (v.empty())
            return 0.0;
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    }
    double min() const { return ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()); }
    double max() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }

    // "median 12.34 ms/frame (11.90-13.02)" with every figure divided by `per`.
    QString text(double per = 1.0, const char* unit = "ms") const
    {
        return QStringLiteral("median %1 %2 (%3-%4)")
            .arg(median() / per, 0, 'f', 2)
            .arg(QLatin1String(unit))
            .arg(min() / per, 0, 'f', 2)
            .arg(max() / per, 0, 'f', 2);
    }
};

// One timed piece of work; false means it failed (and has said why), which stops the benchmark.
struct Contender
{
    Contender(const char* name, std::function<bool()> run) : name(name), run(std::move(run)) {}

    const char* name;
    std::function<bool()> run;
    Samples samples;
};

// Runs each contender once unrecorded, then `rounds` rounds in alternating order. False as soon
// as one run fails.
inline bool alternate(std::vector<Contender*> contenders, int rounds)
{
    for (Contender* c : contenders)
        if (!c->run())
            return false;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Contender*> order = contenders;
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (Contender* c : order) {
            QElapsedTimer timer;
            timer.start();
            if (!c->run())
                return false;
            c->samples.ms.push_back(timer.nsecsElapsed() / 1e6);
        }
    }
    return true;
}

// The ratio of the medians, with the spread of the pairwise ratios of the same rounds.
inline QString ratioText(const Samples& slow, const Samples& fast)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(slow.ms.size(), fast.ms.size()); ++i)
        if (fast.ms[i] > 0)
            ratios.push_back(slow.ms[i] / fast.ms[i]);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return QStringLiteral("%1x (rounds %2x-%3x)")
        .arg(fast.median() > 0 ? slow.median() / fast.median() : 0.0, 0, 'f', 2)
        .arg(ratios.empty() ? 0.0 : *lo, 0, 'f', 2)
        .arg(ratios.empty() ? 0.0 : *hi, 0, 'f', 2);
}

} // namespace bench
