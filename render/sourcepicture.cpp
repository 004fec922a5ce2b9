/*
 * Chooses between a reduced and a whole read of a picture from its inspected size, so the bound is
 * tested before any full decode.
 */
#include "render/sourcepicture.h"

#include <QSize>

#include "base/runcontrol.h"

#include <algorithm>

QImage loadSourcePicture(const QString& path, int bound, PictureBudget* budget,
                         PictureRefusal* refusal, QString* reason, bool* reduced,
                         const std::atomic<bool>* cancelled)
{
    if (reduced)
        *reduced = false;
    if (bound > 0) {
        const PictureInfo info = inspectPicture(path);
        // One side over the bound is enough: with bound 1024, 3000 x 500 is reduced. A refused or
        // unsized picture goes on to loadPicture, which sets the refusal and reason.
        if (info.refusal == PictureRefusal::None && info.size.isValid()
            && (info.size.width() > bound || info.size.height() > bound)) {
            const QImage copy =
                loadPicturePreview(path, QSize(bound, bound), nullptr, reason, cancelled);
            if (refusal)
                *refusal = !copy.isNull()           ? PictureRefusal::None
                           : isCancelled(cancelled) ? PictureRefusal::Cancelled
                                                    : PictureRefusal::Unreadable;
            if (!copy.isNull() && budget)
                budget->take(copy.sizeInBytes());
            if (reduced)
                *reduced = !copy.isNull();
            return copy;
        }
    }
    return loadPicture(path, budget, refusal, reason, cancelled);
}

int sourceBoundForFrames(int frameEdge)
{
    // The floor of 64 keeps the result at 256 or more, even for edge 0, so it never becomes the 0
    // that means unbounded; edge 300 gives 1200.
    return std::max(frameEdge, 64) * 4;
}
