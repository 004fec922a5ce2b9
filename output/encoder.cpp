/*
 * Turns an animation into what an encoder is told, picks the encoder for a format, and works out
 * frame delays from that same setup.
 */
#include "output/encoder.h"

#include "output/avloader.h"
#include "output/gif/gifencoder.h"
#include "output/webp/webpencoder.h"

EncoderSetup encoderSetup(const Animation& animation, int quality, int loopCount)
{
    // The thread count, callbacks and everyFrame keep their defaults; a caller wanting others sets
    // them before begin().
    EncoderSetup setup;
    setup.frameSize = animation.frameSize;
    setup.frameCount = animation.frameCount;
    setup.fps = animation.fps;
    setup.timeline = animation.timeline;
    setup.quality = quality;
    setup.loopCount = loopCount;
    setup.background = animation.background;
    return setup;
}

std::unique_ptr<FrameEncoder> makeFrameEncoder(OutputFormat format)
{
    switch (format) {
    case OutputFormat::WebP:
        return makeWebpEncoder();
    case OutputFormat::Apng:
    case OutputFormat::Mp4:
    case OutputFormat::WebM:
        return makeAvModuleEncoder(format);
    // Leaves the switch, so the return below also catches a value outside the enum.
    case OutputFormat::Gif:
        break;
    }
    return makeGifEncoder();
}

// The loaded module calls this too, through the host table in avloader.cpp, so the signature must
// match there.
QList<int> frameDelays(const EncoderSetup& setup, int unitsPerSecond)
{
    return timelineDelays(setup.timeline, setup.fps, setup.frameCount, unitsPerSecond);
}
