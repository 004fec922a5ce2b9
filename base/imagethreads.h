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

// Whether a thread Qt's pool asked for was refused after all while secureImageThreads() started
// them. Qt then counts it as busy for good, and its pool would wait for it for ever when the
// program ends normally; a program that sees this ends with _exit() once its work is done.
bool imageThreadsLost();
