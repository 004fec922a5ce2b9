/*
 * Swings a picture about its centre along a sine and writes the result as an animation.
 * generateOscillationGif checks the request, finds the encoder and has prepareOscillationAnimation
 * load the picture and fit it to a square canvas. Preparation renders no frame: it stores a
 * function that works out an index's angle and passes it to renderOscillationFrame. That function
 * captures the canvas, colour and timing by value, so it stays usable after preparation returns.
 */
#include "render/oscillation.h"

#include <QColor>
#include <QFileInfo>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTransform>

#include "base/errortext.h"
#include "base/imagethreads.h"
#include "base/runcontrol.h"
#include "output/writeanimation.h"
#include "output/timeline.h"
#include "render/animation.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/sourcepicture.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kMinimumFrameSize = 32;

} // namespace

int oscillationFrameSize(int size)
{
    return std::max(size, kMinimumFrameSize);
}

/*
 * One full sine period over the loop: angle = sin(i / N * 2 pi) * amplitude. Frame 0 is
 * upright, a quarter of the way the picture stands at +amplitude, at three quarters at
 * -amplitude, and the last frame is one step short of upright so the loop repeats no frame.
 */
double oscillationAngle(int index, int frameCount, double amplitude)
{
    if (frameCount <= 0)
        return 0.0;
    return std::sin(double(index) / double(frameCount) * kTwoPi) * amplitude;
}

double oscillationAngle(const MotionTiming& timing, int index, int frameCount, double amplitude)
{
    if (frameCount <= 0)
        return 0.0;
    // Rests and easing are cleared on a copy, so callers may pass a timing that has them set.
    MotionTiming swing = timing;
    swing.holdSeconds = 0.0;
    swing.easing = Easing::Linear;
    // With no rest and linear easing, motionProgress returns before it looks at the cycles or the
    // loop length, so the 1.0 and 0.0 have no effect.
    const double progress = motionProgress(swing, index, frameCount, 1.0, 0.0);
    // With amplitude 30, a start of 90 puts picture 0 at +30. From a start of 0 in reverse, a
    // progress of 0.25 gives -30. In a boomerang, progress runs to 1 and back, so the whole period
    // is played and then retraced.
    return std::sin(timing.startDegrees * (kTwoPi / 360.0) + timing.direction() * (progress * kTwoPi))
           * amplitude;
}

QImage renderOscillationFrame(const QImage& canvas, const QColor& background, double angleDegrees)
{
    const int w = canvas.width();
    const int h = canvas.height();
    QImage frame(w, h, QImage::Format_ARGB32_Premultiplied);
    if (frame.isNull())
        return frame;
    // A new QImage holds uninitialised pixels, and the turned canvas leaves the frame's corners
    // uncovered, so the fill has to come first.
    frame.fill(background);

    const double cx = w * 0.5;
    const double cy = h * 0.5;
    QTransform transform;
    // QTransform applies the last call first: the centre moves to the origin, the picture turns,
    // and the centre moves back. Without the two shifts it would turn about its top-left corner.
    transform.translate(cx, cy);
    transform.rotate(angleDegrees, Qt::ZAxis);
    transform.translate(-cx, -cy);

    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setWorldTransform(transform, false);
    painter.drawImage(QRectF(0, 0, w, h), canvas, QRectF(0, 0, w, h));
    // Painting is ended before the frame is handed out, so no painter is still active on the
    // returned image.
    painter.end();
    return frame;
}

bool prepareOscillationAnimation(const QString& sourcePath, int fps, int seconds, int size,
                                 double amplitude, const QColor& background, Animation* animation,
                                 QString* error, const std::atomic<bool>* cancelled,
                                 const MotionTiming& timing, int pictureBound)
{
    // Qt's image code below must never wait for a thread that cannot start.
    if (!secureImageThreads(error))
        return false;
    const int frameSize = oscillationFrameSize(size);
    QString reason;
    const QImage picture = loadSourcePicture(sourcePath, pictureBound, nullptr, nullptr, &reason,
                                             nullptr, cancelled);
    // The cancel is looked at before the null check, so a stopped run reports the cancel and not a
    // failed load.
    if (isCancelled(cancelled))
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    if (picture.isNull())
        return failWith(error, QStringLiteral("Failed to load source image. %1").arg(reason));
    int frameCount = 0;
    if (!loopFrameCount(fps, seconds, &frameCount, error))
        return false;
    const QImage canvas = fitToSquareCanvas(picture, frameSize, background);
    if (canvas.isNull())
        return failWith(error, QStringLiteral("Not enough memory to prepare the picture."));

    // Every step that returns false lies above, so after a failure the caller's animation is as it
    // was.
    animation->frameSize = frameSize;
    animation->fps = fps;
    // The swing has no turns to rest after or ease: it runs as without them, frames and all.
    MotionTiming swing = timing;
    // With these two cleared, only a boomerang counts as not steady. A plain swing therefore gets
    // an empty repeat list and each of its pictures is drawn by its own index.
    swing.holdSeconds = 0.0;
    swing.easing = Easing::Linear;
    // applyMotionTiming works out the same count from the same two values. They must agree, or the
    // angles would be spread over a different number of pictures than the animation has: an odd
    // boomerang of 25 frames has 24.
    const int count = timedPictureCount(swing, frameCount);
    const auto angle = [swing, count, amplitude](int index) {
        return oscillationAngle(swing, index, count, amplitude);
    };
    // Poses are compared exactly: only equal angles make equal pictures, while angles that are
    // merely close are drawn separately. With an amplitude of 0, a boomerang's pictures all repeat
    // the first.
    applyMotionTiming(animation, swing, fps, frameCount,
                      [angle](int a, int b) { return angle(a) == angle(b); },
                      [canvas, background, angle](int index) {
                          return renderOscillationFrame(canvas, background, angle(index));
                      });
    animation->background = background;
    return true;
}

bool generateOscillationGif(const QString& sourcePath, const QString& outputPath, int fps,
                            int seconds, int size, double amplitude, const QColor& background,
                            QString* error, RunControl* control, const OutputOptions& output,
                            const MotionTiming& timing)
{
    if (!picturePathExists(sourcePath))
        return failWith(error, QStringLiteral("Source image does not exist."));
    if (fps <= 0 || seconds <= 0)
        return failWith(error, QStringLiteral("FPS and duration must be > 0."));
    // The encoder search works on a local copy, as the caller's options are const, and the same
    // copy then goes to the writer.
    OutputOptions options = output;
    if (!locateEncoder(&options, QStringLiteral("gif_osc_XXXXXX"),
                       QStringLiteral("ImageMagick not found (sudo apt install imagemagick)."), error))
        return false;
    Animation animation;
    // The frame rate is first fitted to the output format, so the frame count and the angles
    // follow the adjusted rate. Without a control, the cancel flag is null.
    if (!prepareOscillationAnimation(sourcePath, frameRateFor(options.format, fps), seconds, size,
                                     amplitude, background,
                                     &animation, error, control ? control->cancelledFlag() : nullptr,
                                     timing))
        return false;
    return writeAnimation(animation, options, outputPath, error, control);
}
