#include "cli/clirun.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include "output/imagethreads.h"
#include "output/runcontrol.h"
#include "render/generaterequest.h"
#include "render/picturereader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void noteSignal(int signal)
{
    // Only a flag: the watching thread turns it into a cancel within a tenth of a second.
    g_signal = signal;
}

const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Standard error shared by the watching thread (progress line) and the run's thread (warnings):
// a warning first clears the progress line so the two never mix on one line.
class ErrorStream
{
public:
    explicit ErrorStream(bool progress) : m_progress(progress) {}

    void line(const QString& text)
    {
        QMutexLocker lock(&m_mutex);
        clearProgressLocked();
        std::fprintf(stderr, "rotoloop-cli: %s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    }

    void progress(const QString& text)
    {
        if (!m_progress)
            return;
        QMutexLocker lock(&m_mutex);
        if (text == m_shown)
            return;
        // Carriage return, the text, then erase whatever a longer earlier text left.
        std::fprintf(stderr, "\r%s\033[K", text.toLocal8Bit().constData());
        std::fflush(stderr);
        m_shown = text;
    }

    void clearProgress()
    {
        QMutexLocker lock(&m_mutex);
        clearProgressLocked();
    }

private:
    void clearProgressLocked()
    {
        if (m_shown.isEmpty())
            return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        m_shown.clear();
    }

    const bool m_progress;
    QMutex m_mutex;
    QString m_shown;
};

QString progressText(const RunControl& control)
{
    if (control.isCancelled())
        return QStringLiteral("Cancelling\u2026");
    switch (control.stage()) {
    case RunControl::Stage::Preparing:
        break;
    case RunControl::Stage::DrawingFrames:
        return QStringLiteral("Drawing frames: %1 of %2")
            .arg(control.framesDone())
            .arg(control.frameTotal());
    case RunControl::Stage::WritingGif:
        return QStringLiteral("Writing GIF: %1 frames").arg(control.frameTotal());
    case RunControl::Stage::Encoding: {
        const int total = std::max(control.frameTotal(), 1);
        return QStringLiteral("Writing %1: %2 of %3 (%4 %)")
            .arg(formatName(control.format()))
            .arg(control.framesDone())
            .arg(control.frameTotal())
            .arg(control.framesDone() * 100 / total);
    }
    }
    return QStringLiteral("Preparing pictures\u2026");
}

double milliseconds(std::int64_t ns)
{
    return ns / 1e6;
}

// One line: the wall time of each stage, and how the frame stage's worker time divides between
// drawing and writing frame files (the two overlap across workers, so only their sums are told).
QString timingsText(const RunControl& control, std::int64_t started, std::int64_t ended)
{
    const std::int64_t drawing = control.stageStarted(RunControl::Stage::DrawingFrames);
    const std::int64_t writing = control.stageStarted(RunControl::Stage::WritingGif);
    const std::int64_t framesEnd = writing ? writing : ended;
    const double preparing = milliseconds((drawing ? drawing : ended) - started);
    const double frames = drawing ? milliseconds(framesEnd - drawing) : 0.0;
    const double assembly = writing ? milliseconds(ended - writing) : 0.0;
    return QStringLiteral("timings: preparing %1 ms, frames %2 ms (worker time: drawing %3 ms, "
                          "frame files %4 ms), assembly %5 ms, total %6 ms")
        .arg(preparing, 0, 'f', 1)
        .arg(frames, 0, 'f', 1)
        .arg(milliseconds(control.drawingTime()), 0, 'f', 1)
        .arg(milliseconds(control.writingTime()), 0, 'f', 1)
        .arg(assembly, 0, 'f', 1)
        .arg(milliseconds(ended - started), 0, 'f', 1);
}

} // namespace

int runGeneration(const GenerateRequest& request, const CliRunOptions& options,
                  int* cancelledBySignal)
{
    *cancelledBySignal = 0;
    ErrorStream errors(options.progress);

    // The window passes over a back picture that is not there; a script is told, since a typo in
    // the name would otherwise go unnoticed. The GIF is the same either way.
    const bool showsBack = request.globe || (request.branch() == GenerateRequest::Branch::Card
                                             && (request.yaw || request.flip));
    if (showsBack && !request.simulateBack && !request.backPath.isEmpty()) {
        QString reason;
        if (!picturePathExists(request.backPath))
            errors.line(QStringLiteral("warning: back picture %1 does not exist; the front picture "
                                       "is used for the back face")
                            .arg(request.backPath));
        // Read small, as a preview: what the window's back picture check also refuses, with why.
        else if (loadPicturePreview(request.backPath, QSize(64, 64), nullptr, &reason).isNull()) {
            // The reader's sentence, as a clause of this line.
            if (reason.endsWith(QLatin1Char('.')))
                reason.chop(1);
            if (!reason.isEmpty())
                reason[0] = reason.at(0).toLower();
            errors.line(QStringLiteral("warning: back picture %1 cannot be used: %2; the front "
                                       "picture is used for the back face")
                            .arg(request.backPath, reason));
        }
    }

    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    // The first signal cancels the run and lets it clean up; a second one ends the program at
    // once, whatever the run is waiting for.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    struct sigaction previous[std::size(kCancelSignals)];
    for (size_t i = 0; i < std::size(kCancelSignals); ++i)
        sigaction(kCancelSignals[i], &action, &previous[i]);

    RunControl control;
    bool written = false;
    QString error;
    const BacksideFailureHandler onBacksideFailed = [&errors](const QString& reason) {
        errors.line(QStringLiteral("Backside simulation failed: %1").arg(reason));
    };
    const std::int64_t started = RunControl::now();
    // A plain thread, so a refused start is reported (std::system_error) rather than lost.
    std::mutex endMutex;
    std::condition_variable runEnded;
    bool finished = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            written = generateRequestedGif(request, onBacksideFailed, &error, &control);
            const std::lock_guard<std::mutex> lock(endMutex);
            finished = true;
            runEnded.notify_all();
        });
    } catch (const std::system_error& e) {
        for (size_t i = 0; i < std::size(kCancelSignals); ++i)
            sigaction(kCancelSignals[i], &previous[i], nullptr);
        errors.line(threadStartFailure(e.code().value()));
        return 1;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(endMutex);
            if (runEnded.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; }))
                break;
        }
        if (g_signal && !control.isCancelled())
            control.cancel();
        errors.progress(progressText(control));
    }
    worker.join();
    const std::int64_t ended = RunControl::now();
    errors.clearProgress();

    for (size_t i = 0; i < std::size(kCancelSignals); ++i)
        sigaction(kCancelSignals[i], &previous[i], nullptr);

    if (options.timings)
        errors.line(timingsText(control, started, ended));
    if (written)
        return 0;
    // A signal during the run cancels it, whatever the run's last words were: ImageMagick may
    // have got the terminal's interrupt too and died of it before the cancel reached it.
    if (g_signal) {
        *cancelledBySignal = g_signal;
        errors.line(QString::fromLatin1(cancelledRunText()));
        return 128 + g_signal;
    }
    // ImageMagick's own text ends in a line break; the line printed here has its own.
    while (!error.isEmpty() && error.back().isSpace())
        error.chop(1);
    errors.line(error);
    return 1;
}
