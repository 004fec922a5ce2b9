#include "cli/clirun.h"
#include "cli/standardstreams.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include "output/estimate.h"
#include "output/writeanimation.h"
#include "base/imagethreads.h"
#include "base/privatetemp.h"
#include "base/runcontrol.h"
#include "render/animation.h"
#include "render/generaterequest.h"
#include "render/picturereader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_signal = 0;
// The run in progress, cancelled by the signal itself: a lock-free atomic store is safe in a
// signal handler, so the run's workers see the cancel at once, not at the watcher's next look.
std::atomic<RunControl*> g_running{nullptr};
static_assert(std::atomic<RunControl*>::is_always_lock_free);

extern "C" void noteSignal(int signal)
{
    g_signal = signal;
    if (RunControl* control = g_running.load())
        control->cancel();
}

const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How long a cancelled run is given to end by itself before the program ends without it.
constexpr std::int64_t kLongestCancelWaitNs = 60'000'000;

// Standard error shared by the watching thread (progress line) and the run's thread (warnings):
// a warning first clears the progress line so the two never mix on one line.
class ErrorStream
{
public:
    ErrorStream(bool progress, bool quiet) : m_progress(progress && !quiet), m_quiet(quiet) {}

    // A warning or notice: what --quiet leaves out.
    void line(const QString& text)
    {
        if (!m_quiet)
            error(text);
    }

    // An error, or what was asked for by name (the timings): printed even with --quiet.
    void error(const QString& text)
    {
        QMutexLocker lock(&m_mutex);
        clearProgressLocked();
        writeStandardError("rotoloop-cli: " + text.toLocal8Bit() + '\n');
    }

    // One line of --progress=lines, written whole so a reader never sees half of one.
    void progressLine(const QString& text)
    {
        QMutexLocker lock(&m_mutex);
        if (text == m_lastLine)
            return;
        writeStandardError(text.toLocal8Bit() + '\n');
        m_lastLine = text;
    }

    void progress(const QString& text)
    {
        if (!m_progress)
            return;
        QMutexLocker lock(&m_mutex);
        if (text == m_shown)
            return;
        // Carriage return, the text, then erase whatever a longer earlier text left.
        writeStandardError('\r' + text.toLocal8Bit() + "\033[K");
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
        writeStandardError("\r\033[K");
        m_shown.clear();
    }

    const bool m_progress;
    const bool m_quiet;
    QMutex m_mutex;
    QString m_shown;
    QString m_lastLine;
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
        // Read once: the workers go on while the line is made, and its count and percentage
        // must be of the same moment.
        const int done = control.framesDone();
        const int total = control.frameTotal();
        return QStringLiteral("Writing %1: %2 of %3 (%4 %)")
            .arg(control.formatName())
            .arg(done)
            .arg(total)
            .arg(done * 100 / std::max(total, 1));
    }
    }
    return QStringLiteral("Preparing pictures\u2026");
}

// The progress as a program reads it: the stage's word, the frames done, the frame count.
const char* stageWord(RunControl::Stage stage)
{
    switch (stage) {
    case RunControl::Stage::Preparing:
        break;
    case RunControl::Stage::DrawingFrames:
        return "drawing";
    case RunControl::Stage::WritingGif:
        return "assembling";
    case RunControl::Stage::Encoding:
        return "writing";
    }
    return "preparing";
}

QString stageLine(RunControl::Stage stage, int done, int total)
{
    return QStringLiteral("%1 %2 %3").arg(QLatin1String(stageWord(stage))).arg(done).arg(total);
}

QString progressLine(const RunControl& control)
{
    const int total = std::max(control.frameTotal(), 0);
    return stageLine(control.stage(), std::clamp(control.framesDone(), 0, total), total);
}

// --progress=lines as the run is looked at from time to time: a stage the run went through
// between two looks (a small run draws its frames within one) still gets its line, with the
// count it ended at, before the line of the stage it is in now.
class StageLines
{
public:
    template <typename Write>
    void report(const RunControl& control, const Write& write)
    {
        const RunControl::Stage now = control.stage();
        // setStage() stamps a stage before it makes it the current one, so every stage started
        // before the current one's stamp is behind it.
        const std::int64_t nowStarted = control.stageStarted(now);
        std::vector<std::pair<std::int64_t, RunControl::Stage>> passed;
        for (const RunControl::Stage stage :
             {RunControl::Stage::DrawingFrames, RunControl::Stage::WritingGif, RunControl::Stage::Encoding}) {
            const std::int64_t started = control.stageStarted(stage);
            if (stage != now && started > m_lastStarted && started < nowStarted)
                passed.emplace_back(started, stage);
        }
        std::sort(passed.begin(), passed.end());
        const int total = std::max(control.frameTotal(), 0);
        for (const auto& [started, stage] : passed)
            write(stageLine(stage, total, total));
        write(progressLine(control));
        m_lastStarted = std::max(m_lastStarted, nowStarted);
    }

private:
    std::int64_t m_lastStarted = 0;
};

double milliseconds(std::int64_t ns)
{
    return ns / 1e6;
}

// One line: the wall time of each stage, and how the frame stage's worker time divides between
// drawing and writing frame files (the two overlap across workers, so only their sums are told).
QString timingsText(const RunControl& control, std::int64_t started, std::int64_t ended)
{
    const std::int64_t encoding = control.stageStarted(RunControl::Stage::Encoding);
    if (encoding) {
        // Drawn, encoded and written together: the encoder's set-up comes before the first frame.
        const std::int64_t first = control.firstFrameDone() ? control.firstFrameDone() : ended;
        return QStringLiteral("timings: preparing %1 ms, encoder set-up %2 ms, frames %3 ms "
                              "(worker time: drawing %4 ms, encoding %5 ms), total %6 ms")
            .arg(milliseconds(encoding - started), 0, 'f', 1)
            .arg(milliseconds(first - encoding), 0, 'f', 1)
            .arg(milliseconds(ended - first), 0, 'f', 1)
            .arg(milliseconds(control.drawingTime()), 0, 'f', 1)
            .arg(milliseconds(control.writingTime()), 0, 'f', 1)
            .arg(milliseconds(ended - started), 0, 'f', 1);
    }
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

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Waits until `fd` is ready for `events`, looking at the cancel flag every tenth of a second
// (SA_RESTART would otherwise keep a read or write from a silent pipe blocked through Ctrl+C).
// False when a cancelling signal came.
bool waitForStream(int fd, short events)
{
    for (;;) {
        if (g_signal)
            return false;
        pollfd entry = {fd, events, 0};
        const int ready = ::poll(&entry, 1, 100);
        if (ready > 0)
            return true; // ready, or hung up or failed: the read or write says which
        if (ready < 0 && errno != EINTR)
            return true; // poll cannot watch it (as for some files): let the call block
    }
}

constexpr size_t kCopyChunk = 1 << 20;

// Copies standard input into `file`, at most kMaxPictureBytes: the largest picture the reader
// takes decodes to that much, and a compressed one is smaller still, so anything longer is no
// picture we would read, and the bound keeps endless input from filling the disk. `where` is the
// folder the file is in, for the message when it is full.
bool copyStandardInput(QIODevice* file, const QString& where, QString* error)
{
    std::vector<char> buffer(kCopyChunk);
    qint64 total = 0;
    for (;;) {
        if (!waitForStream(STDIN_FILENO, POLLIN))
            return false; // cancelled: no message, the caller says so
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            *error = QStringLiteral("Could not read the front picture from standard input: %1.")
                         .arg(systemError(errno));
            return false;
        }
        if (got == 0)
            return true;
        total += got;
        if (total > kMaxPictureBytes) {
            *error = QStringLiteral("The front picture on standard input is larger than %1 MB, "
                                    "the most a picture may take.")
                         .arg(kMaxPictureMegabytes);
            return false;
        }
        // The file is unbuffered: a failed write leaves the system's reason in errno.
        errno = 0;
        if (file->write(buffer.data(), got) != got) {
            *error = QStringLiteral("Could not store the front picture from standard input in %1: %2.")
                         .arg(where, errno != 0 ? systemError(errno) : file->errorString());
            return false;
        }
    }
}

// Copies the finished file at `path` to standard output; `bytes` receives how much was written.
// SIGPIPE is ignored meanwhile, so a reader that went away is an error with a message (EPIPE)
// rather than the end of the program with its temporaries left behind.
bool copyToStandardOutput(const QString& path, qint64* bytes, QString* error)
{
    *bytes = 0;
    const int in = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = QStringLiteral("Could not read back %1: %2.").arg(path, systemError(errno));
        return false;
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous;
    sigaction(SIGPIPE, &ignore, &previous);

    std::vector<char> buffer(kCopyChunk);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = QStringLiteral("Could not read back %1: %2.").arg(path, systemError(errno));
            ok = false;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t sent = 0; ok && sent < got;) {
            if (!waitForStream(STDOUT_FILENO, POLLOUT)) {
                ok = false; // cancelled: the caller says so
                break;
            }
            const ssize_t put = ::write(STDOUT_FILENO, buffer.data() + sent, size_t(got - sent));
            if (put < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (put < 0) {
                *error = errno == EPIPE
                             ? QStringLiteral("Could not write to standard output: the reading "
                                              "end was closed (broken pipe).")
                             : QStringLiteral("Could not write to standard output: %1.")
                                   .arg(systemError(errno));
                ok = false;
                break;
            }
            sent += put;
            *bytes += put;
        }
        if (!ok)
            break;
    }
    ::close(in);
    sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

// The private temporary files of one run (the picture read from standard input, the file made for
// standard output), removed however the run ends.
struct RunTemporaries
{
    QString front;
    int frontDescriptor = -1; // the copy of standard input when it has no name
    QString output;
    ~RunTemporaries()
    {
        if (frontDescriptor >= 0)
            ::close(frontDescriptor);
        else if (!front.isEmpty())
            removePrivateTempFile(front);
        if (!output.isEmpty())
            removePrivateTempFile(output);
    }
};

// Copies standard input into a file of the run's own without a name, which nothing outlives,
// reached by the generators as /proc/self/fd/<n>. False when the system cannot make such a file
// (the caller then uses a named one) or the copy failed (`error` says why; empty when cancelled).
bool copyStandardInputUnnamed(RunTemporaries* temporaries, bool* unavailable, QString* error)
{
    *unavailable = false;
    const int fd = createUnnamedPrivateTempFile();
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    if (fd < 0 || !QFileInfo(path).isFile()) {
        if (fd >= 0)
            ::close(fd);
        *unavailable = true;
        return false;
    }
    temporaries->frontDescriptor = fd;
    temporaries->front = path;
    QFile file;
    // Unbuffered, as copyStandardInput expects: a failed write leaves its reason in errno.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("Could not store the front picture from standard input: %1.")
                     .arg(file.errorString());
        return false;
    }
    return copyStandardInput(&file, privateTempFolder(), error) && file.flush();
}

} // namespace

int runGeneration(const GenerateRequest& request, const CliRunOptions& options,
                  int* cancelledBySignal)
{
    *cancelledBySignal = 0;
    ErrorStream errors(options.progress && !options.progressLines, options.quiet);

    // Refused before anything is read or drawn. A name that is only a dangling link is there too:
    // writing would follow it.
    if (options.noClobber && !options.outputToStdout) {
        const QFileInfo output(request.outputPath);
        if (output.exists() || output.isSymLink()) {
            errors.error(QStringLiteral("%1 is there already; not replaced (--no-clobber)")
                             .arg(request.outputPath));
            return 1;
        }
    }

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

    const auto restoreSignals = [&previous] {
        for (size_t i = 0; i < std::size(kCancelSignals); ++i)
            sigaction(kCancelSignals[i], &previous[i], nullptr);
    };
    const auto cancelled = [&] {
        restoreSignals();
        *cancelledBySignal = g_signal;
        errors.error(QString::fromLatin1(cancelledRunText()));
        return 128 + g_signal;
    };
    const auto failed = [&](QString reason) {
        restoreSignals();
        // ImageMagick's own text ends in a line break; the line printed here has its own.
        while (!reason.isEmpty() && reason.back().isSpace())
            reason.chop(1);
        errors.error(reason);
        return 1;
    };

    // What runs killed outright left behind goes first, whatever this run does.
    clearLeftoversOfEndedRuns();

    // The generators read pictures and write files by name, so the streams go through private
    // temporary files of the run's own.
    GenerateRequest job = request;
    // Looked at again when the file is put in place: one made meanwhile is kept too.
    job.output.keepExisting = options.noClobber && !options.outputToStdout;
    RunTemporaries temporaries;
    QString error;
    if (options.frontFromStdin) {
        bool unavailable = false;
        const bool copied = copyStandardInputUnnamed(&temporaries, &unavailable, &error);
        if (g_signal)
            return cancelled();
        if (!copied && !unavailable)
            return failed(error);
        if (unavailable) {
            // A named copy, marked as this process's, so the next run removes it after a kill.
            QString attempted;
            QString why;
            temporaries.front = writePrivateTempFile(
                QStringLiteral("rotoloop_stdin-XXXXXX"),
                [&error](QIODevice* file) { return copyStandardInput(file, privateTempFolder(), &error); },
                &attempted,
                &why);
            if (g_signal)
                return cancelled();
            if (temporaries.front.isEmpty())
                return failed(!error.isEmpty()
                                  ? error
                                  : QStringLiteral("Could not store the front picture from "
                                                   "standard input in %1: %2.")
                                        .arg(attempted, why));
        }
        job.frontPath = temporaries.front;
    }
    if (options.outputToStdout) {
        QString attempted;
        QString why;
        temporaries.output = writePrivateTempFile(
            QStringLiteral("rotoloop_stdout-XXXXXX.") + formatSuffix(request.output.format),
            [](QIODevice*) { return true; }, &attempted, &why);
        if (temporaries.output.isEmpty())
            return failed(QStringLiteral("Could not make a temporary file for standard output "
                                         "in %1: %2.")
                              .arg(attempted, why));
        job.outputPath = temporaries.output;
    }

    RunControl control;
    g_running.store(&control);
    if (g_signal)
        control.cancel();
    // Never left pointing at a control that is gone, however this function returns.
    struct Unwatch
    {
        ~Unwatch() { g_running.store(nullptr); }
    } unwatch;
    bool written = false;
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
            written = generateRequestedGif(job, onBacksideFailed, &error, &control);
            const std::lock_guard<std::mutex> lock(endMutex);
            finished = true;
            runEnded.notify_all();
        });
    } catch (const std::system_error& e) {
        return failed(threadStartFailure(e.code().value()));
    }
    // The first line is the start, however soon the run moves on from it.
    StageLines stageLines;
    const auto writeLine = [&errors](const QString& line) { errors.progressLine(line); };
    if (options.progressLines)
        errors.progressLine(progressLine(control));
    std::int64_t signalSeen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(endMutex);
            // A reading program gets every count the run passes through that it can; after a
            // signal the run's end is looked for every 10 ms too.
            const auto poll = std::chrono::milliseconds(options.progressLines || g_signal ? 10 : 100);
            if (runEnded.wait_for(lock, poll, [&] { return finished; }))
                break;
        }
        if (g_signal && !control.isCancelled())
            control.cancel();
        if (g_signal && signalSeen == 0)
            signalSeen = RunControl::now();
        // A codec can hold the run in one call well past the cancel (libvpx codes every frame it
        // holds back in the one call that ends a WebM; x264 finishes the frames its threads
        // code). Nothing of such a run is left to clear but the named files of this process
        // (its output file has no name, or carries this process's mark for the next run), so
        // the program ends as the signal ends it without waiting further. A run of ImageMagick
        // is waited for: it removes ImageMagick's workspace.
        if (signalSeen != 0 && !job.output.usesImageMagick()
            && RunControl::now() - signalSeen > kLongestCancelWaitNs) {
            errors.clearProgress();
            errors.error(QString::fromLatin1(cancelledRunText()));
            if (temporaries.frontDescriptor < 0 && !temporaries.front.isEmpty())
                removePrivateTempFile(temporaries.front);
            if (!temporaries.output.isEmpty())
                removePrivateTempFile(temporaries.output);
            const int signal = g_signal;
            std::signal(signal, SIG_DFL);
            std::raise(signal);
            std::_Exit(128 + signal);
        }
        if (options.progressLines)
            stageLines.report(control, writeLine);
        errors.progress(progressText(control));
    }
    if (options.progressLines)
        stageLines.report(control, writeLine);
    worker.join();
    g_running.store(nullptr);
    const std::int64_t ended = RunControl::now();
    errors.clearProgress();

    if (options.timings)
        errors.error(timingsText(control, started, ended));
    // A signal during the run cancels it, whatever the run's last words were: ImageMagick may
    // have got the terminal's interrupt too and died of it before the cancel reached it. A file
    // written before the cancel could stop it stays written; for standard output the copy that
    // is still to come is cancelled.
    if (!written)
        return g_signal ? cancelled() : failed(error);

    qint64 bytes = 0;
    if (options.outputToStdout) {
        if (!copyToStandardOutput(temporaries.output, &bytes, &error))
            return g_signal ? cancelled() : failed(error);
    } else {
        bytes = QFileInfo(request.outputPath).size();
    }
    restoreSignals();
    // The frames the file holds, as the window reports them (a rest is one frame).
    int frames = control.frameTotal();
    if (frames <= 0)
        loopFrameCount(request.frameRate(), request.seconds, &frames, nullptr);
    errors.line(savedFileText(options.outputToStdout ? QStringLiteral("to standard output")
                                                     : request.outputPath,
                              frames, storedFrameSize(request.output.format, request.frameSize()),
                              bytes, control.chosenQuality()));
    return 0;
}
