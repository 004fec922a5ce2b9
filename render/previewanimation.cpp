#include "render/previewanimation.h"

#include "render/sourcepicture.h"

#include <QImage>
#include <QString>

#include <algorithm>

int previewFrameEdge(const GenerateRequest& request, int available)
{
    const int full = request.frameSize();
    if (full <= 0)
        return 0;
    return std::clamp(available, 1, full);
}

QImage scaledPreviewFrame(const QImage& frame, int edge)
{
    if (frame.isNull() || (frame.width() <= edge && frame.height() <= edge))
        return frame;
    return frame.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool preparePreviewAnimation(const GenerateRequest& request, int maxEdge, PreviewScaling scaling,
                             const BacksideFailureHandler& onBacksideFailed, Animation* animation,
                             QString* error, const std::atomic<bool>* cancelled)
{
    const int edge = previewFrameEdge(request, maxEdge);
    GenerateRequest prepared = request;
    // Each generator has a smallest size below which it falls back to a default one, so an edge
    // under that is drawn at the smallest size it takes and scaled from there.
    const int drawn = scaling == PreviewScaling::Direct         ? edge
                      : scaling == PreviewScaling::Supersampled ? std::min(2 * edge, request.frameSize())
                                                                : request.frameSize();
    if (drawn > 0) {
        prepared.size = drawn;
        if (prepared.frameSize() != drawn)
            prepared.size = request.size;
    }
    // A preview never holds a picture bigger than its frames need.
    prepared.pictureBound = sourceBoundForFrames(prepared.frameSize());
    Animation full;
    if (!prepareRequestedAnimation(prepared, onBacksideFailed, &full, error, cancelled))
        return false;
    *animation = full;
    if (full.frameSize <= edge)
        return true;
    const FrameFunction frame = full.frame;
    animation->frameSize = edge;
    animation->frame = [frame, edge](int index) { return scaledPreviewFrame(frame(index), edge); };
    return true;
}
