#include "output/framestream.h"

#include <QThread>

#include "output/addressspace.h"
#include "output/encoder.h"
#include "base/errortext.h"
#include "output/outputfile.h"
#include "base/runcontrol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

int workerCount(int threads)
{
    return threads > 0 ? threads : std::max(1, QThread::idealThreadCount());
}

QString drawFailure(int index, const QString& why)
{
    return QStringLiteral("Could not draw frame %1: %2").arg(index).arg(why);
}

QString megabytes(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg((bytes + (1 << 20) - 1) >> 20);
}

// The run's figures for a message about memory: "(frames of 2048 x 2048, 3 at once, address
// space limited to 420 MB)".
QString memoryFigures(int frameSize, int encoders, qint64 limit)
{
    QString text = QStringLiteral("frames of %1 x %1, %2 at once").arg(frameSize).arg(encoders);
    if (limit >= 0)
        text += QStringLiteral(", address space limited to %1").arg(megabytes(limit));
    return QStringLiteral(" (%1)").arg(text);
}

// A failure that is about memory gets the run's figures, so the reader can tell what to change.
QString withMemoryFigures(const QString& message, int frameSize, int encoders, qint64 limit)
{
    if (!message.contains(QLatin1String("not enough memory"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("address space")))
        return message;
    QString text = message;
    const bool stop = text.endsWith(QLatin1Char('.'));
    if (stop)
        text.chop(1);
    return text + memoryFigures(frameSize, encoders, limit) + (stop ? QStringLiteral(".") : QString());
}

// Calls frame(i), turning what it throws into a null image and a reason.
QImage drawFrame(const FrameFunction& frame, int index, QString* why)
{
    try {
        QImage image = frame(index);
        if (image.isNull())
            *why = QStringLiteral("not enough memory");
        return image;
    } catch (const std::bad_alloc&) {
        *why = QStringLiteral("not enough memory");
    } catch (const std::exception& e) {
        *why = QString::fromLocal8Bit(e.what());
    }
    return QImage();
}

// Pictures that a later frame shows again (Animation::samePicture), kept from the frame that
// draws them to the last one that shows them, as long as they fit the budget: the frame is then
// drawn once and written again. One that does not fit, or is asked for while its first frame is
// still being drawn, is drawn again; a frame's pixels never depend on which.
class RepeatedPictures
{
public:
    RepeatedPictures(const Animation& animation, qint64 budget)
        : m_animation(animation), m_budget(budget)
    {
        const QList<int>& same = animation.samePicture;
        if (same.size() != animation.frameCount || budget <= 0)
            return;
        m_lastShown.fill(-1, animation.frameCount);
        for (int i = 0; i < same.size(); ++i)
            if (same.at(i) >= 0 && same.at(i) < i)
                m_lastShown[same.at(i)] = i;
    }

    QImage draw(int index, QString* why)
    {
        if (m_lastShown.isEmpty())
            return drawFrame(m_animation.frame, index, why);
        const int picture = m_animation.samePicture.at(index);
        if (picture != index && picture >= 0 && picture < index) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto kept = m_kept.find(picture);
            if (kept != m_kept.end()) {
                const QImage image = kept->second;
                if (m_lastShown.at(picture) <= index) {
                    m_bytes -= image.sizeInBytes();
                    m_kept.erase(kept);
                }
                return image;
            }
        }
        const QImage image = drawFrame(m_animation.frame, index, why);
        if (picture == index && m_lastShown.at(index) > index && !image.isNull()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bytes + image.sizeInBytes() <= m_budget) {
                // Shared, not copied: an encoder that writes into its frame detaches first.
                m_kept.emplace(index, image);
                m_bytes += image.sizeInBytes();
            }
        }
        return image;
    }

private:
    const Animation& m_animation;
    const qint64 m_budget;
    QList<int> m_lastShown; // per picture: the last frame that shows it again, -1 for none
    std::mutex m_mutex;
    std::map<int, QImage> m_kept;
    qint64 m_bytes = 0;
};

// Frames drawn ahead while the encoder's set-up goes on in one thread (EncoderSetup::drawAhead):
// the first frames, in order, on the workers the set-up leaves idle, up to a budget; the frame
// stage takes them instead of drawing them. Each is the frame drawFrame() gives, so the file does
// not depend on which were drawn ahead. A frame that cannot be drawn here is left to the frame
// stage, which reports it.
class EarlyFrames
{
public:
    EarlyFrames(RepeatedPictures& pictures, int frameCount, int limit, RunControl* control)
        : m_pictures(pictures), m_limit(std::clamp(limit, 0, frameCount)), m_control(control)
    {
    }
    ~EarlyFrames() { stop(); }

    // Starts up to `threads` threads drawing (once; later calls do nothing).
    void start(int threads, const std::function<bool(int started)>& mayStartThread)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started || m_limit == 0)
            return;
        m_started = true;
        try {
            for (int i = 0; i < threads; ++i) {
                if (mayStartThread && !mayStartThread(i))
                    break;
                m_threads.emplace_back([this] { work(); });
            }
        } catch (const std::exception&) {
            // Refused threads are done without.
        }
    }

    // No further frame is begun; returns once those being drawn are in.
    void stop()
    {
        m_stop.store(true);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    // Frame `index` if it was drawn ahead (handed over once), else a null image.
    QImage take(int index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_frames.find(index);
        if (found == m_frames.end())
            return QImage();
        QImage frame = std::move(found->second);
        m_frames.erase(found);
        return frame;
    }

private:
    void work()
    {
        for (int index = m_next.fetch_add(1); index < m_limit; index = m_next.fetch_add(1)) {
            if (m_stop.load() || (m_control && m_control->isCancelled()))
                return;
            try {
                const std::int64_t start = m_control ? RunControl::now() : 0;
                QString why;
                QImage frame = m_pictures.draw(index, &why);
                if (m_control)
                    m_control->addDrawingTime(RunControl::now() - start);
                if (frame.isNull())
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.emplace(index, std::move(frame));
            } catch (const std::exception&) {
                return;
            }
        }
    }

    RepeatedPictures& m_pictures;
    const int m_limit;
    RunControl* const m_control;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_next{0};
    std::mutex m_mutex;
    bool m_started = false;
    std::vector<std::thread> m_threads;
    std::map<int, QImage> m_frames;
};

// The state the workers share. Indices are handed out in increasing order; finished frames wait
// in `ready` until every frame before them is written. Whoever finishes the next frame to write
// writes it, and any that follow it and are ready, while the others go on drawing.
class Stream
{
public:
    Stream(const Animation& animation, FrameEncoder& encoder, OutputFile& file, int window,
           RunControl* control, RepeatedPictures& pictures, EarlyFrames& early)
        : m_animation(animation), m_encoder(encoder), m_file(file), m_window(window),
          m_control(control), m_pictures(pictures), m_early(early)
    {
    }

    void work()
    {
        for (;;) {
            int index = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // A cancel is only seen on the wake-ups, so they come at least every 20 ms.
                while (!stoppedLocked() && m_next < m_animation.frameCount
                       && m_next >= m_written + m_window)
                    m_wake.wait_for(lock, std::chrono::milliseconds(20));
                if (stoppedLocked() || m_next >= m_animation.frameCount)
                    return;
                index = m_next++;
            }
            QByteArray bytes;
            if (!encodeOne(index, &bytes))
                return;
            if (!deliver(index, std::move(bytes)))
                return;
        }
    }

    bool failed(QString* error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failed && m_control && m_control->isCancelled())
            fail(QString::fromLatin1(cancelledRunText()));
        if (m_failed)
            setError(error, m_message);
        return m_failed;
    }

    void fail(const QString& message)
    {
        // Called with m_mutex held, or through failUnlocked.
        if (!m_failed) {
            m_failed = true;
            m_message = message;
        }
        m_wake.notify_all();
    }

private:
    bool stoppedLocked() const { return m_failed || (m_control && m_control->isCancelled()); }

    void failUnlocked(const QString& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fail(message);
    }

    bool encodeOne(int index, QByteArray* bytes)
    {
        try {
            QString why;
            const std::int64_t start = m_control ? RunControl::now() : 0;
            QImage image = m_early.take(index);
            if (image.isNull()) {
                image = m_pictures.draw(index, &why);
                if (image.isNull()) {
                    failUnlocked(drawFailure(index, why));
                    return false;
                }
            }
            const std::int64_t drawn = m_control ? RunControl::now() : 0;
            if (m_control)
                m_control->addDrawingTime(drawn - start);
            QString error;
            if (!m_encoder.encodeFrame(index, std::move(image), bytes, &error)) {
                failUnlocked(error.isEmpty()
                                 ? QStringLiteral("Could not encode frame %1.").arg(index)
                                 : error);
                return false;
            }
            if (m_control)
                m_control->addWritingTime(RunControl::now() - drawn);
            return true;
        } catch (const std::exception&) {
            failUnlocked(QStringLiteral("Could not encode frame %1: not enough memory").arg(index));
            return false;
        }
    }

    // Hands frame `index`'s bytes over; writes them (and those that follow) when it is their turn.
    bool deliver(int index, QByteArray bytes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_failed)
            return false;
        m_ready.emplace(index, std::move(bytes));
        if (m_writing)
            return true;
        m_writing = true;
        while (!stoppedLocked() && !m_ready.empty() && m_ready.begin()->first == m_written) {
            const int index = m_ready.begin()->first;
            QByteArray chunk = std::move(m_ready.begin()->second);
            m_ready.erase(m_ready.begin());
            lock.unlock();
            QString error;
            bool ok = m_encoder.takeInOrder(index, &chunk, &error);
            if (ok) {
                ok = m_file.write(chunk.constData(), chunk.size(), &error);
            } else if (error.isEmpty()) {
                error = QStringLiteral("Could not encode frame %1.").arg(index);
            }
            lock.lock();
            if (!ok) {
                fail(error);
                break;
            }
            ++m_written;
            if (m_control)
                m_control->frameDone();
            m_wake.notify_all();
        }
        m_writing = false;
        return !m_failed;
    }

    const Animation& m_animation;
    FrameEncoder& m_encoder;
    OutputFile& m_file;
    const int m_window;
    RunControl* const m_control;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_next = 0;
    int m_written = 0;
    bool m_writing = false;
    bool m_failed = false;
    QString m_message;
    std::map<int, QByteArray> m_ready;
    RepeatedPictures& m_pictures;
    EarlyFrames& m_early;
};

} // namespace

void runOnWorkers(int threads, const std::function<void(int worker)>& work,
                  const std::function<bool(int started)>& mayStartThread)
{
    std::vector<std::thread> pool;
    // std::thread reports a refused thread (EAGAIN under a process limit) by throwing, which
    // would otherwise end the program: the run goes on with the threads it got.
    try {
        pool.reserve(size_t(std::max(threads - 1, 0)));
        for (int i = 1; i < threads; ++i) {
            if (mayStartThread && !mayStartThread(i - 1))
                break;
            pool.emplace_back([&work, i] { work(i); });
        }
    } catch (const std::exception&) {
    }
    work(0);
    for (std::thread& worker : pool)
        worker.join();
}

void parallelFor(int count, int threads, const std::function<void(int k)>& body,
                 const std::function<bool()>& stop,
                 const std::function<bool(int started)>& mayStartThread)
{
    std::atomic<int> next{0};
    runOnWorkers(std::clamp(threads, 1, std::max(count, 1)), [&](int) {
        for (int k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
            if (stop && stop())
                return;
            body(k);
        }
    }, mayStartThread);
}

bool streamFrames(const Animation& animation, FrameEncoder& encoder, OutputFile& file,
                  QString* error, const FrameStreamOptions& options)
{
    RunControl* control = options.control;
    const int threads = std::min(workerCount(options.threads), std::max(animation.frameCount, 1));
    if (control) {
        control->setFrameTotal(animation.frameCount);
        control->setStage(RunControl::Stage::Encoding);
    }

    // Sample frames for the encoder's choices (a palette), drawn on the workers.
    const FrameSampler sample = [&](const QList<int>& indices, QList<QImage>* frames, QString* why) {
        QList<QImage> drawn(indices.size());
        QList<QString> reasons(indices.size());
        parallelFor(int(indices.size()), threads,
                    [&](int k) { drawn[k] = drawFrame(animation.frame, indices.at(k), &reasons[k]); },
                    [control] { return control && control->isCancelled(); }, options.mayStartThread);
        if (control && control->isCancelled())
            return failWith(why, QString::fromLatin1(cancelledRunText()));
        for (int k = 0; k < indices.size(); ++k)
            if (drawn.at(k).isNull())
                return failWith(why, drawFailure(indices.at(k), reasons.at(k)));
        *frames = std::move(drawn);
        return true;
    };

    EncoderSetup setup = encoderSetup(animation, options.quality, options.loopCount);
    if (control)
        setup.cancelled = [control] { return control->isCancelled(); };
    setup.threads = threads;
    setup.mayStartThread = options.mayStartThread;
    // The first frames, drawn while the encoder's set-up keeps one thread busy: no more than
    // the frame stage keeps in flight anyway (two per worker), so the run's peak memory stays
    // where it was, and at most what kDrawAheadBytes hold; none under a limit on the address
    // space (what they hold would be taken from the encodings).
    RepeatedPictures pictures(animation, options.repeatBudget);
    const qint64 frameBytes = std::max<qint64>(qint64(animation.frameSize) * animation.frameSize * 4, 1);
    const int aheadLimit = addressSpaceLeft() >= 0 || threads < 2
                               ? 0
                               : int(std::min<qint64>({kDrawAheadBytes / frameBytes,
                                                       qint64(kDrawAheadFrames), 2 * qint64(threads)}));
    EarlyFrames early(pictures, animation.frameCount, aheadLimit, control);
    setup.drawAhead = [&early, threads, &options] { early.start(threads - 1, options.mayStartThread); };
    QByteArray head;
    const bool begun = encoder.begin(setup, sample, &head, error);
    early.stop();
    if (!begun) {
        if (error) {
            qint64 limit = -1;
            addressSpaceLeft(&limit);
            *error = withMemoryFigures(*error, animation.frameSize, threads, limit);
        }
        return false;
    }
    if (control && control->isCancelled())
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    if (!file.write(head.constData(), head.size(), error))
        return false;
    head = QByteArray();

    // As many encodings at once as the cores allow and the memory budget holds: at the largest
    // frames a few workers fewer, whatever the frame count.
    const qint64 perFrame = std::max<qint64>(encoder.bytesPerFrame(), 1);
    int encoders = int(std::clamp<qint64>(options.memoryBudget / perFrame, 1, threads));
    // Under a limit on the address space the budget is what the limit leaves, three quarters of
    // it (Qt, the libraries and the heap's slack take the rest): each encoding needs its own
    // memory, its thread and the two frames it keeps in flight. An allocation the limit refuses
    // inside a library is not always survived, so when not even one encoding fits the run ends
    // here, before the first frame, rather than part way. The number of encodings never changes
    // the bytes written.
    qint64 limit = -1;
    const qint64 left = addressSpaceLeft(&limit);
    if (left >= 0) {
        const qint64 frameBytes = qint64(animation.frameSize) * animation.frameSize * 4;
        const qint64 perEncoding = perFrame + kThreadAddressSpace + 2 * frameBytes;
        const int fits = jobsWithinAddressSpace(encoders, perEncoding);
        if (fits < 1)
            return failWith(error, QStringLiteral("Not enough memory to encode frames of %1 x %1: each "
                                                  "encoding takes about %2, and the address space "
                                                  "limit of %3 leaves %4.")
                                       .arg(animation.frameSize)
                                       .arg(megabytes(perEncoding), megabytes(limit), megabytes(left)));
        encoders = fits;
    }
    const int window = options.window > 0 ? options.window : 2 * encoders;
    Stream stream(animation, encoder, file, window, control, pictures, early);
    runOnWorkers(encoders, [&stream](int) { stream.work(); }, options.mayStartThread);
    if (stream.failed(error)) {
        if (error)
            *error = withMemoryFigures(*error, animation.frameSize, encoders, limit);
        return false;
    }

    QByteArray tail;
    QList<FilePatch> patches;
    if (!encoder.finish(file.size(), &tail, &patches, error))
        return false;
    // A cancel during the encoder's last steps is a cancel: the file is not completed.
    if (control && control->isCancelled())
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    if (!file.write(tail.constData(), tail.size(), error))
        return false;
    for (const FilePatch& patch : patches)
        if (!file.writeAt(patch.offset, patch.bytes.constData(), patch.bytes.size(), error))
            return false;
    return encoder.drainInto(
        [&file](const char* data, qint64 size, QString* why) { return file.write(data, size, why); },
        error);
}
