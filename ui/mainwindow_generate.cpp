#include "ui/mainwindow.h"

#include <QCheckBox>
#include <QColor>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QString>

#include "output/gifwriter.h"
#include "output/imagemagick.h"
#include "render/imageprep.h"
#include "render/rotation.h"
#include "ui_mainwindow.h"

#include <limits>

namespace {

void setError(QString* error, const QString& message)
{
    if (error)
        *error = message;
}

} // namespace

void MainWindow::on_btnGenerate_clicked() {}

bool MainWindow::generateRotationGif(const QString& frontPath, const QString& outputPath, int fps,
                                     int durationSeconds, int size, double spinRate,
                                     double yawTurns, bool spin, bool yaw, bool flip,
                                     int flipCycles, const QColor& background, QString* error)
{
    const QString backPath =
        ui && ui->editBackPath ? ui->editBackPath->text().trimmed() : QString();
    const bool crop = ui && ui->checkCropToContent && ui->checkCropToContent->isChecked();

    if (!QFileInfo::exists(frontPath)) {
        setError(error, QStringLiteral("Front image does not exist."));
        return false;
    }
    if (fps <= 0 || durationSeconds <= 0) {
        setError(error, QStringLiteral("FPS and duration must be > 0."));
        return false;
    }
    const int s = rotationFrameSize(size);
    const QString magick = findImageMagick();
    if (magick.isEmpty()) {
        setError(error, QStringLiteral("ImageMagick not found (install imagemagick)."));
        return false;
    }
    const QImage front = loadPicture(frontPath);
    if (front.isNull()) {
        setError(error, QStringLiteral("Failed to load front image."));
        return false;
    }

    // A missing or unreadable back picture never stops the run: the front serves as back face.
    const bool simulate = readBacksideMode();
    QString backError;
    const QString backFile = makeBacksideImage(frontPath, backPath, simulate, &backError);
    if (simulate && backFile.isEmpty() && !backError.isEmpty())
        logStatus(QStringLiteral("Backside simulation failed: %1").arg(backError));
    QImage back;
    if (!backFile.isEmpty() && QFileInfo::exists(backFile))
        back = loadPicture(backFile);

    bool upsideDown = false;
    if (const auto* radio = findChild<QRadioButton*>(QStringLiteral("radioSimBackfaceUpsideDown")))
        upsideDown = radio->isChecked();
    else
        upsideDown = QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge"))
                         .value(QStringLiteral("backfaceMode"), 0)
                         .toInt()
                     == 2;

    const CardFaces faces = makeCardFaces(front, back, s, background, crop, upsideDown);

    // The product is formed in 64 bits: one past the int range would wrap.
    const qint64 frames = qint64(durationSeconds) * qint64(fps);
    if (frames < 1) {
        setError(error, QStringLiteral("Total frames computed < 1."));
        return false;
    }
    if (frames > std::numeric_limits<int>::max()) {
        setError(error, QStringLiteral("Too many frames (FPS × duration)."));
        return false;
    }
    const CardMotion motion = makeCardMotion(int(frames), durationSeconds, spinRate, yawTurns,
                                             spin, yaw, flip, flipCycles);

    const FrameFunction frame = [faces, motion](int index) {
        return renderCardFrame(faces, motion, index);
    };
    return writeAnimatedGif(QStringLiteral("gif_combo_XXXXXX"), motion.frameCount, frame, magick,
                            fps, outputPath, error);
}
