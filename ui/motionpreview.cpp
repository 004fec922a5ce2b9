#include "ui/motionpreview.h"

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QMovie>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QThread>

#include "output/imagemagick/imagemagick.h"
#include "render/previewanimation.h"

#include <algorithm>

namespace {

// Frames drawn ahead of the one on show: enough to keep every core of a small machine busy,
// few enough that a 1250-frame loop holds no more than a handful.
int framesAhead()
{
    return std::clamp(QThread::idealThreadCount(), 2, 4);
}

} // namespace

MotionPreview::MotionPreview(QLabel* label, RequestSource readRequest, Action showStill,
                             Condition busy, QObject* parent)
    : QObject(parent),
      m_label(label),
      m_readRequest(std::move(readRequest)),
      m_showStill(std::move(showStill)),
      m_busy(std::move(busy))
{
    m_pool.setMaxThreadCount(std::max(QThread::idealThreadCount(), 1));
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &MotionPreview::restart);
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, &MotionPreview::tick);
    if (m_label)
        m_label->installEventFilter(this);
}

MotionPreview::~MotionPreview()
{
    dropWork();
    m_pool.waitForDone();
}

void MotionPreview::formChanged()
{
    m_settle.start();
}

void MotionPreview::frontChanged()
{
    // The window has just shown the new picture's still; the old picture must not move over it.
    if (m_state == State::Playing)
        dropWork();
    m_state = State::Idle;
    formChanged();
}

void MotionPreview::runEnded(bool written)
{
    if (written) {
        // The finished GIF is in the label now and stays until a value changes.
        dropWork();
        m_settle.stop();
        m_state = State::Result;
        return;
    }
    restart();
}

bool MotionPreview::eventFilter(QObject* watched, QEvent* event)
{
    // A bigger or smaller label gets frames of its new size; the GIF of a run is left alone.
    if (watched == m_label && event->type() == QEvent::Resize
        && (m_state == State::Playing || m_preparing) && availableEdge() != m_edge)
        formChanged();
    return QObject::eventFilter(watched, event);
}

int MotionPreview::availableEdge() const
{
    if (!m_label)
        return 0;
    const QSize inside = m_label->contentsRect().size();
    return std::max(std::min(inside.width(), inside.height()), 1);
}

void MotionPreview::restart()
{
    if (!m_label)
        return;
    if (m_busy && m_busy()) {
        // The values are read again when the run ends (runEnded).
        m_frameTimer.stop();
        return;
    }
    const GenerateRequest request = m_readRequest();
    dropWork();
    if (request.branch() == GenerateRequest::Branch::None) {
        stopMotion();
        return;
    }

    m_edge = availableEdge();
    m_preparing = true;
    const quint64 generation = m_generation;
    const int edge = m_edge;
    // Set when this preparation is dropped, so a large picture stops being prepared at once.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    m_pool.start([this, request, edge, generation, cancel] {
        Animation animation;
        // A failed back-face simulation is the generator's to report when a GIF is made; the
        // preview shows the motion as the run would make it, without that back face.
        const bool ok = preparePreviewAnimation(request, edge, PreviewScaling::Supersampled, {},
                                                &animation, nullptr, cancel.get());
        if (cancel->load())
            return;
        QMetaObject::invokeMethod(
            this, [this, generation, ok, animation] { prepared(generation, ok, animation); },
            Qt::QueuedConnection);
    });
}

void MotionPreview::prepared(quint64 generation, bool ok, const Animation& animation)
{
    if (generation != m_generation)
        return;
    m_preparing = false;
    if (!ok || animation.frameCount < 1) {
        stopMotion();
        return;
    }
    m_animation = animation;
    // Milliseconds, as a WebP keeps them (a GIF's rate is at most 50 fps, whose hundredths
    // these match to the millisecond).
    m_delays = animationDelays(animation, 1000);
    m_state = State::Playing;
    m_due = true; // the first frame shows as soon as it is drawn
    emit motionStarted();
    drawAhead();
}

void MotionPreview::drawAhead()
{
    const int ahead = framesAhead();
    const int frameCount = m_animation.frameCount;
    while (m_nextDrawn < m_nextShown + ahead) {
        const qint64 sequence = m_nextDrawn++;
        const int index = int(sequence % frameCount);
        const quint64 generation = m_generation;
        const FrameFunction frame = m_animation.frame;
        m_inFlight.insert(sequence);
        m_pool.start([this, frame, index, sequence, generation] {
            const QImage image = frame(index);
            QMetaObject::invokeMethod(
                this, [this, generation, sequence, image] { frameDrawn(generation, sequence, image); },
                Qt::QueuedConnection);
        });
    }
}

void MotionPreview::frameDrawn(quint64 generation, qint64 sequence, const QImage& frame)
{
    if (generation != m_generation)
        return;
    m_inFlight.remove(sequence);
    if (frame.isNull()) {
        // Out of memory for a frame: the still is better than a motion with holes.
        stopMotion();
        return;
    }
    m_ready.insert(sequence, frame);
    if (m_due && sequence == m_nextShown)
        tick();
}

void MotionPreview::tick()
{
    if (m_state != State::Playing)
        return;
    if (m_busy && m_busy()) {
        // Stands still while a GIF is made; runEnded picks it up again.
        m_due = false;
        return;
    }
    const auto found = m_ready.find(m_nextShown);
    if (found == m_ready.end()) {
        // Late: the frame shows the moment it is drawn, and the loop goes on from there.
        m_due = true;
        return;
    }
    const QImage frame = found.value();
    m_ready.erase(found);
    m_due = false;
    m_shownIndex = int(m_nextShown % m_animation.frameCount);
    ++m_nextShown;
    showFrame(frame);
    m_frameTimer.start(m_delays.value(m_shownIndex, 100));
    drawAhead();
    emit frameShown(m_shownIndex);
}

void MotionPreview::showFrame(const QImage& frame)
{
    // A finished GIF would keep running behind the frames and resize the label on each of its own.
    if (QMovie* movie = m_label->movie()) {
        movie->stop();
        movie->deleteLater();
    }
    m_label->setPixmap(QPixmap::fromImage(frame));
}

void MotionPreview::dropWork()
{
    ++m_generation;
    if (m_cancel)
        m_cancel->store(true);
    m_cancel.reset();
    m_pool.clear();
    m_frameTimer.stop();
    m_preparing = false;
    m_inFlight.clear();
    m_ready.clear();
    m_nextShown = 0;
    m_nextDrawn = 0;
    m_due = false;
    m_shownIndex = -1;
    m_animation = Animation();
}

void MotionPreview::stopMotion()
{
    const bool wasShowing = m_state != State::Idle;
    dropWork();
    m_state = State::Idle;
    // Only a label this preview (or a run) took over gets the still back; the start-up banner
    // stays until a picture is chosen.
    if (wasShowing && m_showStill)
        m_showStill();
    emit motionStopped();
}
