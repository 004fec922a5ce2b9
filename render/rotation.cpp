#include "render/rotation.h"

#include <QFileInfo>
#include <QPainter>
#include <QRectF>

#include "base/errortext.h"
#include "base/imagethreads.h"
#include "base/runcontrol.h"
#include "output/writeanimation.h"
#include "output/timeline.h"

#include "render/animation.h"
#include "render/backside.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/sourcepicture.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr int kMinimumFrameSize = 32;
constexpr int kDefaultFrameSize = 256;

} // namespace

int rotationFrameSize(int size)
{
    return size >= kMinimumFrameSize ? size : kDefaultFrameSize;
}

/*
 * Squash factor: a face turned by angle a about an axis in its plane is drawn at
 * 0.92 * |cos a| + 0.08 of its extent across that axis. Face-on that is 1; edge-on it stays at
 * 0.08, so the card never vanishes into a line.
 */
double squashFactor(double cosine)
{
    return std::abs(cosine) * 0.92 + 0.08;
}

// The spin asked for turns duration * rate degrees over the loop; the loop turns the nearest whole
// number of full turns instead (a 2.5 s duration in a 3 s loop asks for 1.2 turns and makes one),
// so the step from the last frame to the first is a normal step.
double spinDegreesForLoop(int durationSeconds, double spinRate)
{
    return wholeCycles(durationSeconds * spinRate / 360.0) * 360.0;
}

// Yaw turns the card the nearest whole number of full turns to max(turns, 0), at least one:
// a fractional turn would end the loop on the wrong face.
double yawRadiansForTurns(double yawTurns)
{
    return wholeCycles(std::max(yawTurns, 0.0)) * kTwoPi;
}

// Flip turns the card `cycles` full turns over the loop, and at least one: a loop with no
// flip in it would not be a flip.
double flipRadiansForCycles(int flipCycles)
{
    return flipCycles < 2 ? kTwoPi : flipCycles * kTwoPi;
}

CardFace chooseCardFace(bool backByYaw, bool backByFlip)
{
    if (backByYaw == backByFlip)
        return CardFace::Front;
    return backByYaw ? CardFace::Back : CardFace::FlipBack;
}

CardMotion makeCardMotion(int frameCount, int durationSeconds, double spinRate, double yawTurns,
                          bool spin, bool yaw, bool flip, int flipCycles)
{
    CardMotion motion;
    motion.frameCount = frameCount;
    motion.spinDegrees = spinDegreesForLoop(durationSeconds, spinRate);
    motion.yawRadians = yawRadiansForTurns(yawTurns);
    motion.flipRadians = flipRadiansForCycles(flipCycles);
    motion.spin = spin;
    motion.yaw = yaw;
    motion.flip = flip;
    return motion;
}

QImage fitCardFace(const QImage& picture, int size, const QColor& background, bool crop)
{
    return fitToSquareCanvas(crop ? cropFacePicture(picture) : picture, size, background);
}

CardFaces cardFacesWithBack(const QImage& fittedFront, const QImage& fittedBack,
                            const QColor& background, bool upsideDown)
{
    CardFaces faces;
    faces.background = background;
    faces.front = fittedFront;
    faces.back = fittedBack.isNull() ? fittedFront.copy() : fittedBack;
    // Mirroring both ways is a turn by 180 degrees.
    faces.flipBack = upsideDown ? faces.back.mirrored(true, true) : faces.back;
    return faces;
}

CardFaces makeCardFaces(const QImage& front, const QImage& back, int size,
                        const QColor& background, bool crop, bool upsideDown)
{
    return cardFacesWithBack(fitCardFace(front, size, background, crop),
                             back.isNull() ? QImage() : fitCardFace(back, size, background, crop),
                             background, upsideDown);
}

/*
 * Frame i of N has phase t = i / N. Yaw: c = cos(yaw angle * t); the face is squashed
 * horizontally by the squash factor of c and the back shows while c < 0. Flip does the same
 * vertically with the flip angle. The spin angle is t * spin angle, in degrees.
 *
 * With a timing (motiontiming.h) each motion goes its own way: its progress p replaces t, and its
 * angle is start + direction * p * its whole angle. Steady, forward and from 0 that is exactly
 * t * the angle.
 */
CardFrameGeometry cardFrameGeometry(const CardMotion& motion, int index)
{
    CardFrameGeometry geometry;
    geometry.phase = motion.frameCount > 0 ? double(index) / double(motion.frameCount) : 0.0;
    const MotionTiming& timing = motion.timing;
    const double direction = timing.direction();
    const double startRadians = timing.startDegrees * kRadiansPerDegree;
    const auto progress = [&](double wholeAngle, double perTurn) {
        return motionProgress(timing, index, motion.frameCount, wholeAngle / perTurn,
                              motion.loopSeconds);
    };
    if (motion.yaw) {
        const double t = progress(motion.yawRadians, kTwoPi);
        const double c = std::cos(startRadians + direction * (motion.yawRadians * t));
        geometry.horizontalFactor = squashFactor(c);
        geometry.backByYaw = c < 0.0;
    }
    if (motion.flip) {
        const double t = progress(motion.flipRadians, kTwoPi);
        const double c = std::cos(startRadians + direction * (motion.flipRadians * t));
        geometry.verticalFactor = squashFactor(c);
        geometry.backByFlip = c < 0.0;
    }
    if (motion.spin) {
        const double t = progress(motion.spinDegrees, 360.0);
        geometry.spinAngle = timing.startDegrees + direction * (t * motion.spinDegrees);
    }
    geometry.scale = motion.turnScale;
    geometry.face = chooseCardFace(geometry.backByYaw, geometry.backByFlip);
    return geometry;
}

/*
 * A picture fitted into the canvas has its longer side on the canvas edge, so turned by 45
 * degrees its corners stick out. Scaled by edge / diagonal its corners lie on the circle the
 * canvas holds at every angle.
 */
double wholeTurnScale(const QImage& picture, int size)
{
    if (picture.isNull() || size <= 0)
        return 1.0;
    const QSize drawn = picture.size().scaled(size, size, Qt::KeepAspectRatio);
    const double diagonal = std::hypot(double(drawn.width()), double(drawn.height()));
    return diagonal > size ? size / diagonal : 1.0;
}

QTransform cardFrameTransform(const CardFrameGeometry& geometry, double width, double height)
{
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    // QTransform applies the last call first: a point is moved so the centre is the origin,
    // squashed along the face's own axes, turned, and moved back.
    QTransform transform;
    transform.translate(cx, cy);
    if (geometry.spinAngle != 0.0)
        transform.rotate(geometry.spinAngle, Qt::ZAxis);
    if (geometry.scale != 1.0)
        transform.scale(geometry.scale, geometry.scale);
    transform.scale(geometry.horizontalFactor, geometry.verticalFactor);
    transform.translate(-cx, -cy);
    return transform;
}

QImage renderCardFrame(const CardFaces& faces, const CardMotion& motion, int index)
{
    const CardFrameGeometry geometry = cardFrameGeometry(motion, index);
    // A handle of its own per call keeps the shared face read-only across threads.
    const QImage face = geometry.face == CardFace::Front  ? faces.front
                        : geometry.face == CardFace::Back ? faces.back
                                                          : faces.flipBack;
    const int w = faces.front.width();
    const int h = faces.front.height();
    QImage frame(w, h, QImage::Format_ARGB32_Premultiplied);
    if (frame.isNull())
        return frame;
    frame.fill(faces.background);

    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setWorldTransform(cardFrameTransform(geometry, w, h), false);
    painter.drawImage(QRectF(0, 0, w, h), face, QRectF(face.rect()));
    painter.end();
    return frame;
}

bool checkCardRequest(const CardRequest& request, QString* error)
{
    if (!picturePathExists(request.frontPath))
        return failWith(error, QStringLiteral("Front image does not exist."));
    if (request.fps <= 0 || request.durationSeconds <= 0)
        return failWith(error, QStringLiteral("FPS and duration must be > 0."));
    return true;
}

bool prepareCardAnimation(const CardRequest& request, const BacksideFailureHandler& onBacksideFailed,
                          Animation* animation, QString* error, const std::atomic<bool>* cancelled)
{
    const auto wasCancelled = [error] {
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    };
    // Qt's image code below must never wait for a thread that cannot start.
    if (!secureImageThreads(error))
        return false;
    const int frameSize = rotationFrameSize(request.size);
    // Only a yaw or a flip ever turns the card over: a plain spin shows the front alone.
    const bool showsBack = request.yaw || request.flip;
    const bool simulate = request.simulateBack && showsBack;
    // A face made for the same file as it stands now, at this size and on this background, is
    // the same face: taken before the picture is read, so a file rewritten meanwhile gets its own.
    QString faceKey =
        simulate ? backFaceKey(request.frontPath, QStringLiteral("card %1 %2 %3")
                                                      .arg(frameSize)
                                                      .arg(request.background.rgba(), 8, 16)
                                                      .arg(request.crop))
                 : QString();
    // Front and back together stay within what one run may decode.
    PictureBudget budget;
    QString reason;
    bool reduced = false;
    const QImage front = loadSourcePicture(request.frontPath, request.pictureBound, &budget,
                                           nullptr, &reason, &reduced, cancelled);
    if (isCancelled(cancelled))
        return wasCancelled();
    if (front.isNull())
        return failWith(error, QStringLiteral("Failed to load front image. %1").arg(reason));
    // A face from a reduced copy is another face; one from the whole picture serves a run, the
    // preview and the estimate alike.
    if (reduced && !faceKey.isEmpty())
        faceKey += QStringLiteral(" reduced to %1").arg(request.pictureBound);
    if (isCancelled(cancelled))
        return wasCancelled();

    // A missing or unreadable back picture never stops the run: the front serves as back face.
    const QString backFile = request.simulateBack && !showsBack
                                 ? QString()
                                 : resolveBackFace(request.frontPath, request.backPath, simulate,
                                                   onBacksideFailed);
    QImage back;
    QImage fittedBack;
    PictureRefusal backRefusal = PictureRefusal::None;
    if (simulate && !backFile.isEmpty()) {
        fittedBack = keptBackFace(faceKey);
        if (fittedBack.isNull()) {
            QString failure;
            back = simulateBackFaceWithin(front, budget, cancelled, &failure);
            if (!back.isNull()) {
                fittedBack = fitCardFace(back, frameSize, request.background, request.crop);
                back = QImage();
                if (fittedBack.isNull())
                    failure = QStringLiteral("Not enough memory to simulate the back face.");
                else
                    keepBackFace(faceKey, fittedBack);
            }
            if (isCancelled(cancelled))
                return wasCancelled();
            if (fittedBack.isNull() && onBacksideFailed)
                onBacksideFailed(failure);
        }
    } else if (!backFile.isEmpty() && QFileInfo::exists(backFile)) {
        back = loadSourcePicture(backFile, request.pictureBound, &budget, &backRefusal, nullptr,
                                 nullptr, cancelled);
    }
    if (backRefusal == PictureRefusal::OverBudget)
        return failWith(error, QStringLiteral("The front and back pictures are too large together: "
                                              "more than %1 MB decoded.")
                                   .arg(kMaxPictureMegabytes));
    if (isCancelled(cancelled))
        return wasCancelled();

    const QImage fittedFront = fitCardFace(front, frameSize, request.background, request.crop);
    if (!back.isNull())
        fittedBack = fitCardFace(back, frameSize, request.background, request.crop);
    if (isCancelled(cancelled))
        return wasCancelled();
    const bool backMissing = !back.isNull() && fittedBack.isNull();
    const CardFaces faces = cardFacesWithBack(fittedFront, fittedBack, request.background,
                                              request.upsideDown);
    if (faces.front.isNull() || backMissing || faces.back.isNull() || faces.flipBack.isNull())
        return failWith(error, QStringLiteral("Not enough memory to prepare the pictures."));
    int frameCount = 0;
    if (!loopFrameCount(request.fps, request.durationSeconds, &frameCount, error))
        return false;
    CardMotion motion = makeCardMotion(frameCount, request.durationSeconds, request.spinRate,
                                       request.yawTurns, request.spin, request.yaw, request.flip,
                                       request.flipCycles);
    motion.timing = request.timing;
    motion.loopSeconds = request.durationSeconds;
    motion.frameCount = timedPictureCount(request.timing, frameCount);
    const std::pair<bool, double> turns[] = {{motion.spin, motion.spinDegrees / 360.0},
                                             {motion.yaw, motion.yawRadians / kTwoPi},
                                             {motion.flip, motion.flipRadians / kTwoPi}};
    for (const auto& [on, cycles] : turns)
        if (on && !checkMotionTiming(request.timing, cycles, motion.loopSeconds, error))
            return false;
    if (request.fitTurn && request.spin) {
        // The smaller of the two pictures' scales, so that neither face loses a corner.
        const QImage frontShown = request.crop ? cropFacePicture(front) : front;
        motion.turnScale = wholeTurnScale(frontShown, frameSize);
        if (!back.isNull())
            motion.turnScale = std::min(motion.turnScale,
                                        wholeTurnScale(request.crop ? cropFacePicture(back) : back,
                                                       frameSize));
    }
    animation->frameSize = frameSize;
    animation->fps = request.fps;
    applyMotionTiming(
        animation, request.timing, request.fps, frameCount,
        [motion](int a, int b) { return cardFrameGeometry(motion, a) == cardFrameGeometry(motion, b); },
        [faces, motion](int index) { return renderCardFrame(faces, motion, index); });
    animation->background = request.background;
    return true;
}

bool generateCardGif(const CardRequest& request, const QString& outputPath,
                     const BacksideFailureHandler& onBacksideFailed, QString* error,
                     RunControl* control, const OutputOptions& output)
{
    if (!checkCardRequest(request, error))
        return false;
    OutputOptions options = output;
    if (!locateEncoder(&options, QStringLiteral("gif_combo_XXXXXX"),
                       QStringLiteral("ImageMagick not found (install imagemagick)."), error))
        return false;
    Animation animation;
    CardRequest atRate = request;
    atRate.fps = frameRateFor(options.format, request.fps);
    if (!prepareCardAnimation(atRate, onBacksideFailed, &animation, error,
                              control ? control->cancelledFlag() : nullptr))
        return false;
    return writeAnimation(animation, options, outputPath, error, control);
}
