#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>

#include <functional>

#include "ui/motionpreview.h"
#include "ui/picturedrop.h"
#include "ui/sizeestimate.h"
#include "ui_mainwindow.h"

namespace {

// Calls `changed` in `receiver`'s context whenever a control that shapes the motion changes: the
// back picture and every value, motion and mode of the form (not the front picture, the output
// or the field of view).
void connectMotionControls(Ui::MainWindow* ui, QObject* receiver, const std::function<void()>& changed)
{
    if (ui->editBackPath)
        QObject::connect(ui->editBackPath, &QLineEdit::textChanged, receiver, changed);
    for (QSpinBox* spin : { ui->spinFPS, ui->spinSizePx, ui->spinMaxDegrees, ui->spinStartAngle })
        if (spin)
            QObject::connect(spin, &QSpinBox::valueChanged, receiver, changed);
    for (QDoubleSpinBox* spin : { ui->spinDuration, ui->spinYawMax, ui->spinYawMax_2,
                                  ui->spinGlobeRotations, ui->spinGlobeZoom, ui->spinHold })
        if (spin)
            QObject::connect(spin, &QDoubleSpinBox::valueChanged, receiver, changed);
    for (QComboBox* combo : { ui->comboBackground, ui->comboGlobeAxis, ui->comboEasing })
        if (combo)
            QObject::connect(combo, &QComboBox::currentIndexChanged, receiver, changed);
    for (QAbstractButton* button :
         std::initializer_list<QAbstractButton*>{ ui->checkCropToContent, ui->radioSpin,
                                                  ui->radioOscillate, ui->radioYawSpin,
                                                  ui->radioFlipUD, ui->radioGlobe,
                                                  ui->radioSimBackface,
                                                  ui->radioSimBackfaceUpsideDown,
                                                  ui->checkReverse, ui->checkBoomerang,
                                                  ui->checkFitTurn })
        if (button)
            QObject::connect(button, &QAbstractButton::toggled, receiver, changed);
}

} // namespace

void MainWindow::setupLivePreview()
{
    if (ui->lblPreview) {
        m_motionPreview = new MotionPreview(
            ui->lblPreview, [this] { return readGenerateRequest(); },
            [this] { updateSourcePreview(ui->editImagePath ? ui->editImagePath->text() : QString()); },
            [this] { return isGenerating(); }, this);
        m_motionPreview->setObjectName(QStringLiteral("motionPreview"));
        connect(this, &MainWindow::generationFinished, m_motionPreview, &MotionPreview::runEnded);

        // Every control that goes into the request; the output name and the field of view do
        // not change the motion. The front-image field tells the preview from its own slot.
        MotionPreview* preview = m_motionPreview;
        const auto changed = [preview] { preview->formChanged(); };
        connectMotionControls(ui, preview, changed);
        // A picture restored at start plays as soon as the window is up.
        if (ui->editImagePath && !ui->editImagePath->text().isEmpty())
            preview->formChanged();
    }

    if (ui->lblEstimate) {
        // The estimate follows every value the preview follows, and the output's format,
        // encoder and quality besides.
        m_sizeEstimate = new SizeEstimate(
            ui->lblEstimate, [this] { return readGenerateRequest(); },
            [this] { return isGenerating(); }, this);
        m_sizeEstimate->setObjectName(QStringLiteral("sizeEstimate"));
        SizeEstimate* estimate = m_sizeEstimate;
        connect(this, &MainWindow::generationFinished, estimate, &SizeEstimate::runEnded);
        const auto changed = [estimate] { estimate->formChanged(); };
        connectMotionControls(ui, estimate, changed);
        for (QLineEdit* edit : { ui->editImagePath, ui->editOutputPath, ui->editFitUnder })
            if (edit)
                connect(edit, &QLineEdit::textChanged, estimate, changed);
        if (ui->spinQuality)
            connect(ui->spinQuality, &QSpinBox::valueChanged, estimate, changed);
        if (ui->comboEncoder)
            connect(ui->comboEncoder, &QComboBox::currentIndexChanged, estimate, changed);
        estimate->formChanged(); // the values restored at start
    }

    new PictureDrop(this, { ui->btnBrowseBack, ui->editBackPath },
                    [this](const QString& path) { takeFrontImage(path); },
                    [this](const QString& path) { takeBackImage(path); },
                    [this](const QString& reason) {
                        if (QStatusBar* bar = statusBar())
                            bar->showMessage(reason, 5000);
                    });
}
