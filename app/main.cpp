#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <csignal>
#include <unistd.h>

#include "base/imagethreads.h"
#include "ui/appearance.h"
#include "ui/mainwindow.h"

int main(int argc, char** argv)
{
    settleThreadStacks();
    // Past a limit on file size (`ulimit -f`) the system would end the process with SIGXFSZ in
    // the middle of a write, leaving its temporary file; ignored, the write fails with EFBIG and
    // the run ends with that reason like any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    QString shortage;
    if (!enoughDescriptors(&shortage)) {
        fputs(qPrintable(QStringLiteral("rotoloop: %1\n").arg(shortage)), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ROTOLOOP_VERSION));

    // Qt has taken its own options (-platform, -style, -reverse, ...) out of the arguments; what
    // is left is ours: at most one picture, as a file manager's "Open With" passes it.
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate(
        "MainWindow", "Turns one still picture into a looping animation of it spinning, flipping "
                      "or turning as a globe."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("picture"),
        QCoreApplication::translate("MainWindow", "The picture to open as the front image."),
        QStringLiteral("[picture]"));
    parser.process(app);
    const QStringList pictures = parser.positionalArguments();
    if (pictures.size() > 1) {
        fputs(qPrintable(QCoreApplication::translate("MainWindow",
                                                     "rotoloop: give one picture at most.\n")),
              stderr);
        return 2;
    }

    applyApplicationLook(app);

    int result = 0;
    {
        // The window goes before the application object.
        MainWindow window;
        if (!pictures.isEmpty())
            window.openPicture(pictures.first());
        window.show();
        result = app.exec();
    }
    // Qt's thread pool would wait at exit for a thread the system never started.
    if (imageThreadsLost())
        ::_exit(result);
    return result;
}
