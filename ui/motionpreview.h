#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include "render/animation.h"
#include "render/generaterequest.h"

#include <atomic>
#include <functional>
#include <memory>

class QImage;
class QLabel;

// Plays in the preview label the motion Generate would make from the form as it stands: the same
// request, the same generator and back face, frame for frame, shrunk to the label and timed like
// the GIF, looping. Preparing and drawing happen on a pool of its own, a few frames ahead of the
// one on show, so memory does not grow with the length of the loop; work for values that have
// changed since is dropped, and a preparation under way stops. Nothing is written and ImageMagick
// is never run.
class MotionPreview : public QObject
{
    Q_OBJECT

public:
    using RequestSource = std::function<GenerateRequest()>;
    using Action = std::function<void()>;
    using Condition = std::function<bool()>;

    // How long the form must stay unchanged before its new values are prepared: typing a number
    // digit by digit prepares only the last one.
    static constexpr int kSettleMs = 60;

    // `readRequest` reads the form as Generate does; `showStill` puts the still picture back
    // into the label when no motion can be shown; while `busy` holds (a GIF being made), nothing
    // new is prepared and the motion stands still.
    MotionPreview(QLabel* label, RequestSource readRequest, Action showStill, Condition busy,
                  QObject* parent);
    // Waits for the frames being drawn: nothing of them outlives the preview.
    ~MotionPreview() override;

    // A value of the form changed: its new motion shows once the form has settled.
    void formChanged();
    // The front picture changed and its still is in the label: the old motion stops at once, the
    // new one follows as for any change.
    void frontChanged();
    // A run has ended. With `written`, its GIF plays in the label until the next change of a
    // value; otherwise the live motion resumes (with any values changed during the run).
    void runEnded(bool written);

    bool isPlaying() const { return m_state == State::Playing; }
    // The animation on show (its frameSize is the edge drawn), and the frame in the label (-1
    // before the first).
    const Animation& animation() const { return m_animation; }
    int shownFrame() const { return m_shownIndex; }

signals:
    // A new motion is about to show its first frame.
    void motionStarted();
    // Frame `index` of the motion on show is now in the label.
    void frameShown(int index);
    // No motion shows any more: the values choose none or cannot be prepared (the still is back).
    void motionStopped();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class State {
        Idle,    // the label shows what the window put there: banner, still picture
        Playing, // the label shows this preview's frames
        Result,  // the label plays the finished GIF
    };

    void restart();
    void prepared(quint64 generation, bool ok, const Animation& animation);
    void drawAhead();
    void frameDrawn(quint64 generation, qint64 sequence, const QImage& frame);
    void tick();
    void showFrame(const QImage& frame);
    void dropWork();
    void stopMotion();
    int availableEdge() const;

    QLabel* m_label;
    RequestSource m_readRequest;
    Action m_showStill;
    Condition m_busy;

    QThreadPool m_pool;
    QTimer m_settle;
    QTimer m_frameTimer;
    State m_state = State::Idle;
    bool m_preparing = false;
    int m_edge = 0; // the label edge the motion on show was prepared for

    // Every piece of work carries the generation it was started in; anything that comes back
    // from an older one is dropped.
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel; // of the preparation under way
    Animation m_animation;
    QList<int> m_delays; // hundredths of a second per frame, as in the GIF

    // Frames are numbered by their place in the endless playback (sequence), so a short loop
    // can have the same frame in flight twice; frame index = sequence % frameCount.
    qint64 m_nextShown = 0; // sequence of the next frame to show
    qint64 m_nextDrawn = 0; // sequence of the next frame to start drawing
    QSet<qint64> m_inFlight;
    QHash<qint64, QImage> m_ready;
    bool m_due = false; // the next frame's time has come and it is not drawn yet
    int m_shownIndex = -1;
};
