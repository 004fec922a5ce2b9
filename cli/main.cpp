// rotoloop-cli: the window's generators from a shell, for scripts that make many GIFs and WebPs.

#include <QCoreApplication>

#include "cli/clirun.h"
#include "cli/commandline.h"
#include "cli/standardstreams.h"
#include "base/imagethreads.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int usageError(const QString& reason)
{
    writeStandardError("rotoloop-cli: " + reason.toLocal8Bit() + " (see rotoloop-cli --help)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    settleThreadStacks();
    // Past a limit on file size (`ulimit -f`) the system would end the process with SIGXFSZ in
    // the middle of a write, leaving its temporary file; ignored, the write fails with EFBIG and
    // the run ends with that reason like any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before anything opens a descriptor: a closed stream's number would go to the next one.
    const QString closed = claimClosedStandardStreams();
    installStandardErrorMessageHandler();
    if (!closed.isEmpty()) {
        const char* verb = closed.contains(QLatin1String(" and ")) ? " are" : " is";
        writeStandardError("rotoloop-cli: " + closed.toLocal8Bit() + verb
                           + " closed; start rotoloop-cli with all three standard streams open\n");
        return 1;
    }
    QString shortage;
    if (!enoughDescriptors(&shortage)) {
        writeStandardError("rotoloop-cli: " + shortage.toLocal8Bit() + '\n');
        return 1;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rotoloop-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ROTOLOOP_VERSION));

    const CommandLine command = parseCommandLine(QCoreApplication::arguments());
    switch (command.action) {
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
        std::fputs(command.text.toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case CommandLine::Action::UsageError:
        return usageError(command.text);
    case CommandLine::Action::Run:
        break;
    }
    // A terminal neither holds a picture nor shows one: typing into it or filling it with binary
    // is never what was meant.
    if (command.frontFromStdin && isatty(STDIN_FILENO) == 1)
        return usageError(QStringLiteral("standard input is a terminal; pipe the front picture "
                                         "in, or name its file"));
    if (command.outputToStdout && isatty(STDOUT_FILENO) == 1)
        return usageError(QStringLiteral("standard output is a terminal; send it into a pipe or "
                                         "a file, or name the output file"));

    CliRunOptions options;
    options.progress = command.progressGiven ? command.progress == CommandLine::Progress::Bar
                                             : isatty(STDERR_FILENO) == 1;
    options.progressLines = command.progress == CommandLine::Progress::Lines;
    options.noClobber = command.noClobber;
    options.timings = command.timings;
    options.quiet = command.quiet;
    options.frontFromStdin = command.frontFromStdin;
    options.outputToStdout = command.outputToStdout;
    int signal = 0;
    const int status = runGeneration(command.request, options, &signal);
    if (signal != 0) {
        // Ended as the signal would have ended us, now that the run has cleaned up: a shell
        // running a loop of these then stops too instead of going on to the next GIF.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    // Qt's thread pool would wait at exit for a thread the system never started.
    if (imageThreadsLost()) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return status;
}
