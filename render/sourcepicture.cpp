#include "render/sourcepicture.h"

#include <QSize>

#include <algorithm>

QImage loadSourcePicture(const QString& path, int bound, PictureBudget* budget,
                         PictureRefusal* refusal, QString* reason)
{
    if (bound > 0) {
        const PictureInfo info = inspectPicture(path);
        if (info.refusal == PictureRefusal::None && info.size.isValid()
            && (info.size.width() > bound || info.size.height() > bound)) {
            const QImage reduced = loadPicturePreview(path, QSize(bound, bound), nullptr, reason);
            if (refusal)
                *refusal = reduced.isNull() ? PictureRefusal::Unreadable : PictureRefusal::None;
            if (!reduced.isNull() && budget)
                budget->take(reduced.sizeInBytes());
            return reduced;
        }
    }
    return loadPicture(path, budget, refusal, reason);
}

int sourceBoundForFrames(int frameEdge)
{
    return std::max(frameEdge, 64) * 4;
}
