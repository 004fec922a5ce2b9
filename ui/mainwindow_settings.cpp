/*
 * Carries the form's values between the window and the settings store, in both directions. Small
 * tables pair each control with its store key or its stored word, and restoreSettings and
 * rememberSettings both walk these tables, so a control added to one is read and written alike.
 * restoreSettings takes one snapshot of the store and applies only values the form can hold,
 * leaving the control as it is otherwise. rememberSettings connects change signals that write
 * single values back. The custom colour, output format, output folder and window geometry are
 * restored here too, but rememberSettings connects nothing for them.
 */
#include "ui/mainwindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "ui/settingsstore.h"
#include "ui_mainwindow.h"

#include <cmath>

// The form's own values go into the store as words, not as combo positions, so a reordered or
// extended list still reads an older store right.

namespace {

// Ties a combo box to its store key and the words that stand for its items. A word's position in
// the list is the combo index, so the two orders must stay in step.
struct ComboWords
{
    QComboBox* combo;
    QString key;
    QStringList words; // one per item, in item order
};

QList<ComboWords> comboWords(Ui::MainWindow* ui)
{
    // Reordering the items of a combo in the form means reordering its words here. The words
    // themselves must stay as they are, or values already stored no longer match.
    return {
        {ui->comboBackground, settingskeys::background,
         {QStringLiteral("transparent"), QStringLiteral("black"), QStringLiteral("white"),
          QStringLiteral("custom")}},
        {ui->comboEncoder, settingskeys::encoder,
         {QStringLiteral("builtin"), QStringLiteral("imagemagick")}},
        {ui->comboGlobeAxis, settingskeys::globeAxis,
         {QStringLiteral("horizontal"), QStringLiteral("vertical"), QStringLiteral("both")}},
        {ui->comboEasing, settingskeys::easing, {QStringLiteral("linear"), QStringLiteral("ease")}},
    };
}

QList<QPair<QAbstractButton*, QString>> checkBoxes(Ui::MainWindow* ui)
{
    return {{ui->checkCropToContent, settingskeys::crop},
            {ui->checkReverse, settingskeys::reverse},
            {ui->checkBoomerang, settingskeys::boomerang},
            {ui->checkFitTurn, settingskeys::fitTurn}};
}

QList<QPair<QSpinBox*, QString>> intSpins(Ui::MainWindow* ui)
{
    return {{ui->spinFPS, settingskeys::fps},
            {ui->spinLoop, settingskeys::loopCount},
            {ui->spinSizePx, settingskeys::size},
            {ui->spinQuality, settingskeys::quality},
            {ui->spinMaxDegrees, settingskeys::amplitude},
            {ui->spinStartAngle, settingskeys::startAngle}};
}

QList<QPair<QDoubleSpinBox*, QString>> doubleSpins(Ui::MainWindow* ui)
{
    return {{ui->spinDuration, settingskeys::duration},
            {ui->spinYawMax_2, settingskeys::flipCycles},
            {ui->spinYawMax, settingskeys::yawTurns},
            {ui->spinGlobeRotations, settingskeys::globeTurns},
            {ui->spinGlobeZoom, settingskeys::globeZoom},
            {ui->spinHold, settingskeys::hold}};
}

QList<QPair<QAbstractButton*, QString>> motionButtons(Ui::MainWindow* ui)
{
    return {{ui->radioSpin, QStringLiteral("spin")},
            {ui->radioYawSpin, QStringLiteral("yaw")},
            {ui->radioFlipUD, QStringLiteral("flip")},
            {ui->radioOscillate, QStringLiteral("oscillate")},
            {ui->radioGlobe, QStringLiteral("globe")}};
}

// Joins the words of the ticked motions with commas in table order: spin and flip ticked give
// "spin,flip", none ticked gives an empty string. restoreSettings splits the same text, so a word
// must not contain a comma.
QString motionsText(Ui::MainWindow* ui)
{
    QStringList ticked;
    for (const auto& [button, word] : motionButtons(ui))
        if (button && button->isChecked())
            ticked << word;
    return ticked.join(QLatin1Char(','));
}

// A number the control can hold as it is: one outside its range or with more decimals than it
// keeps is not the user's value, and leaves the default.
bool fitsSpin(const QDoubleSpinBox* spin, double value)
{
    // With two decimals, 1.25 scales to 125 and passes, while 1.255 scales to about 125.5 and is
    // refused. The small tolerance lets through binary rounding, such as 0.29 scaling to just
    // under 29.
    const double scale = std::pow(10.0, spin->decimals());
    return std::isfinite(value) && value >= spin->minimum() && value <= spin->maximum()
           && std::abs(value * scale - std::round(value * scale)) < 1e-6;
}

} // namespace

void MainWindow::restoreSettings()
{
    // Everything below reads this one copy, so a write set off by a restored control cannot change
    // what is still to be restored.
    const QVariantMap stored = readAllSettings();
    const auto has = [&stored](const QString& key) { return stored.contains(key); };

    for (const auto& [spin, key] : intSpins(ui)) {
        bool ok = false;
        const int value = stored.value(key).toInt(&ok);
        // The range is tested first because setValue would clamp a number outside it, turning a
        // bad stored value into the minimum or maximum.
        if (spin && has(key) && ok && value >= spin->minimum() && value <= spin->maximum())
            spin->setValue(value);
    }
    for (const auto& [spin, key] : doubleSpins(ui)) {
        bool ok = false;
        const double value = stored.value(key).toDouble(&ok);
        if (spin && has(key) && ok && fitsSpin(spin, value))
            spin->setValue(value);
    }
    // A custom background is taken back only with a colour it can show.
    const QColor custom = QColor::fromString(stored.value(settingskeys::backgroundColour).toString());
    // Rebuilt from red, green and blue alone, which drops any stored transparency. This has to
    // come before the combo loop, which checks the colour before it selects the custom background.
    if (custom.isValid())
        m_customBackground = QColor(custom.red(), custom.green(), custom.blue());
    for (const ComboWords& entry : comboWords(ui)) {
        // A missing key reads as an empty string, which is in no list, so it gives -1 just as an
        // unknown word does, and the combo keeps its selection.
        const int index = entry.words.indexOf(stored.value(entry.key).toString());
        if (entry.combo == ui->comboBackground && index == kCustomBackgroundIndex
            && !m_customBackground.isValid())
            continue;
        if (entry.combo && index >= 0 && index < entry.combo->count())
            entry.combo->setCurrentIndex(index);
    }
    if (ui->editFitUnder && has(settingskeys::fitUnder))
        ui->editFitUnder->setText(stored.value(settingskeys::fitUnder).toString());
    for (const auto& [check, key] : checkBoxes(ui))
        if (check && has(key))
            check->setChecked(stored.value(key).toBool());
    // A stored empty list differs from a missing key: the first asks for every motion to be
    // unticked, the second leaves the form's own ticks.
    if (has(settingskeys::motions)) {
        const QStringList ticked =
            stored.value(settingskeys::motions).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const auto& [button, word] : motionButtons(ui))
            if (button)
                button->setChecked(ticked.contains(word));
    }

    OutputFormat format = OutputFormat::Gif;
    // The stored format is a bare extension, so "gif" becomes ".gif" to be read like the end of a
    // path. If it is not recognised, m_suggestedFormat keeps its value.
    if (formatFromPath(QStringLiteral(".") + stored.value(settingskeys::outputFormat).toString(),
                       &format))
        m_suggestedFormat = format;
    const QString folder = stored.value(settingskeys::outputDir).toString();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        m_outputFolder = folder;

    // Pictures that have gone since are not put back: the field would name nothing.
    const QString back = stored.value(settingskeys::backImage).toString();
    if (ui->editBackPath && !back.isEmpty() && QFileInfo(back).isFile())
        ui->editBackPath->setText(back);
    // The front picture goes in after the format, folder and back picture, so whatever reacts to
    // its text finds those already restored.
    const QString front = stored.value(settingskeys::frontImage).toString();
    if (ui->editImagePath && !front.isEmpty() && QFileInfo(front).isFile())
        ui->editImagePath->setText(front); // the output suggestion and the still follow

    const QByteArray geometry = stored.value(settingskeys::windowGeometry).toByteArray();
    // The flags change only if Qt accepts the stored geometry.
    if (!geometry.isEmpty() && restoreGeometry(geometry)) {
        m_fittedToScreen = false; // checked against the screen again when shown
        m_sizeRestored = true;
    }
}

// Connect once, after restoreSettings: connected earlier, restored values would be written
// straight back.
void MainWindow::rememberSettings()
{
    // Each value is written when it changes, so a run that ends any way at all keeps it.
    for (const auto& [spin, key] : intSpins(ui))
        if (spin)
            connect(spin, &QSpinBox::valueChanged, this,
                    [key = key](int value) { writeSetting(key, value); });
    for (const auto& [spin, key] : doubleSpins(ui))
        if (spin)
            connect(spin, &QDoubleSpinBox::valueChanged, this,
                    [key = key](double value) { writeSetting(key, value); });
    // The lambda holds its own copy of the entry, because the table is a temporary that ends with
    // the loop. An index of -1 yields an empty word, which restoreSettings ignores.
    for (const ComboWords& entry : comboWords(ui))
        if (entry.combo)
            connect(entry.combo, &QComboBox::currentIndexChanged, this,
                    [entry](int index) { writeSetting(entry.key, entry.words.value(index)); });
    if (ui->editFitUnder)
        connect(ui->editFitUnder, &QLineEdit::textChanged, this,
                [](const QString& text) { writeSetting(settingskeys::fitUnder, text.trimmed()); });
    for (const auto& [check, key] : checkBoxes(ui))
        if (check)
            connect(check, &QAbstractButton::toggled, this,
                    [key = key](bool on) { writeSetting(key, on); });
    // All motions share one key, so any toggle writes the whole list afresh.
    for (const auto& pair : motionButtons(ui))
        if (pair.first)
            connect(pair.first, &QAbstractButton::toggled, this,
                    [this] { writeSetting(settingskeys::motions, motionsText(ui)); });
    if (ui->editImagePath)
        connect(ui->editImagePath, &QLineEdit::textChanged, this, [](const QString& text) {
            const QFileInfo info(text.trimmed());
            // A half-typed path writes nothing and the last good picture stays stored; only an
            // emptied field clears it. The absolute path keeps its meaning when the program starts
            // in another folder.
            if (info.isFile())
                writeSetting(settingskeys::frontImage, info.absoluteFilePath());
            else if (text.trimmed().isEmpty())
                writeSetting(settingskeys::frontImage, QString());
        });
    if (ui->editBackPath)
        connect(ui->editBackPath, &QLineEdit::textChanged, this, [](const QString& text) {
            const QFileInfo info(text.trimmed());
            if (info.isFile())
                writeSetting(settingskeys::backImage, info.absoluteFilePath());
            else if (text.trimmed().isEmpty())
                writeSetting(settingskeys::backImage, QString());
        });
}
