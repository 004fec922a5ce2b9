#pragma once

#include <QColor>
#include <QString>

#include "output/timeline.h"
#include "render/globe.h"
#include "render/rotation.h"

class RunControl;

// The whole form as one value, read once when Generate is pressed, with the clamps and fallbacks
// the window applies; the run then works from this copy while the user goes on editing.
struct GenerateRequest
{
    enum class Branch { Globe, Card, Oscillate, None };

    QString frontPath;
    QString outputPath;
    int fps = 24;
    int size = 512;
    double duration = 1.0; // seconds as the form has them, at least 0.1
    int seconds = 1;       // the loop's whole seconds: the duration rounded up
    QColor background = Qt::transparent;
    bool spin = false;
    bool yaw = false;
    bool flip = false;
    bool oscillate = false;
    bool globe = false;
    double yawTurns = 1.0;
    int flipCycles = 1;
    double amplitude = 15.0;  // oscillate
    double globeTurns = 1.0;  // globe
    double globeZoom = 100.0; // globe
    QString backPath;
    GlobeAxis globeAxis = GlobeHorizontal;
    bool crop = false;         // spin, yaw and flip trim each picture to its content
    bool simulateBack = false; // the back face is simulated from the front picture
    bool upsideDown = false;   // a flip shows the simulated back face upside down
    OutputOptions output;      // the file format, the GIF's encoder and the quality
    // Read the pictures at most this edge (loadSourcePicture), as a preview or an estimate does:
    // never a huge picture whole. 0, as for a run, reads them whole.
    int pictureBound = 0;
    MotionTiming timing;       // direction, rests, easing, boomerang and start angle, every motion
    bool fitTurn = false;      // spin: the picture scaled so its corners are never cut

    // The one generator the values choose: the globe wins over everything, then spin, yaw and
    // flip (together in one card), then oscillate.
    Branch branch() const
    {
        if (globe)
            return Branch::Globe;
        if (spin || yaw || flip)
            return Branch::Card;
        if (oscillate)
            return Branch::Oscillate;
        return Branch::None;
    }

    // The rate the frames are made at: fps, at most a GIF's 50 for a GIF.
    int frameRate() const { return frameRateFor(output.format, fps); }

    // The in-plane spin rate the card is given: one turn over the duration.
    double spinRate() const { return 360.0 / duration; }

    // The edge of the frames the chosen generator draws (each has its own smallest size); 0 for
    // Branch::None.
    int frameSize() const;

    // The card generator's view of these values.
    CardRequest cardRequest() const;
};

// Makes the GIF the request chooses with its one generator, checks, messages and all. The back
// face of the card and the globe is resolved (or simulated) here; a failed simulation is told to
// `onBacksideFailed` and the run goes on without it. Nothing for Branch::None.
bool generateRequestedGif(const GenerateRequest& request,
                          const BacksideFailureHandler& onBacksideFailed, QString* error,
                          RunControl* control = nullptr);

// The animation the request's generator would write, without ImageMagick and without writing
// anything: what a preview plays. False with the generator's reason; with the cancelled run's
// text once `cancelled` is set (looked at between the steps of preparing the pictures).
bool prepareRequestedAnimation(const GenerateRequest& request,
                               const BacksideFailureHandler& onBacksideFailed,
                               Animation* animation, QString* error,
                               const std::atomic<bool>* cancelled = nullptr);
