#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "output/encoder.h"

// How each frame of a GIF is laid over the one before, so that what does not change is not
// written again. Frames here are "cut" frames: RGBA bytes, each pixel either 0,0,0,0
// (transparent) or opaque, as the encoder's palette sees them.
//
// Frame k is drawn inside its rectangle R(k); a pixel of R(k) written with the transparent index
// leaves the canvas as it was. After it is shown, frame k is either left in place or, when some
// pixel it shows opaque turns transparent in frame k+1, its rectangle is cleared to the (fully
// transparent) background; the GIF has no other way to make a shown pixel transparent again.
// A pixel frame k+1 leaves alone therefore shows the same colour it had in frame k, exactly; one
// that stays the same where the canvas was cleared is marked `unchanged`, for the encoder to write
// it with the index it showed before: still areas never flicker. The first frame is whole: it is right on an empty canvas and, when
// the loop comes round, on what the last frame leaves, which is laid out as if the first came
// after it (a decoder that clears the canvas at the loop's end shows the same).
//
// The layout of frame k depends on frames k-2 .. k+1 only (the last frame's next is the first),
// so frames can be laid out on any
// worker in any order, and the file is the same whatever the thread count.
struct GifFrameLayout
{
    QRect rect;                      // the frame's image rectangle on the screen
    bool clearAfter = false;         // "restore to background" after it is shown
    std::vector<bool> leaveToCanvas; // per pixel of rect, row by row: written as transparent
    // Per pixel of rect: opaque and the same colour as in the frame before. Left to the canvas,
    // it may as well be written with the index the canvas shows; where the canvas was cleared
    // under it, it must be written with the index it showed before, or it would flicker.
    std::vector<bool> unchanged;
    // Per pixel of rect: opaque and the same colour in the frame after, so what it is written
    // with now is shown on (a colour moved to code shorter would stay moved).
    std::vector<bool> lasting;
};

// The layout of frame `index`; `twoBefore` and `before` are null where the loop
// has no such frame (before frame 0), `after` is frame 0 for the last frame.
GifFrameLayout layOutGifFrame(int index, const QImage* twoBefore, const QImage* before,
                              const QImage& frame, const QImage* after);

// The cut frames the workers share while they lay out their neighbours. A frame is put in by
// the worker that encodes it and taken by those laying out frames next to it; one not there is
// waited for a while (when every frame comes by, in increasing order) and then drawn again
// through the encoder's sampler, which gives the same frame, so the file never depends on
// which worker came first. Frames no worker can need any more are let go.
class GifFrameStore
{
public:
    // `cut` turns a drawn frame into a cut frame (false when out of memory). `everyFrame`: every
    // frame is encoded, in increasing order of first call, so a missing neighbour is on its way.
    // `lookBack`: how many frames before it laying out a frame takes; `keepFirst`: the first frame
    // is taken again at the end (the GIF lays its last frame out before it).
    GifFrameStore(int frameCount, FrameSampler sample, std::function<bool(QImage*)> cut,
                  bool everyFrame, std::function<bool()> cancelled, int lookBack = 3,
                  bool keepFirst = true);

    void put(int index, const QImage& frame);
    // Frame `index`, cut; false with the reason when it could not be drawn.
    bool take(int index, QImage* frame, QString* error);

    // Frames being laid out keep their neighbours alive.
    void started(int index);
    void finished(int index);

private:
    void dropUnneededLocked();

    const int m_frameCount;
    FrameSampler m_sample;
    std::function<bool(QImage*)> m_cut;
    const bool m_everyFrame;
    std::function<bool()> m_cancelled;
    const int m_lookBack;
    const bool m_keepFirst;

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::map<int, QImage> m_frames;
    std::multiset<int> m_working;
    int m_highestStarted = -1;
    int m_allDoneBelow = 0; // every frame below it is laid out
    std::set<int> m_done;   // and these above it
};
