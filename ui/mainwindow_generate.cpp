#include "ui/mainwindow.h"

#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QString>

#include "output/errortext.h"
#include "output/gifwriter.h"
#include "output/imagemagick.h"
#include "render/backside.h"
#include "render/globe.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/oscillation.h"
#include "render/rotation.h"
#include "ui/backsidemode.h"
#include "ui/settingsstore.h"
#include "ui_mainwindow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {


// The window cannot repaint while a GIF is made, so the busy cursor and the status text are put
// up before the run and taken down on whichever path it ends. A status message that was showing
// before (a failed back-face simulation) is shown again afterwards rather than lost.
class BusyIndicator
{
public:
    explicit BusyIndicator(QStatusBar* bar) : m_bar(bar)
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (m_bar) {
            m_previous = m_bar->currentMessage();
            m_bar->showMessage(MainWindow::tr("Generating GIF…"));
            m_bar->repaint();
        }
    }
    ~BusyIndicator()
    {
        QApplication::restoreOverrideCursor();
        if (m_bar) {
            if (m_previous.isEmpty())
                m_bar->clearMessage();
            else
                m_bar->showMessage(m_previous, 5000);
        }
    }
    BusyIndicator(const BusyIndicator&) = delete;
    BusyIndicator& operator=(const BusyIndicator&) = delete;

private:
    QStatusBar* m_bar;
    QString m_previous;
};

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

} // namespace

void MainWindow::on_btnGenerate_clicked()
{
    const QString frontPath = ui->editImagePath ? ui->editImagePath->text().trimmed() : QString();
    const QString outputPath =
        ui->editOutputPath ? ui->editOutputPath->text().trimmed() : QString();

    if (frontPath.isEmpty() || !QFileInfo::exists(frontPath)) {
        QMessageBox::warning(this, tr("Missing Image"), tr("Please choose a valid source image."),
                             QMessageBox::Ok);
        return;
    }
    if (outputPath.isEmpty()) {
        QMessageBox::warning(this, tr("Missing Output"),
                             tr("Please choose an output GIF filename."), QMessageBox::Ok);
        return;
    }

    const int fps = ui->spinFPS ? ui->spinFPS->value() : 24;
    const int size = ui->spinSizePx ? ui->spinSizePx->value() : 512;
    const double duration = ui->spinDuration ? std::max(ui->spinDuration->value(), 0.1) : 1.0;
    // The GIF lasts whole seconds: a duration of 2.5 makes a 3 s loop.
    const int seconds = std::max(clampedToInt(std::ceil(duration)), 1);
    const QColor background = ui->comboBackground
        ? backgroundFromText(ui->comboBackground->currentText())
        : QColor(Qt::transparent);
    const bool spin = isChecked(ui->radioSpin);
    const bool yaw = isChecked(ui->radioYawSpin);
    const bool flip = isChecked(ui->radioFlipUD);
    const bool oscillate = isChecked(ui->radioOscillate);
    const bool globe = isChecked(ui->radioGlobe);
    const double yawTurns = ui->spinYawMax ? std::max(ui->spinYawMax->value(), 0.0) : 1.0;
    const int flipCycles =
        ui->spinYawMax_2 ? std::max(clampedToInt(std::trunc(ui->spinYawMax_2->value())), 1) : 1;
    QString error;

    bool written = false;
    if (globe) {
        const double turns = ui->spinGlobeRotations ? ui->spinGlobeRotations->value() : 1.0;
        const double zoom = ui->spinGlobeZoom ? ui->spinGlobeZoom->value() : 100.0;
        const QString backPath =
            ui->editBackPath ? ui->editBackPath->text().trimmed() : QString();
        const bool simulate = readBacksideMode();
        QString backError;
        const QString back = makeBacksideImage(frontPath, backPath, simulate, &backError);
        if (simulate && back.isEmpty() && !backError.isEmpty())
            logStatus(tr("Backside simulation failed: %1").arg(backError));
        const GlobeAxis axis = ui->comboGlobeAxis
            ? globeAxisFromText(ui->comboGlobeAxis->currentText())
            : GlobeHorizontal;
        const BusyIndicator busy(statusBar());
        written = generateGlobeGif(frontPath, back, outputPath, fps, seconds, turns, zoom, size,
                                   axis, background, &error);
        if (simulate)
            removeSimulatedBackside(back);
    } else if (spin || yaw || flip) {
        const BusyIndicator busy(statusBar());
        written = generateRotationGif(frontPath, outputPath, fps, seconds, size, 360.0 / duration,
                                      yawTurns, spin, yaw, flip, flipCycles, background, &error);
    } else if (oscillate) {
        const double amplitude =
            ui->spinMaxDegrees ? static_cast<double>(ui->spinMaxDegrees->value()) : 15.0;
        const BusyIndicator busy(statusBar());
        written = generateOscillationGif(frontPath, outputPath, fps, seconds, size, amplitude,
                                         background, &error);
    } else {
        QMessageBox::warning(this, tr("No Mode Selected"),
                             tr("Choose Spin, Yaw, Flip, Oscillate, or Globe."), QMessageBox::Ok);
        return;
    }

    if (written)
        showResultPreview(outputPath);
    else
        QMessageBox::critical(this, tr("GIF Generation Failed"), error, QMessageBox::Ok);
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

    // An empty format lets Qt tell the file type from its content; the label owns the movie.
    auto* movie = new QMovie(gifPath, QByteArray(), label);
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
    const QString backPath =
        ui && ui->editBackPath ? ui->editBackPath->text().trimmed() : QString();
    const bool crop = ui && ui->checkCropToContent && ui->checkCropToContent->isChecked();

    if (!QFileInfo::exists(frontPath)) {
        return failWith(error, QStringLiteral("Front image does not exist."));
    }
    if (fps <= 0 || durationSeconds <= 0) {
        return failWith(error, QStringLiteral("FPS and duration must be > 0."));
    }
    const int s = rotationFrameSize(size);
    const QString magick = findImageMagick();
    if (magick.isEmpty()) {
        return failWith(error, QStringLiteral("ImageMagick not found (install imagemagick)."));
    }
    // Front and back together stay within what one run may decode.
    PictureBudget budget;
    const QImage front = loadPicture(frontPath, &budget);
    if (front.isNull()) {
        return failWith(error, QStringLiteral("Failed to load front image."));
    }

    // A missing or unreadable back picture never stops the run: the front serves as back face.
    const bool simulate = readBacksideMode();
    QString backError;
    const QString backFile = makeBacksideImage(frontPath, backPath, simulate, &backError);
    if (simulate && backFile.isEmpty() && !backError.isEmpty())
        logStatus(QStringLiteral("Backside simulation failed: %1").arg(backError));
    QImage back;
    PictureRefusal backRefusal = PictureRefusal::None;
    if (!backFile.isEmpty() && QFileInfo::exists(backFile))
        back = loadPicture(backFile, &budget, &backRefusal);
    // The run holds the picture now; its file of this run's own is no longer needed.
    if (simulate)
        removeSimulatedBackside(backFile);
    if (backRefusal == PictureRefusal::OverBudget) {
        return failWith(error, QStringLiteral("The front and back pictures are too large together: "
                                              "more than %1 MB decoded.")
                                   .arg(kMaxPictureMegabytes));
    }

    bool upsideDown = false;
    if (const auto* radio = findChild<QRadioButton*>(QStringLiteral("radioSimBackfaceUpsideDown")))
        upsideDown = radio->isChecked();
    else
        upsideDown = readSetting(settingskeys::backfaceMode, 0).toInt()
                     == static_cast<int>(BacksideMode::UpsideDown);

    const CardFaces faces = makeCardFaces(front, back, s, background, crop, upsideDown);
    if (faces.front.isNull() || faces.back.isNull() || faces.flipBack.isNull()) {
        return failWith(error, QStringLiteral("Not enough memory to prepare the pictures."));
    }

    // The product is formed in 64 bits: one past the int range would wrap.
    const qint64 frames = qint64(durationSeconds) * qint64(fps);
    if (frames < 1) {
        return failWith(error, QStringLiteral("Total frames computed < 1."));
    }
    if (frames > std::numeric_limits<int>::max()) {
        return failWith(error, QStringLiteral("Too many frames (FPS × duration)."));
    }
    const CardMotion motion = makeCardMotion(int(frames), durationSeconds, spinRate, yawTurns,
                                             spin, yaw, flip, flipCycles);

    const FrameFunction frame = [faces, motion](int index) {
        return renderCardFrame(faces, motion, index);
    };
    return writeAnimatedGif(QStringLiteral("gif_combo_XXXXXX"), motion.frameCount, frame, magick,
                            fps, outputPath, error);
}
