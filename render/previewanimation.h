#pragma once

#include "render/animation.h"
#include "render/generaterequest.h"

class QString;

// How a preview of at most a given edge is made from the animation a GIF would hold.
enum class PreviewScaling {
    // The generator prepared at the preview edge: its own drawing at that size. Cheap, and close
    // to the big frames scaled down wherever the picture has no detail finer than a preview pixel.
    Direct,
    // The generator prepared at twice the preview edge (or the GIF's own size when that is
    // smaller), each frame scaled down smoothly: where the GIF is at most twice the preview edge
    // these are exactly its frames scaled; beyond that the same filter over twice the detail.
    Supersampled,
    // The generator at the GIF's own size, each frame scaled down smoothly: the GIF's frames
    // exactly as a viewer shrinking it would show them, at the cost of drawing them full size.
    ScaledFrames,
};

// The edge a preview of `request` shows in a square of `available` pixels: the GIF's frame edge,
// never more, and never less than 1; 0 when the request chooses no motion.
int previewFrameEdge(const GenerateRequest& request, int available);

// The animation a GIF made from `request` would hold (prepareRequestedAnimation: same checks,
// messages, frame count, rate and back face), with every frame at previewFrameEdge(request,
// maxEdge). Writes nothing and never runs ImageMagick; stops as prepareRequestedAnimation does
// once `cancelled` is set. frame(i) is pure and thread-safe like the generator's.
bool preparePreviewAnimation(const GenerateRequest& request, int maxEdge, PreviewScaling scaling,
                             const BacksideFailureHandler& onBacksideFailed, Animation* animation,
                             QString* error, const std::atomic<bool>* cancelled = nullptr);

// `frame` shrunk to `edge` x `edge` the way the preview shrinks a full-size frame (smoothly, aspect
// kept); a frame no bigger than that comes back as it is.
QImage scaledPreviewFrame(const QImage& frame, int edge);
