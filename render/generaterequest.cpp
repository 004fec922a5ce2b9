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
    card.fps = frameRate();
    card.durationSeconds = seconds;
    card.size = size;
    card.spinRate = spinRate();
    card.yawTurns = yawTurns;
    card.spin = spin;
    card.yaw = yaw;
    card.flip = flip;
    card.flipCycles = flipCycles;
    card.background = background;
    return card;
}

bool generateRequestedGif(const GenerateRequest& request,
                          const BacksideFailureHandler& onBacksideFailed, QString* error,
                          RunControl* control)
{
    switch (request.branch()) {
    case GenerateRequest::Branch::Globe: {
        const QString back = resolveBackFace(request.frontPath, request.backPath, request.simulateBack,
                                          onBacksideFailed);
        const bool written = generateGlobeGif(request.frontPath, back, request.outputPath,
                                              request.fps, request.seconds, request.globeTurns,
                                              request.globeZoom, request.size, request.globeAxis,
                                              request.background, error, control, request.output);
        if (request.simulateBack)
            removeSimulatedBackside(back);
        return written;
    }
    case GenerateRequest::Branch::Card:
        return generateCardGif(request.cardRequest(), request.outputPath, onBacksideFailed, error,
                               control, request.output);
    case GenerateRequest::Branch::Oscillate:
        return generateOscillationGif(request.frontPath, request.outputPath, request.fps,
                                      request.seconds, request.size, request.amplitude,
                                      request.background, error, control, request.output);
    case GenerateRequest::Branch::None:
        break;
    }
    return failWith(error, QStringLiteral("Choose Spin, Yaw, Flip, Oscillate, or Globe."));
}

bool prepareRequestedAnimation(const GenerateRequest& request,
                               const BacksideFailureHandler& onBacksideFailed,
                               Animation* animation, QString* error)
{
    switch (request.branch()) {
    case GenerateRequest::Branch::Globe: {
        // The animation holds the textures, so the simulated face's file can go at once.
        const QString back = resolveBackFace(request.frontPath, request.backPath, request.simulateBack,
                                          onBacksideFailed);
        const bool prepared = prepareGlobeAnimation(
            request.frontPath, back, request.frameRate(), request.seconds, request.globeTurns,
            request.globeZoom, request.size, request.globeAxis, request.background, animation,
            error);
        if (request.simulateBack)
            removeSimulatedBackside(back);
        return prepared;
    }
    case GenerateRequest::Branch::Card:
        return checkCardRequest(request.cardRequest(), error)
               && prepareCardAnimation(request.cardRequest(), onBacksideFailed, animation, error);
    case GenerateRequest::Branch::Oscillate:
        return prepareOscillationAnimation(request.frontPath, request.frameRate(), request.seconds,
                                           request.size, request.amplitude, request.background,
                                           animation, error);
    case GenerateRequest::Branch::None:
        break;
    }
    return failWith(error, QStringLiteral("Choose Spin, Yaw, Flip, Oscillate, or Globe."));
}
