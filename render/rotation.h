#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QTransform>

#include <atomic>
#include <functional>

#include "render/backside.h"
#include "render/motiontiming.h"

#include "output/animation.h"
class RunControl;

// Spin, yaw and flip of a flat card. The card is drawn without perspective: a turn about an axis
// in the picture plane squashes the face along one of its own axes, and the sign of the cosine of
// the turning angle decides which face is seen. Everything here is pure and thread-safe, so the
// frame pipeline may draw several frames at once.

// The three pictures a card can show, all size x size canvases on the same background.
struct CardFaces
{
    QImage front;
    QImage back;     // the back picture, or a copy of the front face when there is none
    QImage flipBack; // the back face as seen during a flip (turned 180 degrees when upside-down)
    QColor background;
};

// How the card moves over one loop. Every angle is a whole number of turns, so the loop closes.
struct CardMotion
{
    int frameCount = 0;
    double spinDegrees = 0.0; // in-plane turn over the whole loop
    double yawRadians = 0.0;  // yaw over the whole loop
    double flipRadians = 0.0; // flip over the whole loop
    bool spin = false;
    bool yaw = false;
    bool flip = false;
    MotionTiming timing;       // direction, rests, easing, boomerang, start angle
    double loopSeconds = 0.0;  // the loop's length, which the rests are taken from
    double turnScale = 1.0;    // the face drawn this much smaller, so a turned one keeps its corners
};

enum class CardFace { Front, Back, FlipBack };

// Everything that decides how frame i looks, before any pixel is drawn.
struct CardFrameGeometry
{
    double phase = 0.0;            // i / N, 0 <= phase < 1
    double horizontalFactor = 1.0; // squash along the face's x axis
    double verticalFactor = 1.0;   // squash along the face's y axis
    bool backByYaw = false;
    bool backByFlip = false;
    double spinAngle = 0.0;        // degrees, clockwise on screen; 0 without spin
    double scale = 1.0;            // the whole face, about its centre
    CardFace face = CardFace::Front;

    bool operator==(const CardFrameGeometry& other) const
    {
        return horizontalFactor == other.horizontalFactor && verticalFactor == other.verticalFactor
               && spinAngle == other.spinAngle && scale == other.scale && face == other.face;
    }
};

// The frame edge for a requested size: below 32 pixels the default 256 is used.
int rotationFrameSize(int size);

// Face extent for a turn whose cosine is `cosine`: 1 face-on, 0.08 edge-on, never thinner.
double squashFactor(double cosine);

// Angles turned over the loop, each a whole number of turns (wholeCycles): the in-plane spin of
// `spinRate` degrees a second for `durationSeconds`, the yaw of `yawTurns` (negative counts as
// none, which still makes the one turn a chosen yaw needs), the flip of `flipCycles`.
double spinDegreesForLoop(int durationSeconds, double spinRate);
double yawRadiansForTurns(double yawTurns);
double flipRadiansForCycles(int flipCycles);

// Which face is seen; both turned away shows the front again.
CardFace chooseCardFace(bool backByYaw, bool backByFlip);

// The motion of a run of `frameCount` frames lasting `durationSeconds`.
CardMotion makeCardMotion(int frameCount, int durationSeconds, double spinRate, double yawTurns,
                          bool spin, bool yaw, bool flip, int flipCycles);

// One picture fitted as a card face: trimmed by cropFacePicture with `crop`, then onto a
// size x size canvas.
QImage fitCardFace(const QImage& picture, int size, const QColor& background, bool crop);

// The three faces from faces already fitted; a null `fittedBack` makes the back a copy of the
// front face.
CardFaces cardFacesWithBack(const QImage& fittedFront, const QImage& fittedBack,
                            const QColor& background, bool upsideDown);

// Fits the loaded pictures onto size x size canvases. `back` may be null (the front face then
// serves as back face). With `crop` each picture is first trimmed by cropFacePicture.
CardFaces makeCardFaces(const QImage& front, const QImage& back, int size,
                        const QColor& background, bool crop, bool upsideDown);

// The scale that makes the picture's diagonal as long as the canvas edge (`size`), so that it keeps
// its corners at any spin angle: size / the diagonal of `picture` fitted into size x size. 1 for a
// null picture.
double wholeTurnScale(const QImage& picture, int size);

CardFrameGeometry cardFrameGeometry(const CardMotion& motion, int index);

// Maps the face onto the frame: centre to origin, squash, spin, and back.
QTransform cardFrameTransform(const CardFrameGeometry& geometry, double width, double height);

// Frame `index` as a Format_ARGB32_Premultiplied image the size of the front face; null when
// the image cannot be allocated.
QImage renderCardFrame(const CardFaces& faces, const CardMotion& motion, int index);

// Everything the card generator reads, as the window hands it over.
struct CardRequest
{
    QString frontPath;
    QString backPath;          // the user's back picture; may be empty
    bool simulateBack = false; // simulate the back face from the front picture instead
    bool upsideDown = false;   // a flip shows the back face turned 180 degrees
    bool crop = false;         // trim each picture to its content first
    int fps = 0;
    int durationSeconds = 0;
    int size = 0;
    double spinRate = 0.0;     // degrees a second
    double yawTurns = 0.0;
    bool spin = false;
    bool yaw = false;
    bool flip = false;
    int flipCycles = 1;
    QColor background;
    MotionTiming timing;
    bool fitTurn = false;      // with spin, the picture scaled so its corners are never cut
    // Read the pictures at most this edge (loadSourcePicture); 0 reads them whole, as a run does.
    int pictureBound = 0;
};


// The card's checks before any picture is read, in their fixed order: the front file exists
// ("Front image does not exist."), the rate and duration are positive ("FPS and duration must be
// > 0.").
bool checkCardRequest(const CardRequest& request, QString* error);

// Loads the pictures, resolves the back face and describes the animation. The back face is the
// user's back picture, or with simulation one simulated in memory from the front picture, made
// only when the motion turns the card over (yaw or flip) and kept for the next preparation of the
// same file (keptBackFace). Fails with "Failed to load front image.", "Total frames computed < 1."
// or "Too many frames (FPS × duration)."; with the cancelled run's text as soon as `cancelled` is
// set between its steps (and within the simulation).
bool prepareCardAnimation(const CardRequest& request, const BacksideFailureHandler& onBacksideFailed,
                          Animation* animation, QString* error,
                          const std::atomic<bool>* cancelled = nullptr);

// Checks, prepares and writes the card GIF to `outputPath`.
bool generateCardGif(const CardRequest& request, const QString& outputPath,
                     const BacksideFailureHandler& onBacksideFailed, QString* error,
                     RunControl* control = nullptr,
                     const OutputOptions& output = {});
