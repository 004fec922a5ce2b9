#include <QApplication>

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
    return result;
}
