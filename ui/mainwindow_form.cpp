/*
 * Turns the form's state into output options and keeps the window itself in step with it:
 * shortcuts, size, and which controls can be used. outputOptionsFromForm is the one reading of the
 * output fields here, and updateOutputChoice relies on it to enable controls and label the
 * Generate button. The two availability methods pass their verdicts through setAvailable, which
 * swaps a control's tooltip for the reason it is off. For sizing, setupReflow creates the object
 * that arranges the form's columns, and fitToScreen uses it, when present, to choose the window's
 * minimum and opening size.
 */
#include "ui/mainwindow.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>

#include "output/imagemagick/imagemagick.h"
#include "output/sizelimit.h"
#include "ui/formreflow.h"
#include "ui_mainwindow.h"

#include <algorithm>

namespace {

// The tooltip the form gives a control, kept while the window shows another one in its place.
const char* const kBaseToolTip = "rotoloopBaseToolTip";

// Enables or disables a control and shows why as its tooltip while it is off. A null widget is
// skipped, so callers pass form members unchecked.
void setAvailable(QWidget* widget, bool available, const QString& why)
{
    if (!widget)
        return;
    // Saved on the first call only. Saving it again while the control is off would store the
    // reason as the base tooltip, and the form's own text would be lost.
    if (!widget->property(kBaseToolTip).isValid())
        widget->setProperty(kBaseToolTip, widget->toolTip());
    widget->setEnabled(available);
    widget->setToolTip(available ? widget->property(kBaseToolTip).toString() : why);
}

} // namespace

OutputOptions MainWindow::outputOptionsFromForm() const
{
    OutputOptions options;
    const QString output = ui->editOutputPath ? ui->editOutputPath->text().trimmed() : QString();
    OutputFormat format = OutputFormat::Gif;
    // An empty field uses the last recognised format, so clearing "a.webp" still leaves WebP
    // chosen. A non-empty name with an unrecognised ending counts as GIF here;
    // on_btnGenerate_clicked refuses such a name separately.
    if (!formatFromPath(output, &format))
        format = output.isEmpty() ? m_suggestedFormat : OutputFormat::Gif;
    options.format = format;
    options.encoder = ui->comboEncoder && ui->comboEncoder->currentIndex() == 1
                          ? GifEncoder::ImageMagick
                          : GifEncoder::BuiltIn;
    if (ui->spinQuality)
        options.quality = std::clamp(ui->spinQuality->value(), kMinQuality, kMaxQuality);
    // A limit that is not a size is refused when Generate is pressed; until then it is none.
    if (ui->editFitUnder && !parseByteLimit(ui->editFitUnder->text(), &options.maxBytes))
        options.maxBytes = 0;
    if (ui->spinLoop)
        options.loopCount = std::clamp(ui->spinLoop->value(), kLoopForever, kMaxLoopCount);
    return options;
}

void MainWindow::setupKeyboard()
{
    struct Shortcut
    {
        QList<QKeySequence> keys;
        std::function<void()> act;
    };
    // The returned function holds a copy of the button pointer, so it stays usable after
    // setupKeyboard returns. startRun disables Generate, so Ctrl+Return does nothing during a run.
    const auto clicker = [](QAbstractButton* button) {
        return [button] {
            if (button && button->isEnabled())
                button->click();
        };
    };
    const Shortcut shortcuts[] = {
        {{QKeySequence(Qt::CTRL | Qt::Key_O)}, clicker(ui->btnBrowseImage)},
        {{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)}, clicker(ui->btnBrowseBack)},
        {{QKeySequence(Qt::CTRL | Qt::Key_S)}, clicker(ui->btnBrowseOutput)},
        {{QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
         clicker(ui->btnGenerate)},
        {{QKeySequence(Qt::Key_Escape)}, [this] { cancelRun(); }},
        {{QKeySequence(Qt::CTRL | Qt::Key_Q)}, [this] { close(); }},
        {{QKeySequence(Qt::Key_F1)}, [this] { showHelp(); }},
    };
    for (const Shortcut& shortcut : shortcuts) {
        auto* action = new QAction(this);
        action->setShortcuts(shortcut.keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, shortcut.act);
        addAction(action);
    }
}

// The text is written out separately from the table in setupKeyboard, so a changed shortcut has to
// be changed here too.
void MainWindow::showHelp()
{
    QMessageBox::information(
        this, tr("Rotoloop Keyboard"),
        tr("Ctrl+O\tchoose the front picture\n"
           "Ctrl+Shift+O\tchoose the back picture\n"
           "Ctrl+S\tchoose the file to save to\n"
           "Ctrl+Return\tgenerate\n"
           "Escape\tcancel a run\n"
           "Ctrl+Q\tquit\n\n"
           "Tab moves through the controls, Space ticks a motion, Return presses the button "
           "in focus. Every control tells what it does when the pointer rests on it."),
        QMessageBox::Ok);
}

// With a preview minimum of 300, spacing of 6 and side margins of 9 each, the result is 300 + 6 +
// 9 + 9 = 324. Without an outer layout it is 0.
int MainWindow::besideFormWidth() const
{
    // The preview column and what the window's outer layout puts around the two.
    const QLayout* outer = centralWidget() ? centralWidget()->layout() : nullptr;
    if (!outer)
        return 0;
    const QMargins margins = outer->contentsMargins();
    const int preview = ui->previewLayout ? ui->previewLayout->minimumSize().width() : 0;
    return preview + outer->spacing() + margins.left() + margins.right();
}

void MainWindow::setupReflow()
{
    if (!ui->formScroll || !ui->controlsLayout || !centralWidget())
        return;
    // The width is handed over as a function rather than a number, so it can be worked out afresh
    // from the current layout whenever it is called.
    m_reflow = new FormReflow(centralWidget(), ui->formScroll, ui->controlsLayout,
                              [this] { return besideFormWidth(); }, this);
    m_reflow->setObjectName(QStringLiteral("formReflow"));
}

void MainWindow::fitToScreen()
{
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown || !ui->formScroll || !ui->formWidget)
        return;
    const QSize available = shown->availableGeometry().size();

    // The least the window needs is the form in one column beside the preview; on a screen
    // smaller still the form scrolls.
    if (m_reflow)
        m_reflow->setLargestWidth(std::max(available.width() - besideFormWidth(), 120));
    // A third of the screen height, but at most 160: a screen 1080 high gives 160, one 300 high
    // gives 100.
    ui->formScroll->setMinimumHeight(std::min(160, available.height() / 3));

    // The window never asks for more than the screen has; the size it opens at fits too, and
    // is wide enough for the form's two columns where the screen has room for them (a size the
    // user left it at is kept).
    setMinimumSize(QSize(0, 0));
    // The hint is taken after the old minimum is cleared and the scroll area's minimum height is
    // set, so it reflects the new height. Its width is replaced below when the form can reflow.
    QSize least = minimumSizeHint();
    if (m_reflow)
        least.setWidth(std::min(m_reflow->narrowWidth(), m_reflow->largestWidth())
                       + besideFormWidth());
    least = least.boundedTo(available);
    setMinimumSize(least);
    QSize wanted = size();
    if (m_reflow && !m_sizeRestored)
        wanted.setWidth(std::max(wanted.width(), m_reflow->wideWidth() + besideFormWidth()));
    // The order matters: the size is first cut to the screen less 40 pixels of height, then raised
    // to the minimum, which wins. With 1080 available, a wanted height of 1200 becomes 1040, but a
    // minimum of 1060 lifts it to 1060.
    const QSize fitted = wanted.boundedTo(available - QSize(0, 40)).expandedTo(least);
    if (fitted != size())
        resize(fitted);
    if (m_reflow)
        m_reflow->reflow();
}

// Globe outranks the rest, and the card motions (spin, yaw spin, flip) outrank Oscillate. Controls
// are only disabled, never unticked, so the user's choices return when the globe is switched off.
void MainWindow::updateMotionAvailability()
{
    const bool globe = ui->radioGlobe && ui->radioGlobe->isChecked();
    const bool card = (ui->radioSpin && ui->radioSpin->isChecked())
                      || (ui->radioYawSpin && ui->radioYawSpin->isChecked())
                      || (ui->radioFlipUD && ui->radioFlipUD->isChecked());
    const QString globeWins =
        tr("Ignored while Globe Spin is ticked: the globe wins over every other motion.");
    const QString aloneOnly =
        tr("Ignored while Full 360\u00b0 Spin, Left Right Spin or Flip is ticked: Oscillate "
           "plays only alone.");

    for (QWidget* widget : std::initializer_list<QWidget*>{
             ui->radioSpin, ui->radioFlipUD, ui->spinYawMax_2, ui->radioYawSpin, ui->spinYawMax})
        setAvailable(widget, !globe, globeWins);
    const bool spin = ui->radioSpin && ui->radioSpin->isChecked();
    // Needs spin ticked and globe off. When both conditions fail, the globe is the reason given,
    // since ticking spin would not help until the globe is off.
    setAvailable(ui->checkFitTurn, spin && !globe,
                 globe ? globeWins
                       : tr("Only with Full 360\u00b0 Spin, the motion that turns the corners out "
                            "of the frame."));
    setAvailable(ui->radioOscillate, !globe && !card, globe ? globeWins : aloneOnly);
    setAvailable(ui->spinMaxDegrees, !globe && !card, globe ? globeWins : aloneOnly);
}

// onOutputChanged calls this when the output name changes. It alters the Generate button's text
// but not its enabled state, so editing the name during a run cannot switch the button back on.
void MainWindow::updateOutputChoice()
{
    const OutputOptions options = outputOptionsFromForm();
    const bool gif = options.format == OutputFormat::Gif;
    const QString gifOnly = tr("The encoder applies to GIF only: a %1 is always written by the "
                               "program itself.")
                                .arg(formatName(options.format));
    setAvailable(ui->comboEncoder, gif, gifOnly);
    setAvailable(ui->lblEncoder, gif, gifOnly);
    setAvailable(ui->spinLoop, formatHasLoopCount(options.format),
                 tr("MP4 and WebM have no loop count: whether a video plays again is up to its "
                    "player (on a web page, the video element's loop attribute)."));
    // ImageMagick reduces the colours and dithers in its own way, whatever the form says: a box
    // that changes nothing is shown as such.
    setAvailable(ui->spinQuality, !options.usesImageMagick(),
                 tr("ImageMagick has its own quality: it chooses the colours and dithers them "
                    "itself, so Quality applies to the built-in encoder and to WebP only."));
    // The link shows only when ImageMagick would be used and is not found. The search comes second
    // in the condition, so it is skipped when the built-in encoder is in use.
    if (ui->lblTipLink)
        ui->lblTipLink->setVisible(options.usesImageMagick() && findImageMagick().isEmpty());
    if (ui->btnGenerate)
        ui->btnGenerate->setText(tr("Generate %1").arg(formatName(options.format)));
}
