#include "render/animation.h"

#include <QString>

#include "base/errortext.h"
#include "output/timeline.h"

#include <cmath>
#include <limits>

bool loopFrameCount(int fps, int seconds, int* frameCount, QString* error)
{
    // Formed in 64 bits: a product past the int range would wrap into a wrong frame count.
    const qint64 frames = qint64(fps) * qint64(seconds);
    if (frames < 1)
        return failWith(error, QStringLiteral("Total frames computed < 1."));
    if (frames > std::numeric_limits<int>::max())
        return failWith(error, QStringLiteral("Too many frames (FPS \u00d7 duration)."));
    *frameCount = int(frames);
    return true;
}

double wholeCycles(double cycles)
{
    const double whole = std::round(cycles);
    if (std::abs(whole) >= 1.0)
        return whole;
    return cycles < 0.0 ? -1.0 : 1.0;
}
