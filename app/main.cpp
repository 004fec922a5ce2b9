#include <QApplication>

#include <unistd.h>

#include "base/imagethreads.h"
#include "ui/appearance.h"
#include "ui/mainwindow.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    applyApplicationLook(app);

    int result = 0;
    {
        // The window goes before the application object.
        MainWindow window;
        window.show();
        result = app.exec();
    }
    // Qt's thread pool would wait at exit for a thread the system never started.
    if (imageThreadsLost())
        ::_exit(result);
    return result;
}
