#include "ui/mainwindow.h"

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFontMetrics>
#include <QLocale>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QString>
#include <QTimer>

#include "output/estimate.h"
#include "base/runcontrol.h"
#include "render/generaterequest.h"
#include "render/picturereader.h"
#include "ui/settingsstore.h"
#include "ui/sizeestimate.h"
#include "ui_mainwindow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A form value as a whole number, kept inside the int range (a cast from beyond it is undefined).
int clampedToInt(double value)
{
    return static_cast<int>(std::clamp(value, double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
}

QColor backgroundFromText(const QString& text)
{
    if (text.compare(QLatin1String("Black"), Qt::CaseInsensitive) == 0)
        return QColor(Qt::black);
    if (text.compare(QLatin1String("White"), Qt::CaseInsensitive) == 0)
        return QColor(Qt::white);
    return QColor(Qt::transparent);
}

GlobeAxis globeAxisFromText(const QString& text)
{
    if (text.indexOf(QLatin1String("Vertical"), 0, Qt::CaseInsensitive) >= 0)
        return GlobeVertical;
    if (text.indexOf(QLatin1String("Both"), 0, Qt::CaseInsensitive) >= 0)
        return GlobeBoth;
    return GlobeHorizontal;
}

bool isChecked(const QAbstractButton* button)
{
    return button && button->isChecked();
}

// A finished file read through a descriptor opened once. A movie made from a file name opens the
// file again by name at every loop; once the name is gone (the file deleted or moved away) it
// seeks a file it could not open, which prints "QFileDevice::seek: IODevice is not open", and the
// preview stops. Read through this device the movie keeps the file it was shown, whatever
// becomes of its name.
class HeldFile : public QIODevice
{
public:
    HeldFile(const QString& path, QObject* parent) : QIODevice(parent), m_file(path)
    {
        setProperty("fileName", path);
    }

    bool open(OpenMode mode) override
    {
        if ((mode & WriteOnly) || (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly)))
            return false;
        return QIODevice::open(ReadOnly | Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file.size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file.seek(pos); }

protected:
    qint64 readData(char* data, qint64 maxSize) override { return m_file.read(data, maxSize); }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
};


} // namespace

GenerateRequest MainWindow::readGenerateRequest()
{
    GenerateRequest request;
    request.frontPath = ui->editImagePath ? ui->editImagePath->text().trimmed() : QString();
    request.outputPath = ui->editOutputPath ? ui->editOutputPath->text().trimmed() : QString();
    if (ui->spinFPS)
        request.fps = ui->spinFPS->value();
    if (ui->spinSizePx)
        request.size = ui->spinSizePx->value();
    if (ui->spinDuration)
        request.duration = std::max(ui->spinDuration->value(), 0.1);
    // The GIF lasts whole seconds: a duration of 2.5 makes a 3 s loop.
    request.seconds = std::max(clampedToInt(std::ceil(request.duration)), 1);
    request.background = backgroundFromForm();
    request.spin = isChecked(ui->radioSpin);
    request.yaw = isChecked(ui->radioYawSpin);
    request.flip = isChecked(ui->radioFlipUD);
    request.oscillate = isChecked(ui->radioOscillate);
    request.globe = isChecked(ui->radioGlobe);
    if (ui->spinYawMax)
        request.yawTurns = std::max(ui->spinYawMax->value(), 0.0);
    if (ui->spinYawMax_2)
        request.flipCycles = std::max(clampedToInt(std::trunc(ui->spinYawMax_2->value())), 1);
    if (ui->spinMaxDegrees)
        request.amplitude = static_cast<double>(ui->spinMaxDegrees->value());
    if (ui->spinGlobeRotations)
        request.globeTurns = ui->spinGlobeRotations->value();
    if (ui->spinGlobeZoom)
        request.globeZoom = ui->spinGlobeZoom->value();
    if (ui->editBackPath)
        request.backPath = ui->editBackPath->text().trimmed();
    if (ui->comboGlobeAxis)
        request.globeAxis = globeAxisFromText(ui->comboGlobeAxis->currentText());
    const CardRequest card = cardRequestFromForm();
    request.crop = card.crop;
    request.simulateBack = card.simulateBack;
    request.upsideDown = card.upsideDown;
    request.timing = card.timing;
    request.fitTurn = card.fitTurn;
    request.output = outputOptionsFromForm();
    return request;
}

void MainWindow::on_btnGenerate_clicked()
{
    // Clicks that reach the window while a GIF is being made are not another request.
    if (m_run)
        return;
    const GenerateRequest request = readGenerateRequest();
    if (request.frontPath.isEmpty() || !QFileInfo::exists(request.frontPath)) {
        QMessageBox::warning(this, tr("Missing Image"), tr("Please choose a valid source image."),
                             QMessageBox::Ok);
        return;
    }
    if (request.outputPath.isEmpty()) {
        QMessageBox::warning(this, tr("Missing Output"),
                             tr("Please choose an output GIF filename."), QMessageBox::Ok);
        return;
    }

    if (request.branch() == GenerateRequest::Branch::None) {
        QMessageBox::warning(this, tr("No Mode Selected"),
                             tr("Choose Spin, Yaw, Flip, Oscillate, or Globe."), QMessageBox::Ok);
        return;
    }
    OutputFormat format = OutputFormat::Gif;
    if (!formatFromPath(request.outputPath, &format)) {
        QMessageBox::warning(this, tr("Unsupported Output"),
                             tr("Rotoloop writes GIF, WebP, APNG, MP4 and WebM files: end the "
                                "output name in .gif, .webp, .png, .mp4 or .webm."),
                             QMessageBox::Ok);
        return;
    }
    if (ui->editFitUnder && !ui->editFitUnder->text().trimmed().isEmpty()
        && request.output.maxBytes <= 0) {
        QMessageBox::warning(this, tr("Unknown Size Limit"),
                             tr("Fit under takes a size such as 256k, 10M or 5000000, not "
                                "\"%1\".")
                                 .arg(ui->editFitUnder->text().trimmed()),
                             QMessageBox::Ok);
        return;
    }
    if (!confirmReplace(request.outputPath))
        return;

    m_runFrameSize = request.frameSize();
    m_runFormat = request.output.format;
    const BacksideFailureHandler report = runStatusReporter();
    startRun(
        [request, report](QString* error, RunControl* control) {
            return generateRequestedGif(request, report, error, control);
        },
        request.outputPath);
}

bool MainWindow::confirmReplace(const QString& outputPath)
{
    // A file the user agreed to in the Save To dialog, or one this window wrote, is replaced
    // without asking; any other file that is there is theirs until they say so.
    const QFileInfo info(outputPath);
    if (!info.isFile() || info.absoluteFilePath() == m_confirmedOutput)
        return true;
    const QDateTime made = info.lastModified();
    const QLocale locale;
    QMessageBox box(QMessageBox::Question, tr("Replace File"),
                    tr("Replace %1? It was made on %2 at %3.")
                        .arg(info.fileName(), locale.toString(made.date(), QLocale::LongFormat),
                             locale.toString(made.time(), QLocale::ShortFormat)),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    // Alt+R replaces, Alt+C or Escape cancels.
    box.button(QMessageBox::Yes)->setText(tr("&Replace"));
    box.button(QMessageBox::Cancel)->setText(tr("&Cancel"));
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Yes)
        return false;
    m_confirmedOutput = info.absoluteFilePath();
    return true;
}

BacksideFailureHandler MainWindow::runStatusReporter()
{
    // Called on the run's thread; the message is shown on the window's own thread, and shown
    // again for its full time when the run ends.
    return [this](const QString& reason) {
        const QString message = tr("Backside simulation failed: %1").arg(reason);
        QMetaObject::invokeMethod(
            this,
            [this, message] {
                m_runStatus = message;
                logStatus(message);
            },
            Qt::QueuedConnection);
    };
}

void MainWindow::startRun(GenerationRun::Job job, const QString& outputPath)
{
    m_runStatus.clear();
    m_run = new GenerationRun(std::move(job), this);
    if (m_sizeEstimate)
        m_sizeEstimate->runStarted();
    if (ui->btnGenerate)
        ui->btnGenerate->setEnabled(false);
    const QString format = formatName(m_runFormat);
    if (QStatusBar* bar = statusBar())
        bar->showMessage(tr("Generating %1…").arg(format));

    m_progress = new QProgressDialog(this);
    m_progress->setObjectName(QStringLiteral("runProgress"));
    m_progress->setWindowTitle(tr("Generating %1").arg(format));
    m_progress->setLabelText(tr("Preparing pictures…"));
    m_progress->setCancelButtonText(tr("Cancel"));
    // Not modal: a modal dialog would have the window ignore its close button, and closing the
    // window is one way to stop a run. Generate stays off until the run ends.
    m_progress->setWindowModality(Qt::NonModal);
    // Wide enough for its title beside the window manager's buttons, and for the longest line.
    const QFontMetrics metrics(m_progress->font());
    m_progress->setMinimumWidth(std::max(
        {metrics.horizontalAdvance(m_progress->windowTitle()) * 3 / 2 + 160,
         metrics.horizontalAdvance(
             tr("Writing %1: %2 of %3").arg(format).arg(99999).arg(99999))
             + 80,
         360}));
    m_progress->setAutoReset(false);
    m_progress->setAutoClose(false);
    m_progress->setMinimumDuration(std::numeric_limits<int>::max()); // shown by the timer below
    m_progress->setRange(0, 0);
    connect(m_progress, &QProgressDialog::canceled, this, &MainWindow::cancelRun);

    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &MainWindow::updateRunProgress);
    m_progressTimer->start();
    m_runClock.start();

    connect(m_run, &GenerationRun::finished, this,
            [this, outputPath](bool written, const QString& error, bool cancelled) {
                finishRun(outputPath, written, error, cancelled);
            });
    m_run->start();
}

void MainWindow::updateRunProgress()
{
    if (!m_run || !m_progress)
        return;
    const RunControl& control = m_run->control();
    if (control.isCancelled()) {
        m_progress->setLabelText(tr("Cancelling…"));
        return;
    }
    const int total = control.frameTotal();
    const int done = control.framesDone();
    switch (control.stage()) {
    case RunControl::Stage::Preparing:
        m_progress->setLabelText(tr("Preparing pictures…"));
        m_progress->setRange(0, 0);
        break;
    case RunControl::Stage::DrawingFrames:
        m_progress->setLabelText(tr("Drawing frames: %1 of %2").arg(done).arg(total));
        showRunPercent(done, total);
        break;
    case RunControl::Stage::WritingGif:
        // ImageMagick tells nothing of its progress: a busy bar until it exits.
        m_progress->setLabelText(tr("Writing GIF: %1 frames").arg(total));
        m_progress->setRange(0, 0);
        break;
    case RunControl::Stage::Encoding:
        // Frames are drawn, encoded and written together: the count is frames in the file.
        m_progress->setLabelText(
            tr("Writing %1: %2 of %3").arg(control.formatName()).arg(done).arg(total));
        showRunPercent(done, total);
        break;
    }
    // Short runs end before the dialog would only flash by.
    if (!m_progress->isVisible() && m_runClock.elapsed() >= 400)
        m_progress->show();
}

void MainWindow::showRunPercent(int done, int total)
{
    // The one percentage the dialog shows, in its bar, worked out once here from the same count
    // the text shows (the bar's own rounding could differ from it).
    const int steps = std::max(total, 1);
    const int shown = std::clamp(done, 0, steps);
    m_progress->setRange(0, steps);
    m_progress->setValue(shown);
    if (auto* bar = m_progress->findChild<QProgressBar*>())
        bar->setFormat(tr("%1 %").arg(shown * 100 / steps));
}

void MainWindow::cancelRun()
{
    if (!m_run)
        return;
    m_run->cancel();
    if (QStatusBar* bar = statusBar())
        bar->showMessage(tr("Cancelling…"));
}

void MainWindow::finishRun(const QString& outputPath, bool written, const QString& error,
                           bool cancelled)
{
    const int frames = m_run->control().frameTotal();
    const int chosenQuality = m_run->control().chosenQuality();
    m_progressTimer->stop();
    m_progressTimer->deleteLater();
    m_progressTimer = nullptr;
    m_progress->hide();
    m_progress->deleteLater();
    m_progress = nullptr;
    m_run->deleteLater();
    m_run = nullptr;
    if (ui->btnGenerate)
        ui->btnGenerate->setEnabled(true);
    if (m_closeAfterRun) {
        // The window was closed during the run: nobody is left to read its outcome.
        m_closeAfterRun = false;
        emit generationFinished(written);
        close();
        quitIfLastWindow();
        return;
    }

    // A message shown during the run keeps its full time after it.
    if (QStatusBar* bar = statusBar()) {
        if (!m_runStatus.isEmpty())
            bar->showMessage(m_runStatus, 5000);
        else
            bar->clearMessage();
    }
    if (written) {
        // This window wrote it: the next run may replace it without asking.
        const QFileInfo info(outputPath);
        m_confirmedOutput = info.absoluteFilePath();
        // A back face that could not be made is news the user has to see first.
        QString saved = savedFileText(info.fileName(), frames,
                                      storedFrameSize(m_runFormat, m_runFrameSize), info.size(),
                                      chosenQuality);
        if (!m_runStatus.isEmpty())
            saved = m_runStatus + QStringLiteral(" — ") + saved;
        if (QStatusBar* bar = statusBar())
            bar->showMessage(saved);
        showResultPreview(outputPath);
    } else if (cancelled) {
        logStatus(tr("%1 generation cancelled; nothing was written.").arg(formatName(m_runFormat)));
    } else {
        showGenerationFailure(error);
    }
    emit generationFinished(written);
}

bool MainWindow::isGenerating() const
{
    return m_run != nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    writeSetting(settingskeys::windowGeometry, saveGeometry());
    // Closing ends a run cleanly: its workers stop, ImageMagick is ended, its workspace and
    // temporary file go. That happens on the run's own thread, so the window never waits for it:
    // it leaves the screen at once and closes for good when the run has ended (finishRun).
    if (m_run) {
        m_closeAfterRun = true;
        cancelRun();
        if (m_progress)
            m_progress->hide();
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::quitIfLastWindow()
{
    // Qt quits on the close of the last window on screen; this one left the screen before its
    // close took effect, so Qt saw no window close, and the quit is the window's to ask for.
    if (!QGuiApplication::quitOnLastWindowClosed() || !testAttribute(Qt::WA_QuitOnClose))
        return;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* window : windows) {
        if (window != this && window->isVisible() && !window->parentWidget()
            && window->testAttribute(Qt::WA_QuitOnClose))
            return;
    }
    QCoreApplication::quit();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The screen is known for certain once the window shows.
    if (!m_fittedToScreen) {
        m_fittedToScreen = true;
        fitToScreen();
    }
}

void MainWindow::showGenerationFailure(const QString& error)
{
    // ImageMagick can print a line for every frame; the box shows the first lines and keeps the
    // whole text under "Show Details...", so it never grows taller than the screen.
    const QString title = tr("%1 Generation Failed").arg(formatName(m_runFormat));
    constexpr int kShownLines = 12;
    constexpr int kShownCharacters = 1500;
    const QStringList lines = error.split(QLatin1Char('\n'));
    if (lines.size() <= kShownLines && error.size() <= kShownCharacters) {
        QMessageBox::critical(this, title, error, QMessageBox::Ok);
        return;
    }
    QString shown = lines.mid(0, kShownLines).join(QLatin1Char('\n')).left(kShownCharacters);
    shown += QStringLiteral("\n…");
    QMessageBox box(QMessageBox::Critical, title, shown, QMessageBox::Ok,
                    this);
    box.setDetailedText(error);
    box.exec();
}

void MainWindow::showResultPreview(const QString& gifPath)
{
    QLabel* label = ui->lblPreview;
    if (!label || !QFileInfo::exists(gifPath))
        return;

    // The room the layout gives the label now, taken before its content changes.
    const QSize area = label->contentsRect().size();

    // One movie at a time: the one shown before goes at once, not at a later turn of the event
    // loop, so a series of runs never piles movies up on the label.
    if (QMovie* previous = label->movie()) {
        previous->stop();
        label->clear();
        delete previous;
    }

    // An empty format lets Qt tell the file type from its content; the label owns the movie,
    // the movie the file it reads.
    auto* file = new HeldFile(gifPath, label);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return;
    }
    auto* movie = new QMovie(file, QByteArray(), label);
    file->setParent(movie);
    if (!movie->isValid()) {
        delete movie;
        return;
    }

    // Played scaled down to that room (aspect kept, never enlarged): a label whose content asks
    // for the GIF's own size would squeeze the controls beside it, and a minimum size taken from
    // the GIF would hold the window that large for as long as it stays open. The label keeps the
    // size policy and minimum size of the form.
    const QSize frame = inspectPicture(gifPath).size;
    if (frame.isValid() && area.width() > 0 && area.height() > 0
        && (frame.width() > area.width() || frame.height() > area.height()))
        movie->setScaledSize(frame.scaled(area, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));

    label->setScaledContents(false);
    label->setAlignment(Qt::AlignCenter);
    label->setMovie(movie);
    movie->start();
}

bool MainWindow::generateRotationGif(const QString& frontPath, const QString& outputPath, int fps,
                                     int durationSeconds, int size, double spinRate,
                                     double yawTurns, bool spin, bool yaw, bool flip,
                                     int flipCycles, const QColor& background, QString* error)
{
    CardRequest request = cardRequestFromForm();
    request.frontPath = frontPath;
    request.fps = fps;
    request.durationSeconds = durationSeconds;
    request.size = size;
    request.spinRate = spinRate;
    request.yawTurns = yawTurns;
    request.spin = spin;
    request.yaw = yaw;
    request.flip = flip;
    request.flipCycles = flipCycles;
    request.background = background;
    // The form's encoder and quality; the format from the name this call is given.
    OutputOptions output = outputOptionsFromForm();
    formatFromPath(outputPath, &output.format);
    return generateCardGif(request, outputPath, backsideFailureReporter(), error, nullptr, output);
}

CardRequest MainWindow::cardRequestFromForm()
{
    CardRequest request;
    request.backPath = ui && ui->editBackPath ? ui->editBackPath->text().trimmed() : QString();
    request.crop = ui && ui->checkCropToContent && ui->checkCropToContent->isChecked();
    request.simulateBack = readBacksideMode();
    request.upsideDown = readBacksideUpsideDown();
    request.timing = motionTimingFromForm();
    request.fitTurn = ui && ui->checkFitTurn && ui->checkFitTurn->isChecked();
    return request;
}

MotionTiming MainWindow::motionTimingFromForm() const
{
    MotionTiming timing;
    if (!ui)
        return timing;
    timing.reverse = isChecked(ui->checkReverse);
    timing.boomerang = isChecked(ui->checkBoomerang);
    if (ui->comboEasing && ui->comboEasing->currentIndex() == 1)
        timing.easing = Easing::Ease;
    if (ui->spinHold)
        timing.holdSeconds = std::max(ui->spinHold->value(), 0.0);
    if (ui->spinStartAngle)
        timing.startDegrees = ui->spinStartAngle->value();
    return timing;
}

QColor MainWindow::backgroundFromForm() const
{
    if (!ui || !ui->comboBackground)
        return QColor(Qt::transparent);
    if (ui->comboBackground->currentIndex() == kCustomBackgroundIndex)
        return m_customBackground.isValid() ? m_customBackground : QColor(Qt::transparent);
    return backgroundFromText(ui->comboBackground->currentText());
}

BacksideFailureHandler MainWindow::backsideFailureReporter()
{
    return [this](const QString& reason) {
        logStatus(tr("Backside simulation failed: %1").arg(reason));
    };
}
