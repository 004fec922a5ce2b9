#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QStyle>

#include "ui/appearance.h"
#include "ui/motionpreview.h"
#include "ui/sizeestimate.h"
#include "ui_mainwindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    // setupUi ends with connectSlotsByName: that is what wires editImagePath's textChanged.
    ui->setupUi(this);
    setupBacksideRadios();

    if (ui->lblPreview)
        showStartupBanner(ui->lblPreview, bannerResource());

    // All radio buttons share one parent, so Qt would make them one exclusive set; the mode radios
    // combine freely (flip and yaw together, or none at all). They are not put in a button group
    // either: a group, exclusive or not, lets only its checked button take Tab focus, and the
    // others could not be reached from the keyboard.
    // Since they combine like check boxes they look like check boxes: square indicators.
    for (QRadioButton* radio :
         {ui->radioSpin, ui->radioOscillate, ui->radioYawSpin, ui->radioFlipUD, ui->radioGlobe})
        if (radio) {
            radio->setAutoExclusive(false);
            radio->setProperty("combines", true);
            radio->style()->unpolish(radio);
            radio->style()->polish(radio);
        }

    // The form as it was left, before anything listens to its changes: restoring writes
    // nothing back and starts no preview of its own.
    restoreSettings();
    rememberSettings();
    setupCustomBackground();

    if (ui->editOutputPath) {
        connect(ui->editOutputPath, &QLineEdit::textEdited, this, &MainWindow::onOutputEdited);
        connect(ui->editOutputPath, &QLineEdit::textChanged, this, &MainWindow::onOutputChanged);
    }
    if (ui->comboEncoder)
        connect(ui->comboEncoder, &QComboBox::currentIndexChanged, this,
                &MainWindow::updateOutputChoice);
    for (QRadioButton* radio :
         {ui->radioSpin, ui->radioOscillate, ui->radioYawSpin, ui->radioFlipUD, ui->radioGlobe})
        if (radio)
            connect(radio, &QAbstractButton::toggled, this, &MainWindow::updateMotionAvailability);
    updateMotionAvailability();
    updateOutputChoice();

    setupKeyboard();
    connectUiActions();
    setupLivePreview();
    setupReflow();
    fitToScreen();
}

MainWindow::~MainWindow()
{
    // A run still going is cancelled and waited for before the form it reports to goes away.
    delete m_run;
    m_run = nullptr;
    // Its frames are drawn from the form's request; they stop before the form goes.
    delete m_motionPreview;
    m_motionPreview = nullptr;
    delete m_sizeEstimate;
    m_sizeEstimate = nullptr;
    delete ui;
}

void MainWindow::connectUiActions()
{
    struct Action {
        QAbstractButton* button;
        void (MainWindow::*slot)();
    };
    const Action actions[] = {
        {ui->btnBrowseImage, &MainWindow::on_btnBrowseImage_clicked},
        {ui->btnBrowseBack, &MainWindow::on_btnBrowseBack_clicked},
        {ui->btnBrowseOutput, &MainWindow::on_btnBrowseOutput_clicked},
        {ui->btnGenerate, &MainWindow::on_btnGenerate_clicked},
    };

    // connectSlotsByName has already wired these buttons, and this slot may run again: drop every
    // link from a button to the window first, so that one click runs its slot exactly once.
    for (const Action& action : actions)
        if (action.button)
            QObject::disconnect(action.button, nullptr, this, nullptr);
    for (const Action& action : actions)
        if (action.button)
            connect(action.button, &QAbstractButton::clicked, this, action.slot,
                    Qt::UniqueConnection);
}

void MainWindow::logStatus(const QString& message)
{
    if (QStatusBar* bar = statusBar())
        bar->showMessage(message, 5000);
    qDebug().noquote() << "[Rotoloop]" << message;
}
