#include "output/framesequence.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include "output/runcontrol.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace {

// What the pipeline says about a frame that comes back null. The generators draw their frames, so
// a null one is a drawing failure; a list handed to saveFrameSequence is written as it is, and a
// null entry there is simply a file that cannot be saved.
enum class NullFrame { DrawFailure, SaveFailure };

// The state the workers share. Indices are handed out in increasing order from `next`, so when
// frame f fails every index below f has already been taken by some worker and will be finished;
// only indices above the lowest failure are skipped, and their files are removed afterwards.
class Pipeline
{
public:
    Pipeline(int frameCount, const FrameFunction& frame, const QString& framesDir, NullFrame nullFrame,
             RunControl* control)
        : m_frameCount(frameCount), m_frame(frame), m_framesDir(framesDir), m_nullFrame(nullFrame),
          m_control(control), m_written(size_t(frameCount), 0)
    {
    }

    // One worker: take the next index, draw it, write it, drop it, until the frames run out or a
    // lower frame has failed. At most one frame per worker is alive at any time.
    void work()
    {
        for (;;) {
            const int index = m_next.fetch_add(1);
            if (index >= m_frameCount || index > m_failedIndex.load())
                return;
            if (m_control && m_control->isCancelled()) {
                fail(index, QString::fromLatin1(cancelledRunText()));
                return;
            }
            const QString path = m_framesDir + QLatin1Char('/') + frameFileName(index);
            const std::int64_t drawStart = m_control ? RunControl::now() : 0;
            QImage image = m_frame(index);
            if (m_control)
                m_control->addDrawingTime(RunControl::now() - drawStart);
            if (image.isNull() && m_nullFrame == NullFrame::DrawFailure) {
                fail(index, QStringLiteral("Could not draw frame %1 (%2): not enough memory?")
                                .arg(index)
                                .arg(frameFileName(index)));
                return;
            }
            if (index > m_failedIndex.load())
                return;
            const std::int64_t writeStart = m_control ? RunControl::now() : 0;
            const bool saved = image.save(path, "PNG", -1);
            if (m_control)
                m_control->addWritingTime(RunControl::now() - writeStart);
            if (!saved) {
                fail(index, QStringLiteral("Failed saving %1").arg(path));
                return;
            }
            // Each index belongs to one worker, so the flags need no lock; they are read only
            // after every worker has been joined.
            m_written[size_t(index)] = 1;
            if (m_control)
                m_control->frameDone();
        }
    }

    // After all workers are joined: undo the files a faster worker wrote past the first failure,
    // so the folder holds exactly what the sequential loop leaves.
    bool finish(QString* error)
    {
        const int failed = m_failedIndex.load();
        if (failed == INT_MAX)
            return true;
        for (int index = failed + 1; index < m_frameCount; ++index)
            if (m_written[size_t(index)])
                QFile::remove(m_framesDir + QLatin1Char('/') + frameFileName(index));
        if (error)
            *error = m_failedMessage;
        return false;
    }

private:
    void fail(int index, const QString& message)
    {
        QMutexLocker lock(&m_failMutex);
        if (index < m_failedIndex.load()) {
            m_failedIndex.store(index);
            m_failedMessage = message;
        }
    }

    const int m_frameCount;
    const FrameFunction& m_frame;
    const QString m_framesDir;
    const NullFrame m_nullFrame;
    RunControl* const m_control;
    std::atomic<int> m_next{0};
    std::atomic<int> m_failedIndex{INT_MAX};
    QMutex m_failMutex;
    QString m_failedMessage;
    std::vector<char> m_written;
};

bool runPipeline(int frameCount, const FrameFunction& frame, const QString& framesDir, QString* error,
                 const FramePipelineOptions& options, NullFrame nullFrame)
{
    // A folder that could not be made shows up as a failure to write frame 0.
    QDir().mkpath(framesDir);
    if (frameCount <= 0)
        return true;

    Pipeline pipeline(frameCount, frame, framesDir, nullFrame, options.control);
    const int threads = options.threads > 0 ? options.threads : std::max(1, QThread::idealThreadCount());
    const int workers = std::min(threads, frameCount);
    if (workers == 1) {
        pipeline.work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(size_t(workers));
        for (int i = 0; i < workers; ++i)
            pool.emplace_back([&pipeline] { pipeline.work(); });
        for (std::thread& worker : pool)
            worker.join();
    }
    return pipeline.finish(error);
}

} // namespace

QString frameFileName(int index)
{
    return QStringLiteral("frame_%1.png").arg(index, 4, 10, QLatin1Char('0'));
}

bool saveFrameSequence(const FrameList& frames, const QString& framesDir, QString* error)
{
    const FrameFunction frame = [&frames](int index) { return frames.at(index); };
    return runPipeline(int(frames.size()), frame, framesDir, error, FramePipelineOptions(),
                       NullFrame::SaveFailure);
}

bool renderFrameSequence(int frameCount, const FrameFunction& frame, const QString& framesDir,
                         QString* error, const FramePipelineOptions& options)
{
    return runPipeline(frameCount, frame, framesDir, error, options, NullFrame::DrawFailure);
}
