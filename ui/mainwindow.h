#pragma once

#include <QMainWindow>
#include <QPixmap>

#include "render/rotation.h"

class QColor;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows `message` in the status bar for 5 s and writes it to the debug log.
    void logStatus(const QString& message);

    // True when the back face is to be simulated from the front picture.
    bool readBacksideMode();

    // True when a flip shows the simulated back face upside down.
    bool readBacksideUpsideDown();

    // Path of the picture to use as back face, or empty (the reason in `error`).
    QString makeBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                              QString* error);

    // Spin, yaw and flip: writes the GIF; false with the reason in `error` on failure.
    bool generateRotationGif(const QString& frontPath, const QString& outputPath, int fps,
                             int durationSeconds, int size, double spinRate, double yawTurns,
                             bool spin, bool yaw, bool flip, int flipCycles,
                             const QColor& background, QString* error);

private slots:
    void on_btnBrowseImage_clicked();
    void on_btnBrowseBack_clicked();
    void on_btnBrowseOutput_clicked();
    void on_btnGenerate_clicked();
    void on_editImagePath_textChanged(const QString& path);
    void connectUiActions();

private:
    void setupBacksideRadios();

    // The card values generateRotationGif reads from the form itself: the back picture, the crop
    // box and the backside mode.
    CardRequest cardRequestFromForm();

    // Shows a failed back-face simulation in the status bar; the run goes on without it.
    BacksideFailureHandler backsideFailureReporter();

    // Plays the GIF at `gifPath` in the preview label, replacing the movie shown before.
    void showResultPreview(const QString& gifPath);

    // Lets the user choose one image file in a dialog with a live preview panel; the chosen
    // absolute path, or empty when cancelled.
    QString pickImageWithPreview(const QString& startFolder);

    // Loads `path` into sourcePixmap and shows a scaled copy in the preview label.
    void updateSourcePreview(const QString& path);

    Ui::MainWindow* ui;
    QPixmap sourcePixmap;
};
