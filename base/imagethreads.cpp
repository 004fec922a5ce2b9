#include "base/imagethreads.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include "base/errortext.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

QMutex g_mutex;
bool g_secured = false;
std::atomic<bool> g_lost{false};

// Threads left to the rest of a run (frame workers, the ImageMagick child) when the system
// grants only a few.
constexpr int kLeftForTheRun = 2;

// The threads this process has now, as the kernel counts them.
int processThreads()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return -1;
}

// Holds threads until it is opened, so each one started is one more alive at the same time.
struct Gate
{
    QMutex mutex;
    QWaitCondition opened;
    QWaitCondition came; // a thread arrived
    bool open = false;
    int arrived = 0;

    void pass()
    {
        QMutexLocker lock(&mutex);
        ++arrived;
        came.wakeAll();
        while (!open)
            opened.wait(&mutex);
    }
    // Waits until more than `count` threads have arrived, or the deadline passes; whether they
    // have. Woken by each arrival: the start of a run waits for one thread after another here.
    bool waitForMoreThan(int count, const QDeadlineTimer& deadline)
    {
        QMutexLocker lock(&mutex);
        while (arrived <= count)
            if (!came.wait(&mutex, deadline))
                return arrived > count;
        return true;
    }
    void release()
    {
        QMutexLocker lock(&mutex);
        open = true;
        opened.wakeAll();
    }
};

void* passGate(void* gate)
{
    static_cast<Gate*>(gate)->pass();
    return nullptr;
}

// How many more threads, up to `wanted`, the system grants this process now, found by starting
// them side by side with plain pthread_create, which reports a refusal. `code` receives the
// reason of the first refusal. Returns only once the threads are gone again, also as the kernel
// counts them, so the pool's threads started next get their places.
int startableThreads(int wanted, int* code)
{
    const int before = processThreads();
    Gate gate;
    std::vector<pthread_t> threads;
    threads.reserve(size_t(wanted));
    *code = 0;
    for (int i = 0; i < wanted; ++i) {
        pthread_t thread;
        const int result = ::pthread_create(&thread, nullptr, passGate, &gate);
        if (result != 0) {
            *code = result;
            break;
        }
        threads.push_back(thread);
    }
    gate.release();
    for (pthread_t thread : threads)
        ::pthread_join(thread, nullptr);
    // The kernel counts a joined thread a moment longer; looked at often, as the run waits for it.
    const QDeadlineTimer deadline(1000);
    while (before >= 0 && processThreads() > before && !deadline.hasExpired())
        QThread::usleep(100);
    return int(threads.size());
}

} // namespace

bool imageThreadsLost()
{
    return g_lost.load();
}

QString threadStartFailure(int code)
{
    return QStringLiteral("cannot start threads: %1").arg(QString::fromLocal8Bit(std::strerror(code)));
}

void settleThreadStacks()
{
    // Each thread would otherwise get a malloc arena of its own (glibc makes up to eight per
    // core), which keeps what that thread freed for that thread alone: the workers' frames and
    // encoders then hold the sum of every worker's own peak, and under a limit on the address
    // space each arena reserves 64 MB of it however little it holds. One arena for every thread
    // keeps the process to what is in use at once; the workers allocate a few blocks a frame, so
    // they hardly ever wait for it.
    ::mallopt(M_ARENA_MAX, 1);
    constexpr size_t kThreadStack = size_t(8) << 20;
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) != 0)
        return;
    size_t stack = 0;
    if (::pthread_attr_getstacksize(&defaults, &stack) == 0 && stack != kThreadStack
        && ::pthread_attr_setstacksize(&defaults, kThreadStack) == 0)
        ::pthread_setattr_default_np(&defaults);
    ::pthread_attr_destroy(&defaults);
}

bool canStartThreads(int count, QString* error)
{
    int code = 0;
    if (startableThreads(count, &code) >= count)
        return true;
    return failWith(error, threadStartFailure(code ? code : EAGAIN));
}

bool secureImageThreads(QString* error)
{
    QMutexLocker lock(&g_mutex);
    if (g_secured)
        return true;
    settleThreadStacks();
    const auto limited = [](int resource) {
        struct rlimit space;
        return ::getrlimit(resource, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    };
    // (A limit on the data segment counts the heap and the threads' stacks the same way.)
    const bool memoryLimited = limited(RLIMIT_AS) || limited(RLIMIT_DATA);

    const int ideal = std::max(1, QThread::idealThreadCount());
    int code = 0;
    const int startable = startableThreads(ideal + kLeftForTheRun, &code);
    if (startable == 0)
        return failWith(error, threadStartFailure(code ? code : EAGAIN));
    // Under a limit the pool gets what the rest of the run can spare, but at least one thread.
    int poolThreads = std::clamp(code == 0 ? ideal : startable - kLeftForTheRun, 1, ideal);
    // Under a limit on the address space every thread's stack and memory arena counts against
    // what the pictures need: the pool gets only a few.
    if (memoryLimited)
        poolThreads = std::min(poolThreads, 2);

    QThreadPool* pool = QThreadPool::globalInstance();
    // A thread that ends when idle would have to be started again later, and that start can fail.
    pool->setExpiryTimeout(-1);
    const int busy = pool->activeThreadCount();
    pool->setMaxThreadCount(busy + poolThreads);
    // One at a time, each seen running before the next is asked for: a thread the system refuses
    // after all (an address-space limit bites only once the threads allocate) ends the starting
    // there, with at most that one lost.
    auto gate = std::make_shared<Gate>();
    int running = 0;
    for (int i = 0; i < poolThreads; ++i) {
        pool->start([gate] { gate->pass(); });
        if (!gate->waitForMoreThan(i, QDeadlineTimer(1000))) {
            g_lost = true;
            break;
        }
        running = i + 1;
    }
    // Every thread the pool counts as active now is held at the gate, busy elsewhere, or was never
    // started: capped there, the pool queues further parts instead of starting a thread.
    pool->setMaxThreadCount(std::max(1, pool->activeThreadCount()));
    gate->release();
    if (running == 0)
        return failWith(error, threadStartFailure(EAGAIN));
    g_secured = true;
    return true;
}

bool enoughDescriptors(QString* error)
{
    // Qt, its platform and the run's files take a dozen or two; each thread one or two more.
    const rlim_t needed = rlim_t(32 + 2 * std::max(1, QThread::idealThreadCount()));
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY
        || files.rlim_cur >= needed)
        return true;
    if (files.rlim_max == RLIM_INFINITY || files.rlim_max > files.rlim_cur) {
        const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? needed : std::min(files.rlim_max, needed);
        struct rlimit raised = files;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files.rlim_cur = wanted;
    }
    if (files.rlim_cur >= needed)
        return true;
    return failWith(error, QStringLiteral("too few open files allowed (%1); it needs %2 (ulimit -n)")
                               .arg(qulonglong(files.rlim_cur))
                               .arg(qulonglong(needed)));
}
