/*
 * Turns one filled-in request into a single generator call, chosen by branch(). Writing a file and
 * preparing an animation in memory go through parallel switches, so a setting added to one
 * generator usually has to be passed in both. The globe's back face is resolved here before its
 * generator is called, while the card gets its paths and flags bundled by cardRequest(). A request
 * without a motion falls out of the switch into a shared failure message.
 */
#include "render/generaterequest.h"

#include "base/errortext.h"
#include "render/backside.h"
#include "render/oscillation.h"

int GenerateRequest::frameSize() const
{
    switch (branch()) {
    case Branch::Globe:
        return globeFrameSize(size);
    case Branch::Card:
        return rotationFrameSize(size);
    case Branch::Oscillate:
        return oscillationFrameSize(size);
    case Branch::None:
        break;
    }
    return 0;
}

CardRequest GenerateRequest::cardRequest() const
{
    CardRequest card;
    card.frontPath = frontPath;
    card.backPath = backPath;
    card.simulateBack = simulateBack;
    card.upsideDown = upsideDown;
    card.crop = crop;
    // The rate is already limited for the output format here: a 60 fps request for a GIF becomes
    // 50.
    card.fps = frameRate();
    card.durationSeconds = seconds;
    card.size = size;
    // This comes from the exact duration, while durationSeconds is the rounded-up length: a
    // duration of 2.5 gives a rate of 144 beside 3 seconds.
    card.spinRate = spinRate();
    card.yawTurns = yawTurns;
    card.spin = spin;
    card.yaw = yaw;
    card.flip = flip;
    card.flipCycles = flipCycles;
    card.background = background;
    card.pictureBound = pictureBound;
    card.timing = timing;
    card.fitTurn = fitTurn;
    return card;
}

bool generateRequestedGif(const GenerateRequest& request,
                          const BacksideFailureHandler& onBacksideFailed, QString* error,
                          RunControl* control)
{
    switch (request.branch()) {
    case GenerateRequest::Branch::Globe: {
        // With simulation on, this is the front path itself, or empty after a failure already told
        // to the handler. An empty path also turns simulation off in the globe code, so that
        // failure is not reported twice.
        const QString back = resolveBackFace(request.frontPath, request.backPath, request.simulateBack,
                                          onBacksideFailed);
        // The raw fps goes in because generateGlobeGif applies frameRateFor itself, after it has
        // settled the output options.
        return generateGlobeGif(request.frontPath, back, request.outputPath, request.fps,
                                request.seconds, request.globeTurns, request.globeZoom,
                                request.size, request.globeAxis, request.background, error,
                                control, request.output, request.simulateBack, onBacksideFailed,
                                request.timing);
    }
    case GenerateRequest::Branch::Card:
        return generateCardGif(request.cardRequest(), request.outputPath, onBacksideFailed, error,
                               control, request.output);
    case GenerateRequest::Branch::Oscillate:
        return generateOscillationGif(request.frontPath, request.outputPath, request.fps,
                                      request.seconds, request.size, request.amplitude,
                                      request.background, error, control, request.output,
                                      request.timing);
    case GenerateRequest::Branch::None:
        break;
    }
    return failWith(error, QStringLiteral("Choose Spin, Yaw, Flip, Oscillate, or Globe."));
}

bool prepareRequestedAnimation(const GenerateRequest& request,
                               const BacksideFailureHandler& onBacksideFailed,
                               Animation* animation, QString* error,
                               const std::atomic<bool>* cancelled)
{
    switch (request.branch()) {
    case GenerateRequest::Branch::Globe: {
        const QString back = resolveBackFace(request.frontPath, request.backPath, request.simulateBack,
                                          onBacksideFailed);
        // Unlike the writing call, this one takes the rate as given, so it must be the limited
        // frameRate(); otherwise a preview would have a different frame count from the GIF.
        return prepareGlobeAnimation(request.frontPath, back, request.frameRate(), request.seconds,
                                     request.globeTurns, request.globeZoom, request.size,
                                     request.globeAxis, request.background, animation, error,
                                     request.simulateBack, onBacksideFailed, cancelled,
                                     request.timing, request.pictureBound);
    }
    case GenerateRequest::Branch::Card:
        // The check runs first and short-circuits: a refused request leaves its reason in error
        // and no picture is prepared.
        return checkCardRequest(request.cardRequest(), error)
               && prepareCardAnimation(request.cardRequest(), onBacksideFailed, animation, error,
                                       cancelled);
    case GenerateRequest::Branch::Oscillate:
        return prepareOscillationAnimation(request.frontPath, request.frameRate(), request.seconds,
                                           request.size, request.amplitude, request.background,
                                           animation, error, cancelled, request.timing,
                                           request.pictureBound);
    case GenerateRequest::Branch::None:
        break;
    }
    return failWith(error, QStringLiteral("Choose Spin, Yaw, Flip, Oscillate, or Globe."));
}
