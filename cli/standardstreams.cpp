#include "cli/standardstreams.h"

#include <QStringList>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

QString claimClosedStandardStreams()
{
    static const char* const names[] = {"standard input", "standard output", "standard error"};
    QStringList closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closed << QString::fromLatin1(names[fd]);
        // open() takes the lowest free number, which is this one: the lower ones are open now.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    if (closed.size() <= 1)
        return closed.join(QString());
    const QString last = closed.takeLast();
    return closed.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

bool writeStandardError(const QByteArray& bytes)
{
    // SIGPIPE goes to the thread whose write met the closed pipe: blocked here, the write fails
    // with EPIPE instead, and the signal it left pending is taken before it is unblocked.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool complete = true;
    bool brokenPipe = false;
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t put = ::write(STDERR_FILENO, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            brokenPipe = put < 0 && errno == EPIPE;
            complete = false;
            break;
        }
        sent += put;
    }
    if (brokenPipe && !sigismember(&previous, SIGPIPE)) {
        const timespec none = {0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return complete;
}

namespace {

void messageToStandardError(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    writeStandardError(qFormatLogMessage(type, context, text).toLocal8Bit() + '\n');
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void installStandardErrorMessageHandler()
{
    qInstallMessageHandler(messageToStandardError);
}
