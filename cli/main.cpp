// rotoloop-cli: the window's generators from a shell, for scripts that make many GIFs.

#include <QCoreApplication>

#include "cli/clirun.h"
#include "cli/commandline.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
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
        std::fprintf(stderr, "rotoloop-cli: %s (see rotoloop-cli --help)\n",
                     command.text.toLocal8Bit().constData());
        return 2;
    case CommandLine::Action::Run:
        break;
    }

    CliRunOptions options;
    options.progress = isatty(STDERR_FILENO) == 1;
    options.timings = command.timings;
    int signal = 0;
    const int status = runGeneration(command.request, options, &signal);
    if (signal != 0) {
        // Ended as the signal would have ended us, now that the run has cleaned up: a shell
        // running a loop of these then stops too instead of going on to the next GIF.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return status;
}
