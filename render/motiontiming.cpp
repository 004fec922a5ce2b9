/*
 * Maps a picture's index to how far its motion has gone, and builds an animation's picture count,
 * timeline, repeat list and frame function from that. motionProgress does the core work: loopAngle
 * scales its share into degrees, and checkMotionTiming repeats its split of the loop into turns.
 * applyMotionTiming settles the count first, because mirroring and repeats depend on it, so the
 * pose and draw functions passed in must work with that same count.
 */
#include "render/motiontiming.h"

#include <QString>

#include "base/errortext.h"
#include "output/animation.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;

// The length of the way a turn's share is taken from: the loop, or half of it there and back.
double wayLength(const MotionTiming& timing, double loopSeconds)
{
    return timing.boomerang ? loopSeconds * 0.5 : loopSeconds;
}

} // namespace

int timedPictureCount(const MotionTiming& timing, int loopFrames)
{
    // A loop of 25 becomes 24 pictures with picture 12 as the far point. A single frame is left
    // alone, as one fewer would be none.
    if (timing.boomerang && loopFrames > 2 && loopFrames % 2 == 1)
        return loopFrames - 1;
    return loopFrames;
}

double motionProgress(const MotionTiming& timing, int index, int count, double cycles,
                      double loopSeconds)
{
    if (count <= 0)
        return 0.0;
    double t = 0.0;
    if (timing.boomerang) {
        const int half = count / 2;
        // With 8 pictures, index 6 gives 2, the same place as index 2 on the way there, so t is
        // 0.5 for both.
        const int along = index <= half ? index : count - index;
        t = half > 0 ? double(along) / double(half) : 0.0;
    } else {
        t = double(index) / double(count);
    }
    if (timing.holdSeconds <= 0.0 && timing.easing == Easing::Linear)
        return t;

    // Sign and fraction are dropped: -2.6 counts as 3 turns and 0.2 as 1, so the divisions by
    // turns never meet zero.
    const double turns = std::max(std::round(std::abs(cycles)), 1.0);
    const double x = t * turns;
    double whole = std::floor(x);
    double within = x - whole;
    if (whole >= turns) { // the far end of a boomerang
        whole = turns;
        within = 0.0;
    }
    const double share = wayLength(timing, loopSeconds) / turns;
    // Two turns in 4 s with a 0.5 s rest have a share of 2 s, of which 0.75 is turning. At t =
    // 0.25 the turn is half through its share, q is 0.667 and the result 0.333.
    const double turning = timing.holdSeconds > 0.0 && share > 0.0
                               ? 1.0 - timing.holdSeconds / share
                               : 1.0;
    // A frame that lands on the turn's end up to rounding is at rest, so the rest's frames are
    // all one picture.
    double q = turning <= 0.0 ? 0.0 : within / turning;
    if (q > 1.0 - 1e-9)
        q = 1.0;
    if (timing.easing == Easing::Ease)
        q = (1.0 - std::cos(kPi * q)) * 0.5;
    return (whole + q) / turns;
}

bool checkMotionTiming(const MotionTiming& timing, double cycles, double loopSeconds,
                       QString* error)
{
    if (timing.holdSeconds <= 0.0)
        return true;
    const double turns = std::max(std::round(std::abs(cycles)), 1.0);
    const double share = wayLength(timing, loopSeconds) / turns;
    // The comparison is strict, since a rest equal to the share leaves nothing to turn in. A
    // one-turn boomerang of 4 s has 2 s each way: 1.9 passes, 2.0 does not.
    if (timing.holdSeconds < share)
        return true;
    return failWith(error, QStringLiteral("A rest of %1 s leaves no time to turn: each turn has "
                                          "%2 s of the loop.")
                               .arg(timing.holdSeconds, 0, 'f', 1)
                               .arg(share, 0, 'f', 2));
}

QList<int> repeatedPictures(const MotionTiming& timing, int count,
                            const std::function<bool(int a, int b)>& samePose)
{
    QList<int> same;
    if (timing.isSteady() || count <= 0)
        return same;
    same.reserve(count);
    const int half = count / 2;
    for (int i = 0; i < count; ++i) {
        // The mirror entry is already in the list, as count - i is below i here: with 8 pictures,
        // 6 copies entry 2. Both branches copy an entry and not an index, so a run of equal poses
        // 3, 4, 5 gives 3, 3, 3.
        if (timing.boomerang && i > half)
            same.append(same.at(count - i));
        else if (i > 0 && samePose(i, i - 1))
            same.append(same.at(i - 1));
        else
            same.append(i);
    }
    return same;
}

void applyMotionTiming(Animation* animation, const MotionTiming& timing, int fps, int loopFrames,
                       const std::function<bool(int a, int b)>& samePose,
                       const std::function<QImage(int index)>& draw)
{
    const int count = timedPictureCount(timing, loopFrames);
    animation->frameCount = count;
    animation->timeline = count == loopFrames ? LoopTimeline() : spreadTimeline(fps, count, loopFrames);
    animation->samePicture = repeatedPictures(timing, count, samePose);
    if (animation->samePicture.isEmpty()) {
        animation->frame = draw;
        return;
    }
    // The frame function holds its own copy of the list and does not reach back into the
    // animation. An index outside the list is drawn as itself.
    const QList<int> same = animation->samePicture;
    animation->frame = [draw, same](int index) { return draw(same.value(index, index)); };
}

double loopAngle(const MotionTiming& timing, int index, int count, double turns, double period,
                 double loopSeconds)
{
    if (count <= 0)
        return 0.0;
    if (timing.isSteady() && !timing.reverse && timing.startDegrees == 0.0)
        return std::fmod(index * (turns * 360.0 / count), period);
    // Cycles are counted in periods, so one turn with a period of 180 is two cycles, with a rest
    // after each half turn.
    const double progress = motionProgress(timing, index, count, turns * 360.0 / period, loopSeconds);
    double angle = std::fmod(timing.startDegrees + timing.direction() * (progress * turns * 360.0),
                             period);
    // fmod keeps the sign of its first argument: -90 with a period of 360 becomes 270.
    if (angle < 0.0)
        angle += period;
    return angle;
}
