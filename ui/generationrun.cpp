#include "ui/generationrun.h"

#include <QThread>

#include "base/imagethreads.h"

#include <cerrno>

GenerationRun::GenerationRun(Job job, QObject* parent) : QObject(parent), m_job(std::move(job))
{
}

GenerationRun::~GenerationRun()
{
    if (m_thread) {
        m_control.cancel();
        m_thread->wait();
        delete m_thread;
    }
}

void GenerationRun::start()
{
    if (m_thread)
        return;
    // The job's results are written on the run's thread and read here only after it finished.
    m_thread = QThread::create([this] { m_written = m_job(&m_error, &m_control); });
    connect(m_thread, &QThread::finished, this, [this] {
        emit finished(m_written, m_error, !m_written && m_control.isCancelled());
    });
    m_thread->start();
    // A thread the system refuses never runs, so it would never report; the run ends at once.
    if (!m_thread->isRunning() && !m_thread->isFinished()) {
        delete m_thread;
        m_thread = nullptr;
        m_error = threadStartFailure(EAGAIN);
        QMetaObject::invokeMethod(this, [this] { emit finished(false, m_error, false); },
                                  Qt::QueuedConnection);
    }
}

void GenerationRun::cancel()
{
    m_control.cancel();
}

void GenerationRun::wait()
{
    if (m_thread)
        m_thread->wait();
}
