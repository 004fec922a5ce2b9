#pragma once

#include <QObject>
#include <QString>

#include "base/runcontrol.h"

#include <functional>

class QThread;

// One GIF being made on a thread of its own, so the window keeps painting and can cancel it.
// The job is a generator call; it reports its stage and frames through the run's control, which
// the window reads on a timer. finished() arrives on the thread that owns this object.
class GenerationRun : public QObject
{
    Q_OBJECT

public:
    using Job = std::function<bool(QString* error, RunControl* control)>;

    GenerationRun(Job job, QObject* parent);
    // Cancels a run still going and waits for it to end: nothing of it outlives the object.
    ~GenerationRun() override;

    void start();
    void cancel();
    // Blocks until the job has returned.
    void wait();
    const RunControl& control() const { return m_control; }

signals:
    // `written`: the GIF is there. `cancelled`: the user stopped the run before that.
    void finished(bool written, const QString& error, bool cancelled);

private:
    Job m_job;
    RunControl m_control;
    QThread* m_thread = nullptr;
    bool m_written = false;
    QString m_error;
};
