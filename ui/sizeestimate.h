#pragma once

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include "render/generaterequest.h"

#include <atomic>
#include <functional>
#include <memory>

class QLabel;

// Shows in a label what Generate would make from the form as it stands: "54 frames · 256 × 256 ·
// about 1.4 MB". The pictures are prepared and a spread of sample frames is encoded with the
// output's own encoder on a thread of its own, once the form has settled, so typing is never held
// up; work for values that have changed since is stopped and its result dropped. With a size
// limit it shows the file at the quality the run will choose: "about 241 kB at quality 62".
class SizeEstimate : public QObject
{
    Q_OBJECT

public:
    using RequestSource = std::function<GenerateRequest()>;
    using Condition = std::function<bool()>;

    // How long the form must stay unchanged before an estimate starts. Longer than the preview's
    // wait: an estimate encodes frames at the output's full size.
    static constexpr int kSettleMs = 250;

    // `readRequest` reads the form as Generate does; while `busy` holds (a run going), nothing
    // is estimated, and the values are read again when the run ends (runEnded).
    SizeEstimate(QLabel* label, RequestSource readRequest, Condition busy, QObject* parent);
    // Stops and waits for the estimate under way: nothing of it outlives the object.
    ~SizeEstimate() override;

    void formChanged();
    // A run has started: an estimate under way stops (the run needs the cores) and is made
    // again when the run ends.
    void runStarted();
    void runEnded();

    // "54 frames · 256 × 256" and, with a size, " · about 1.4 MB".
    static QString describe(int frames, int frameSize, qint64 bytes = -1);

signals:
    // An estimate for the values as they stand has been shown (`bytes` -1 when none could be
    // made: the label then names frames and size only, or nothing).
    void estimated(qint64 bytes);

private:
    void restart();
    void framesKnown(quint64 generation, int frames, int frameSize);
    // `note` follows the size: the quality a size limit chooses, or that the file is over it.
    void finished(quint64 generation, int frames, int frameSize, qint64 bytes, const QString& note);
    void stopWork();

    QLabel* m_label;
    RequestSource m_readRequest;
    Condition m_busy;
    QThreadPool m_pool;
    QTimer m_settle;
    quint64 m_generation = 0;
    bool m_stale = false; // values changed while a run kept the estimate from starting
    std::shared_ptr<std::atomic<bool>> m_cancel;
};
