#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>

#include "render/rotation.h"
#include "ui/generationrun.h"

class FormReflow;
class MotionPreview;
class SizeEstimate;
class QProgressDialog;
class QTimer;
struct GenerateRequest;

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

    // Takes the picture at `path` (relative to the current folder) as the front image, as the
    // Front Image dialog would: the output name follows it. A file that is not a picture the
    // program can read is refused, and the status bar says why; false then.
    bool openPicture(const QString& path);

    // True while a GIF is being made.
    bool isGenerating() const;

    // The file formats, encoder and quality the form chooses for the output as it stands: the
    // format from the output name's ending (GIF when it has neither .gif nor .webp).
    OutputOptions outputOptionsFromForm() const;

    // How the motion runs (direction, rests, easing, boomerang, start angle), as the form says.
    MotionTiming motionTimingFromForm() const;

    // The background the form chooses: Transparent, Black, White or the custom colour.
    QColor backgroundFromForm() const;

    // The background choice's "Custom..." entry, and the colour it stands for (invalid until one
    // is chosen or restored).
    static constexpr int kCustomBackgroundIndex = 3;
    QColor customBackground() const { return m_customBackground; }
    // Makes `colour` the custom background and chooses it, as the colour dialog does.
    void setCustomBackground(const QColor& colour);

signals:
    // A run started by Generate has ended and its outcome is shown; `written`: the GIF is there.
    void generationFinished(bool written);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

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

    // The form as one value, with the window's clamps and fallbacks.
    GenerateRequest readGenerateRequest();

    // Reports a failed back-face simulation from a run's thread in the status bar.
    BacksideFailureHandler runStatusReporter();

    // Runs `job` off the window's thread with a progress dialog and a Cancel button; the result
    // plays, or the failure is shown, when it ends.
    void startRun(GenerationRun::Job job, const QString& outputPath);
    void updateRunProgress();
    // The bar at `done` of `total` frames, with the percentage they make.
    void showRunPercent(int done, int total);
    void cancelRun();
    void finishRun(const QString& outputPath, bool written, const QString& error, bool cancelled);
    void quitIfLastWindow();

    // The "GIF Generation Failed" box; a long error shows its first lines, the rest in details.
    void showGenerationFailure(const QString& error);

    // Plays the GIF at `gifPath` in the preview label, replacing the movie shown before.
    void showResultPreview(const QString& gifPath);

    // Lets the user choose one image file in a dialog with a live preview panel; the chosen
    // absolute path, or empty when cancelled.
    QString pickImageWithPreview(const QString& startFolder);

    // The front picture and the back picture as the Front Image and Back Image dialogs set them:
    // the field, and for the front the suggested output name, the source preview and the
    // remembered folder.
    void takeFrontImage(const QString& path);
    void takeBackImage(const QString& path);

    // The motion playing in the preview label as the form changes, and pictures dropped on the
    // window.
    void setupLivePreview();

    // Loads `path` into sourcePixmap and shows a scaled copy in the preview label.
    void updateSourcePreview(const QString& path);

    // The output name the form suggests for the front picture `frontPath`: "<name>_anim" and the
    // chosen format's ending, in the remembered output folder or else next to the picture.
    QString suggestedOutputFor(const QString& frontPath) const;
    // The output field follows the front picture until the user chooses or types a name.
    void followFrontWithOutput(const QString& frontPath);
    void onOutputEdited(const QString& text);
    void onOutputChanged(const QString& text);
    // Asks before Generate replaces a file the user has not confirmed; true to go on.
    bool confirmReplace(const QString& outputPath);

    // Keyboard: shortcuts, Return on the push buttons.
    void setupKeyboard();
    // The smallest window the form allows, never larger than the screen it is on; the form
    // scrolls when the window is smaller than it.
    void fitToScreen();
    // The form in two columns where the window is wide enough, in one below that.
    void setupReflow();
    // The width the window gives everything beside the form: the preview and the margins.
    int besideFormWidth() const;
    // Motions the ticked combination ignores are shown disabled, with a tooltip saying why.
    void updateMotionAvailability();
    // The encoder choice applies to GIF only; the ImageMagick link shows only when ImageMagick
    // is chosen for a GIF and cannot be found. Generate names the format it makes.
    void updateOutputChoice();

    // The form's values from the settings store, read once when the window is made, and each
    // value written back when it changes.
    void restoreSettings();
    void rememberSettings();
    void showHelp();

    Ui::MainWindow* ui;
    QPixmap sourcePixmap;

    // The run under way, if any, with its progress dialog and the timer that updates it.
    GenerationRun* m_run = nullptr;
    bool m_closeAfterRun = false; // closed during a run: closes for good when the run ends
    QProgressDialog* m_progress = nullptr;
    QTimer* m_progressTimer = nullptr;
    QElapsedTimer m_runClock;
    QString m_runStatus; // the last status message a run showed
    int m_runFrameSize = 0; // the edge of the frames the run writes
    OutputFormat m_runFormat = OutputFormat::Gif;

    MotionPreview* m_motionPreview = nullptr;
    SizeEstimate* m_sizeEstimate = nullptr;

    // The output field was chosen or typed by the user: it no longer follows the front picture.
    bool m_outputOwn = false;
    // The output file the user has agreed to replace (in the Save To dialog, the Replace
    // question, or by a run of this window that wrote it): Generate does not ask again.
    QString m_confirmedOutput;
    // The folder the user last chose an output in (empty: beside the front picture), and the
    // format a suggested output name has.
    QString m_outputFolder;
    OutputFormat m_suggestedFormat = OutputFormat::Gif;
    bool m_fittedToScreen = false;
    FormReflow* m_reflow = nullptr;
    bool m_sizeRestored = false; // the window has the size it was left at

    // The colour "Custom..." stands for, and the background chosen before it (what a cancelled
    // colour dialog goes back to).
    QColor m_customBackground;
    int m_backgroundBeforeCustom = 0;
    void setupCustomBackground();
    void chooseCustomBackground();
    void showCustomBackground();

};
