#pragma once

#include <QImage>
#include <QString>

#include "render/picturereader.h"

// Reads a generator's source picture. With `bound` 0, or when the picture is no larger than
// bound x bound, it is read whole, as a run reads it (loadPicture, `budget` and `refusal` as
// there). Otherwise it is read reduced to fit bound x bound, scaled while decoding where the format
// allows it (loadPicturePreview), so a preview or an estimate of a huge picture never holds it
// whole; what the reduced copy takes is taken from `budget`. `refusal` is then Unreadable for a
// picture that cannot be read, with the reader's `reason`.
// `reduced`, when not null, tells whether the copy was reduced: a picture read whole is the same
// picture whatever the bound. A set `cancelled` flag stops the decoding (refusal Cancelled).
QImage loadSourcePicture(const QString& path, int bound, PictureBudget* budget = nullptr,
                         PictureRefusal* refusal = nullptr, QString* reason = nullptr,
                         bool* reduced = nullptr, const std::atomic<bool>* cancelled = nullptr);

// The bound a preview or an estimate reads its pictures at for frames of `frameEdge` pixels:
// four times the edge, which leaves a face fitted at that edge and a globe's texture sampled at it
// as fine as the whole picture would (the globe shows half its texture's width across the frame).
int sourceBoundForFrames(int frameEdge);
