#pragma once

#include <QImage>
#include <QList>

#include <functional>

class QString;

// How a motion runs through its loop, the same for every motion: its direction, a rest after each
// turn, easing, playing forward then back, and where it starts. The defaults draw each motion at
// one steady speed from face-on, as it always was.

enum class Easing { Linear, Ease };

struct MotionTiming
{
    bool reverse = false;       // spin counter-clockwise, yaw, flip, swing and globe the other way
    double holdSeconds = 0.0;   // a rest face-on after every turn, inside the loop's length
    Easing easing = Easing::Linear;
    bool boomerang = false;     // the way there, then the same frames the way back
    double startDegrees = 0.0;  // where the loop starts: an angle, or the swing's phase

    // Whether the frames depend only on index / count, as without any of the above.
    bool isSteady() const { return holdSeconds <= 0.0 && easing == Easing::Linear && !boomerang; }
    double direction() const { return reverse ? -1.0 : 1.0; }
};

// The pictures a loop of `loopFrames` frames is drawn as. A boomerang shows its way-there frames
// again on the way back, so its two turning points are single frames only with an even count: an
// odd loop is drawn as one picture fewer, spread evenly over the same length (see
// spreadTimeline). Otherwise the loop's own frames.
int timedPictureCount(const MotionTiming& timing, int loopFrames);

/*
 * The share (0 to 1) of its whole way a motion has gone at picture `index` of `count`, for a motion
 * that makes `cycles` whole turns over a loop of `loopSeconds`.
 *
 * The loop's phase is t = index / count. A boomerang goes there in the first half and back in the
 * second: t = 2 index / count up to the middle, then 2 (count - index) / count, so picture i and
 * picture count - i are the same. Of each turn's share of the way (its length w = loopSeconds /
 * cycles, half that for a boomerang), the turn takes w - hold and the rest hold: the progress s
 * through the share becomes min(s / (1 - hold / w), 1). Easing shapes a turn's progress q as
 * (1 - cos(pi q)) / 2: its speed is a sine arch, zero at either end, so neighbouring turns and the
 * loop's seam join without a jump. With none of these the result is t itself, bit for bit.
 */
double motionProgress(const MotionTiming& timing, int index, int count, double cycles,
                      double loopSeconds);

// False with a message when the rest leaves a turn of a `cycles`-turn motion no time to turn.
bool checkMotionTiming(const MotionTiming& timing, double cycles, double loopSeconds,
                       QString* error);

// Which earlier picture each picture repeats, for the encoders (Animation::samePicture): a
// boomerang's way back repeats its way there, and a picture whose pose (`samePose(a, b)`: the
// poses of pictures a and b are equal) equals the one before it repeats that one. Empty when no
// picture can repeat another (a steady motion).
QList<int> repeatedPictures(const MotionTiming& timing, int count,
                            const std::function<bool(int a, int b)>& samePose);

struct Animation;

// Gives `animation` the pictures, timeline and repeats `timing` makes of a loop of `loopFrames`
// frames at `fps`, each picture drawn by `draw` (a repeated picture by its first index, so repeats
// are equal to the bit). `samePose` as for repeatedPictures.
void applyMotionTiming(Animation* animation, const MotionTiming& timing, int fps, int loopFrames,
                       const std::function<bool(int a, int b)>& samePose,
                       const std::function<QImage(int index)>& draw);

// The angle in degrees, within [0, period), of picture `index` of `count` for a motion that turns
// `turns` whole times over the loop (the globe): i * turns * 360 / count when steady, from face-on
// and forward; otherwise start + direction * progress * turns * 360.
double loopAngle(const MotionTiming& timing, int index, int count, double turns, double period,
                 double loopSeconds);
