#pragma once

#include <QImage>
#include <QRect>

// How one frame of an animated WebP is laid over what the frame before it left on the canvas,
// so that what does not change is not coded again.
//
// Frame k is coded inside the rectangle where it differs from frame k-1 (its corner on even
// pixels, as the container stores them halved). Every frame leaves the canvas as it is after it
// is shown (no disposal), so outside the rectangle the canvas already shows frame k. Inside it
// the frame is either
// - blended: every pixel that changed is opaque in frame k, so alpha-blending it replaces the
//   canvas exactly in every reader, and the pixels that did not change are written fully
//   transparent, which leaves the canvas as it was; or
// - not blended: some pixel that changed is translucent or turns transparent, which only
//   replacing the rectangle can show, so every pixel of it is written as frame k has it.
// The first frame is whole and not blended: right on an empty canvas and when the loop comes
// round. A frame equal to the one before is a single transparent pixel blended over the canvas.
struct WebpFramePatch
{
    QRect rect;         // on the canvas
    bool blend = false; // alpha-blended over the canvas rather than replacing the rectangle
    QImage picture;     // rect's size, Format_ARGB32_Premultiplied; left pixels 0
};

// The patch frame `frame` makes over `before` (null for the first frame; both
// Format_ARGB32_Premultiplied and of one size). Pixels are the same when their premultiplied
// values are. In a blended patch an unchanged pixel is left to the canvas where the whole
// `leaveBlock` x `leaveBlock` block it lies in (counted from the rectangle's corner) is unchanged:
// 1 for the lossless codings, where a run of transparent pixels codes shorter than the colours
// again; larger for lossy VP8, whose macroblocks code a flat transparent block for almost
// nothing but a lone transparent pixel only at the alpha plane's cost.
WebpFramePatch webpFramePatch(const QImage* before, const QImage& frame, int leaveBlock);
