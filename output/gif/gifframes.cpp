#include "output/gif/gifframes.h"

#include "base/errortext.h"

#include <algorithm>
#include <chrono>

namespace {

// How long a worker waits for a neighbour another worker is drawing before drawing it itself.
constexpr auto kNeighbourWait = std::chrono::seconds(2);

// A cut pixel as one word: 0 is transparent, anything else opaque (its alpha byte is 255).
inline const quint32* row(const QImage& frame, int y)
{
    return reinterpret_cast<const quint32*>(frame.constScanLine(y));
}

// A bounding box grown pixel by pixel (QRect's united() per pixel would be slow).
struct Box
{
    int left = 0, top = 0, right = -1, bottom = -1;
    bool empty() const { return right < left; }
    void add(int x, int y)
    {
        if (empty()) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    void add(const Box& other)
    {
        if (other.empty())
            return;
        add(other.left, other.top);
        add(other.right, other.bottom);
    }
    QRect rect() const { return empty() ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom)); }
};

// Pixels shown opaque in `from` that are transparent in `to`: only clearing makes them so.
bool anyVanishing(const QImage& from, const QImage& to)
{
    const int width = from.width();
    for (int y = 0; y < from.height(); ++y) {
        const quint32* a = row(from, y);
        const quint32* b = row(to, y);
        for (int x = 0; x < width; ++x)
            if (a[x] != 0 && b[x] == 0)
                return true;
    }
    return false;
}

// Where `frame` differs from `before`, where pixels vanish on the way to `after`, and (when the
// canvas under the frame was cleared) where it is opaque.
Box changedBox(const QImage* before, const QImage& frame, const QImage* after, bool withOpaque)
{
    Box box;
    const int width = frame.width();
    for (int y = 0; y < frame.height(); ++y) {
        const quint32* f = row(frame, y);
        const quint32* b = before ? row(*before, y) : nullptr;
        const quint32* a = after ? row(*after, y) : nullptr;
        for (int x = 0; x < width; ++x) {
            const bool changed = b && b[x] != f[x];
            const bool vanishing = a && f[x] != 0 && a[x] == 0;
            const bool opaque = withOpaque && f[x] != 0;
            if (changed || vanishing || opaque)
                box.add(x, y);
        }
    }
    return box;
}

// The rectangle of frame `index`: the first frame draws all it shows (on an empty canvas).
QRect frameRect(int index, const QImage* before, const QImage& frame, const QImage* after)
{
    const bool first = index == 0 || !before;
    const bool clearedBefore = first || anyVanishing(*before, frame);
    const QRect rect = changedBox(first ? nullptr : before, frame, after, clearedBefore).rect();
    // A GIF frame holds at least one pixel; one left to the canvas changes nothing.
    return rect.isEmpty() ? QRect(0, 0, 1, 1) : rect;
}

bool clearsAfter(const QImage& frame, const QImage* after)
{
    return !after || anyVanishing(frame, *after);
}

} // namespace

GifFrameLayout layOutGifFrame(int index, const QImage* twoBefore, const QImage* before,
                              const QImage& frame, const QImage* after)
{
    GifFrameLayout layout;
    // The last frame is followed by the first again, which is whole: it draws every pixel it shows
    // opaque, and needs the canvas cleared only where the last frame shows a pixel it does not.
    layout.rect = frameRect(index, before, frame, after);
    layout.clearAfter = clearsAfter(frame, after);

    // What the canvas shows under this frame: the frame before it, except inside the frame
    // before's rectangle when that was cleared (and everywhere before the first frame).
    const bool previousCleared = !before || clearsAfter(*before, &frame);
    const QRect cleared = !before            ? QRect(0, 0, frame.width(), frame.height())
                          : previousCleared ? frameRect(index - 1, twoBefore, *before, &frame)
                                            : QRect();
    const QRect& r = layout.rect;
    layout.leaveToCanvas.assign(size_t(r.width()) * size_t(r.height()), false);
    layout.unchanged.assign(layout.leaveToCanvas.size(), false);
    layout.lasting.assign(layout.leaveToCanvas.size(), false);
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const quint32* f = row(frame, y);
        const quint32* b = before ? row(*before, y) : nullptr;
        const quint32* a = after ? row(*after, y) : nullptr;
        const bool rowCleared = y >= cleared.top() && y <= cleared.bottom();
        size_t out = size_t(y - r.top()) * size_t(r.width());
        for (int x = r.left(); x <= r.right(); ++x, ++out) {
            const bool onCleared = rowCleared && x >= cleared.left() && x <= cleared.right();
            layout.leaveToCanvas[out] = onCleared ? f[x] == 0 : b[x] == f[x];
            layout.unchanged[out] = b && f[x] != 0 && b[x] == f[x];
            layout.lasting[out] = a && f[x] != 0 && a[x] == f[x];
        }
    }
    return layout;
}

GifFrameStore::GifFrameStore(int frameCount, FrameSampler sample, std::function<bool(QImage*)> cut,
                             bool everyFrame, std::function<bool()> cancelled, int lookBack,
                             bool keepFirst)
    : m_frameCount(frameCount), m_sample(std::move(sample)), m_cut(std::move(cut)),
      m_everyFrame(everyFrame), m_cancelled(std::move(cancelled)), m_lookBack(lookBack),
      m_keepFirst(keepFirst)
{
}

void GifFrameStore::put(int index, const QImage& frame)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.emplace(index, frame);
        dropUnneededLocked();
    }
    m_arrived.notify_all();
}

bool GifFrameStore::take(int index, QImage* frame, QString* error)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + kNeighbourWait;
        for (;;) {
            const auto found = m_frames.find(index);
            if (found != m_frames.end()) {
                *frame = found->second;
                return true;
            }
            if (!m_everyFrame || std::chrono::steady_clock::now() >= deadline)
                break;
            if (m_cancelled && m_cancelled())
                return failWith(error, QStringLiteral("Cancelled."));
            m_arrived.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    QList<QImage> drawn;
    if (!m_sample || !m_sample({index}, &drawn, error))
        return false;
    if (drawn.size() != 1 || !m_cut(&drawn[0]))
        return failWith(error, QStringLiteral("Not enough memory to write frame %1.").arg(index));
    *frame = drawn.at(0);
    put(index, *frame);
    return true;
}

void GifFrameStore::started(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_working.insert(index);
    m_highestStarted = std::max(m_highestStarted, index);
}

void GifFrameStore::finished(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_working.find(index);
    if (found != m_working.end())
        m_working.erase(found);
    m_done.insert(index);
    while (!m_done.empty() && *m_done.begin() == m_allDoneBelow) {
        m_done.erase(m_done.begin());
        ++m_allDoneBelow;
    }
    dropUnneededLocked();
}

void GifFrameStore::dropUnneededLocked()
{
    // Laying out frame k takes frames k-3 .. k (see the GIF encoder; m_lookBack of them), the
    // closing frame the last three.
    // When every frame comes by, any not yet done may still need its three before it (a frame
    // drawn slowly is laid out after later ones); otherwise only those being laid out count.
    int lowest = m_allDoneBelow;
    if (!m_everyFrame) {
        lowest = m_highestStarted + 1;
        if (!m_working.empty())
            lowest = std::min(lowest, *m_working.begin());
    }
    // The first frame stays to the end: the last is laid out before it again.
    const int keepFrom = m_keepFirst ? std::min(lowest - m_lookBack, m_frameCount - m_lookBack)
                                     : lowest - m_lookBack;
    m_frames.erase(m_keepFirst ? m_frames.upper_bound(0) : m_frames.begin(),
                   m_frames.lower_bound(std::max(keepFrom, m_keepFirst ? 1 : 0)));
}
