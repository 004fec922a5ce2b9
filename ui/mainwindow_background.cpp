#include "ui/mainwindow.h"

#include <QColorDialog>
#include <QComboBox>
#include <QPainter>
#include <QPixmap>

#include "ui/motionpreview.h"
#include "ui/settingsstore.h"
#include "ui/sizeestimate.h"
#include "ui_mainwindow.h"

// The background choice's last entry, "Custom...", opens a colour dialog each time it is chosen,
// also when it already is the choice; the colour is remembered beside the choice.

void MainWindow::setupCustomBackground()
{
    QComboBox* combo = ui->comboBackground;
    if (!combo || combo->count() <= kCustomBackgroundIndex)
        return;
    m_backgroundBeforeCustom = combo->currentIndex() == kCustomBackgroundIndex
                                   ? 0
                                   : combo->currentIndex();
    connect(combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index != kCustomBackgroundIndex)
            m_backgroundBeforeCustom = index;
    });
    connect(combo, &QComboBox::activated, this, [this](int index) {
        if (index == kCustomBackgroundIndex)
            chooseCustomBackground();
    });
    showCustomBackground();
}

void MainWindow::chooseCustomBackground()
{
    const QColor start = m_customBackground.isValid() ? m_customBackground : QColor(Qt::white);
    const QColor chosen = QColorDialog::getColor(start, this, tr("Background Colour"));
    if (!chosen.isValid()) {
        // Cancelled: the choice goes back to what it was, unless a colour was chosen before.
        if (!m_customBackground.isValid() && ui->comboBackground)
            ui->comboBackground->setCurrentIndex(m_backgroundBeforeCustom);
        return;
    }
    setCustomBackground(chosen);
}

void MainWindow::setCustomBackground(const QColor& colour)
{
    if (!colour.isValid() || !ui->comboBackground)
        return;
    // An animation's background is opaque or fully transparent; a colour is taken without alpha.
    QColor opaque = colour;
    opaque.setAlpha(255);
    const bool changed = opaque != m_customBackground
                         || ui->comboBackground->currentIndex() != kCustomBackgroundIndex;
    m_customBackground = opaque;
    writeSetting(settingskeys::backgroundColour, opaque.name(QColor::HexRgb));
    showCustomBackground();
    if (ui->comboBackground->currentIndex() != kCustomBackgroundIndex) {
        ui->comboBackground->setCurrentIndex(kCustomBackgroundIndex); // the preview follows
        return;
    }
    // The same entry with another colour: nothing in the combo changed, so tell those that follow.
    if (changed) {
        if (m_motionPreview)
            m_motionPreview->formChanged();
        if (m_sizeEstimate)
            m_sizeEstimate->formChanged();
    }
}

void MainWindow::showCustomBackground()
{
    QComboBox* combo = ui->comboBackground;
    if (!combo || combo->count() <= kCustomBackgroundIndex)
        return;
    if (!m_customBackground.isValid()) {
        combo->setItemIcon(kCustomBackgroundIndex, QIcon());
        combo->setItemData(kCustomBackgroundIndex, tr("Choose a colour of your own."), Qt::ToolTipRole);
        return;
    }
    QPixmap swatch(16, 16);
    swatch.fill(m_customBackground);
    QPainter painter(&swatch);
    painter.setPen(QColor(Qt::darkGray));
    painter.drawRect(0, 0, 15, 15);
    painter.end();
    combo->setItemIcon(kCustomBackgroundIndex, QIcon(swatch));
    combo->setItemData(kCustomBackgroundIndex,
                       tr("%1: choose again to change it.").arg(m_customBackground.name(QColor::HexRgb)),
                       Qt::ToolTipRole);
}
