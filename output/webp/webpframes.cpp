/*
 * Finds what changed between two frames and cuts the new one down to it. One pass over the rows
 * gives the rectangle around the differing pixels, a second marks the equal pixels inside it and
 * tells whether blending can show the others, and a third clears whole blocks of equal pixels. The
 * first two can end the work early, returning the patch as it stands.
 */
#include "output/webp/webpframes.h"

#include <algorithm>
#include <vector>

WebpFramePatch webpFramePatch(const QImage* before, const QImage& frame, int leaveBlock)
{
    WebpFramePatch patch;
    const int width = frame.width();
    const int height = frame.height();
    if (!before || before->size() != frame.size()) {
        patch.rect = QRect(0, 0, width, height);
        patch.picture = frame;
        return patch;
    }
    const auto row = [](const QImage& image, int y) {
        return reinterpret_cast<const QRgb*>(image.constScanLine(y));
    };

    // The rectangle of the pixels that changed.
    int left = width;
    int right = -1;
    int top = height;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        const QRgb* a = row(*before, y);
        const QRgb* b = row(frame, y);
        int first = 0;
        while (first < width && a[first] == b[first])
            ++first;
        if (first == width)
            continue;
        int last = width - 1;
        // Needs no bounds check: the pixel at first differs, so the scan stops there at the
        // latest.
        while (a[last] == b[last])
            --last;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (bottom < 0) {
        patch.rect = QRect(0, 0, 1, 1);
        patch.blend = true;
        patch.picture = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        patch.picture.fill(Qt::transparent);
        return patch;
    }
    // webpFrameChunk halves the corner, so an odd one would shift the frame. A change starting at
    // x = 5 gives left = 4, stored as 2; right and bottom stay, so the rectangle only grows.
    left &= ~1;
    top &= ~1;
    patch.rect = QRect(QPoint(left, top), QPoint(right, bottom));
    patch.picture = frame.copy(patch.rect);
    // encodeFrame reports a null picture as lack of memory.
    if (patch.picture.isNull())
        return patch;

    // Blending shows a changed pixel exactly only where it is opaque.
    const int w = patch.rect.width();
    const int h = patch.rect.height();
    // Complete only while blendable holds; otherwise the loop stops part way and the function
    // returns before reading it.
    std::vector<bool> same(size_t(w) * size_t(h));
    bool blendable = true;
    for (int y = 0; y < h && blendable; ++y) {
        const QRgb* a = row(*before, top + y) + left;
        const QRgb* b = row(frame, top + y) + left;
        for (int x = 0; x < w; ++x) {
            same[size_t(y) * size_t(w) + size_t(x)] = a[x] == b[x];
            if (a[x] != b[x] && qAlpha(b[x]) != 255) {
                blendable = false;
                break;
            }
        }
    }
    if (!blendable)
        return patch;

    const int block = std::max(leaveBlock, 1);
    bool anyLeft = false;
    for (int by = 0; by < h; by += block) {
        // Blocks at the far edges are cut short: with h = 10 and block = 8 the second is 2 rows
        // high.
        const int bh = std::min(block, h - by);
        for (int bx = 0; bx < w; bx += block) {
            const int bw = std::min(block, w - bx);
            bool still = true;
            for (int y = by; y < by + bh && still; ++y)
                for (int x = bx; x < bx + bw && still; ++x)
                    still = same[size_t(y) * size_t(w) + size_t(x)];
            if (!still)
                continue;
            anyLeft = true;
            // This clears the copy, so the caller's frame keeps its pixels for the next
            // comparison.
            for (int y = by; y < by + bh; ++y) {
                QRgb* out = reinterpret_cast<QRgb*>(patch.picture.scanLine(y));
                std::fill(out + bx, out + bx + bw, QRgb(0));
            }
        }
    }
    // Nothing left to the canvas: replacing the rectangle shows the same and asks less of a reader.
    patch.blend = anyLeft;
    return patch;
}
