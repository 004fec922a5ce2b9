#include "output/imagemagick/framesequence.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include "base/errortext.h"
#include "base/runcontrol.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes a frame's PNG bytes to `path` (a new file, or one of an earlier attempt replaced); 0 or
// the system's reason. The PNG is made in memory first: encoding straight into the file would
// leave the reason of a failed write (a full disk) to libpng, which prints its own lines and
// hands back only "failed".
int writeFrameFile(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    int code = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            code = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= n;
    }
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0)
        ::unlink(QFile::encodeName(path).constData());
    return code;
}

// What the pipeline says about a frame that comes back null. The generators draw their frames, so
// a null one is a drawing failure; a list handed to saveFrameSequence is written as it is, and a
// null entry there is simply a file that cannot be saved.
enum class NullFrame { DrawFailure, SaveFailure };

// One bit per frame: whether this run wrote that frame's file. Each index belongs to one worker,
// but neighbouring indices share a word, so the bits are set atomically. One bit a frame keeps
// the record small even for a frame count near the int range; it is allocated without throwing.
class WrittenFrames
{
public:
    explicit WrittenFrames(int frameCount)
        : m_words(new (std::nothrow) std::atomic<quint32>[size_t(frameCount) / 32 + 1]())
    {
    }
    bool isValid() const { return m_words != nullptr; }
    void set(int index) { m_words[size_t(index) / 32].fetch_or(1u << (index % 32)); }
    bool test(int index) const { return m_words[size_t(index) / 32].load() & (1u << (index % 32)); }

private:
    std::unique_ptr<std::atomic<quint32>[]> m_words;
};

// The state the workers share. Indices are handed out in increasing order from `next`, so when
// frame f fails every index below f has already been taken by some worker and will be finished;
// only indices above the lowest failure are skipped, and their files are removed afterwards.
// The workers are plain threads of the pipeline's own, not Qt's global pool: inside a
// QThreadPool worker the raster engine splits its own work differently, and the last bits of
// antialiased edge pixels can change, so frames would no longer match the plain loop's bytes.
class Pipeline
{
public:
    Pipeline(int frameCount, const FrameFunction& frame, const QString& framesDir, NullFrame nullFrame,
             WrittenFrames& written, RunControl* control, const std::atomic<bool>* cancelled)
        : m_frameCount(frameCount), m_frame(frame), m_framesDir(framesDir), m_nullFrame(nullFrame),
          m_written(written), m_control(control), m_cancelled(cancelled)
    {
    }

    // One worker: take the next index, draw it, write it, drop it, until the frames run out or a
    // lower frame has failed. At most one frame per worker is alive at any time. Nothing may
    // leave a worker thread as an exception (that ends the process), so whatever the frame
    // function or the encoder throws becomes that frame's failure.
    void work()
    {
        for (;;) {
            const int index = m_next.fetch_add(1);
            if (index >= m_frameCount || index > m_failedIndex.load())
                return;
            if ((m_control && m_control->isCancelled()) || isCancelled(m_cancelled)) {
                fail(index, QString::fromLatin1(cancelledRunText()));
                return;
            }
            if (!workOn(index))
                return;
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
            if (m_written.test(index))
                QFile::remove(m_framesDir + QLatin1Char('/') + frameFileName(index));
        if (error)
            *error = m_failedMessage;
        return false;
    }

private:
    // Draws and writes one frame; false when it failed.
    bool workOn(int index)
    {
        try {
            const QString path = m_framesDir + QLatin1Char('/') + frameFileName(index);
            QImage image;
            const std::int64_t drawStart = m_control ? RunControl::now() : 0;
            try {
                image = m_frame(index);
                if (m_control)
                    m_control->addDrawingTime(RunControl::now() - drawStart);
            } catch (const std::bad_alloc&) {
                return fail(index, drawFailure(index, QStringLiteral("not enough memory")));
            } catch (const std::exception& e) {
                return fail(index, drawFailure(index, QString::fromLocal8Bit(e.what())));
            }
            if (image.isNull() && m_nullFrame == NullFrame::DrawFailure)
                return fail(index, drawFailure(index, QStringLiteral("not enough memory?")));
            if (index > m_failedIndex.load())
                return false;
            const std::int64_t writeStart = m_control ? RunControl::now() : 0;
            QByteArray png;
            QBuffer buffer(&png);
            const bool encoded = buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG", -1);
            const int code = encoded ? writeFrameFile(path, png) : 0;
            if (m_control)
                m_control->addWritingTime(RunControl::now() - writeStart);
            if (!encoded)
                return fail(index, QStringLiteral("Failed saving %1").arg(path));
            if (code != 0)
                return fail(index, QStringLiteral("Failed saving %1 (%2)")
                                       .arg(path, QString::fromLocal8Bit(std::strerror(code))));
            m_written.set(index);
            return true;
        } catch (const std::exception&) {
            // Out of memory while naming or encoding the file: the file cannot be written.
            return fail(index, QString());
        }
    }

    static QString drawFailure(int index, const QString& why)
    {
        return QStringLiteral("Could not draw frame %1 (%2): %3").arg(index).arg(frameFileName(index), why);
    }

    bool fail(int index, const QString& message)
    {
        QMutexLocker lock(&m_failMutex);
        if (index < m_failedIndex.load()) {
            m_failedIndex.store(index);
            m_failedMessage = message.isEmpty()
                ? QStringLiteral("Failed saving %1 (not enough memory)")
                      .arg(m_framesDir + QLatin1Char('/') + frameFileName(index))
                : message;
        }
        return false;
    }

    const int m_frameCount;
    const FrameFunction& m_frame;
    const QString m_framesDir;
    const NullFrame m_nullFrame;
    WrittenFrames& m_written;
    RunControl* const m_control;
    const std::atomic<bool>* const m_cancelled;
    std::atomic<int> m_next{0};
    std::atomic<int> m_failedIndex{INT_MAX};
    QMutex m_failMutex;
    QString m_failedMessage;
};

// Starts up to `extra` threads running `pipeline`, as many as the system grants: std::thread
// reports a refused thread (EAGAIN under a process limit) by throwing, which would otherwise end
// the program. Returns the threads that run.
std::vector<std::thread> startWorkers(Pipeline& pipeline, int extra, const FramePipelineOptions& options)
{
    std::vector<std::thread> pool;
    try {
        pool.reserve(size_t(extra));
        for (int i = 0; i < extra; ++i) {
            if (options.mayStartThread && !options.mayStartThread(i))
                break;
            pool.emplace_back([&pipeline] { pipeline.work(); });
        }
    } catch (const std::exception&) {
        // std::system_error or std::bad_alloc: go on with the threads already running.
    }
    return pool;
}

bool runPipeline(int frameCount, const FrameFunction& frame, const QString& framesDir, QString* error,
                 const FramePipelineOptions& options, NullFrame nullFrame)
{
    // A folder that could not be made shows up as a failure to write frame 0.
    QDir().mkpath(framesDir);
    if (frameCount <= 0)
        return true;

    WrittenFrames written(frameCount);
    if (!written.isValid())
        return failWith(error, QStringLiteral("Not enough memory to write %1 frames.").arg(frameCount));

    Pipeline pipeline(frameCount, frame, framesDir, nullFrame, written, options.control,
                      options.cancelled);
    const int threads = options.threads > 0 ? options.threads : std::max(1, QThread::idealThreadCount());
    const int workers = std::min(threads, frameCount);
    std::vector<std::thread> pool = startWorkers(pipeline, workers - 1, options);
    pipeline.work();
    for (std::thread& worker : pool)
        worker.join();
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
