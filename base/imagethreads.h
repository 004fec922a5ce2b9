#pragma once

#include <QString>

// Qt's image code (format conversions, smooth scaling, the raster engine's fills behind
// QPainter::drawImage) splits a large job into parts, hands them to QThreadPool::globalInstance()
// and waits on a semaphore until every part is done. Qt 6.4 does not check whether the pool's
// thread really started: when the system refuses it (a process or thread limit, no room for its
// stack) the part handed to it never runs and the wait never ends, not even for a cancel.
//
// secureImageThreads() makes that wait safe for the rest of the process: it has the pool start
// every thread it may use while nothing else needs them, keeps those threads alive for good, and
// caps the pool at what it then holds, so no later part is ever handed to a thread that does not
// exist: parts wait in the pool's queue for one of the threads that run. It fails, with
// "cannot start threads: <the system's reason>", when not one thread can be started, since then
// any large picture would hang the caller; nothing is drawn then. Cheap once it succeeded; safe
// to call from any thread.
bool secureImageThreads(QString* error);

// "cannot start threads: Resource temporarily unavailable": the message for a thread the system
// refused with `code` (an errno value).
QString threadStartFailure(int code);

// Whether `count` more threads can run at once now; false, with threadStartFailure() in `error`,
// when the system refuses one (a limit on the user's processes). For a library that starts
// threads of its own and does not say why it failed when it could not.
bool canStartThreads(int count, QString* error);

// Whether a thread Qt's pool asked for was refused after all while secureImageThreads() started
// them. Qt then counts it as busy for good, and its pool would wait for it for ever when the
// program ends normally; a program that sees this ends with _exit() once its work is done.
bool imageThreadsLost();

// A thread gets as its stack what RLIMIT_STACK (`ulimit -s`) allows the main thread: under a
// small limit Qt's drawing overflows it and the process dies, under a large one every worker
// reserves that much address space. After this every thread the process starts (its own, Qt's,
// OpenMP's) gets the usual 8 MB whatever the limit. And every thread shares one malloc arena,
// so that memory one worker freed serves the others. Both programs call it first thing;
// secureImageThreads() calls it too.
void settleThreadStacks();

// Qt gives every thread it starts (its pool's included) a descriptor of its own, and GLib ends
// the whole process when it cannot have one. So before anything starts, a limit on open files
// (`ulimit -n`) below what the threads of this machine and a run need is raised to the hard
// limit, and when that is too low still this fails with "too few open files allowed (N); it
// needs M (ulimit -n)". Call before the application object exists.
bool enoughDescriptors(QString* error);
