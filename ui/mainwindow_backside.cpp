#include "ui/mainwindow.h"

#include <QPointer>
#include <QRadioButton>

#include "render/backside.h"
#include "ui/backsidemode.h"
#include "ui/settingsstore.h"

namespace {

const QString kNormalRadio = QStringLiteral("radioSimBackface");
const QString kUpsideDownRadio = QStringLiteral("radioSimBackfaceUpsideDown");

QString backsideStatusText(BacksideMode mode)
{
    switch (mode) {
    case BacksideMode::Normal:
        return MainWindow::tr("Backside mode: Normal");
    case BacksideMode::UpsideDown:
        return MainWindow::tr("Backside mode: Upside-down");
    case BacksideMode::Off:
        break;
    }
    return MainWindow::tr("Backside mode: OFF");
}

int storedBacksideMode()
{
    return readSetting(settingskeys::backfaceMode, 0).toInt();
}

void storeBacksideMode(BacksideMode mode)
{
    writeSetting(settingskeys::backfaceMode, static_cast<int>(mode));
}

// One handler serves both radios, each seeing the other as `other`. Checking one radio unchecks
// the other, whose own handler then runs inside this call; that inner run finds the newly checked
// radio and stays silent, so a switch shows one message and stores the new radio's mode.
void onBacksideToggled(MainWindow* window, bool on, BacksideMode own,
                       const QPointer<QRadioButton>& other, BacksideMode otherMode)
{
    if (on && other)
        other->setChecked(false);

    const bool otherChecked = other && other->isChecked();
    storeBacksideMode(on ? own : otherChecked ? otherMode : BacksideMode::Off);

    if (on)
        window->logStatus(backsideStatusText(own));
    else if (!otherChecked)
        window->logStatus(backsideStatusText(BacksideMode::Off));
}

} // namespace

void MainWindow::setupBacksideRadios()
{
    // The radios are looked up among all descendants, so either may be missing from the form.
    QRadioButton* normal = findChild<QRadioButton*>(kNormalRadio, Qt::FindChildrenRecursively);
    QRadioButton* upsideDown =
        findChild<QRadioButton*>(kUpsideDownRadio, Qt::FindChildrenRecursively);
    if (!normal && !upsideDown)
        return;

    // They share their parent with the mode radios; each toggles on its own like a check box.
    if (normal)
        normal->setAutoExclusive(false);
    if (upsideDown)
        upsideDown->setAutoExclusive(false);

    // Restored before the handlers are connected, so start-up writes nothing and shows nothing.
    const int stored = storedBacksideMode();
    if (normal && stored == static_cast<int>(BacksideMode::Normal))
        normal->setChecked(true);
    else if (upsideDown && stored == static_cast<int>(BacksideMode::UpsideDown))
        upsideDown->setChecked(true);

    const QPointer<QRadioButton> normalRef(normal);
    const QPointer<QRadioButton> upsideDownRef(upsideDown);
    if (normal)
        connect(normal, &QAbstractButton::toggled, this, [this, upsideDownRef](bool on) {
            onBacksideToggled(this, on, BacksideMode::Normal, upsideDownRef,
                              BacksideMode::UpsideDown);
        });
    if (upsideDown)
        connect(upsideDown, &QAbstractButton::toggled, this, [this, normalRef](bool on) {
            onBacksideToggled(this, on, BacksideMode::UpsideDown, normalRef, BacksideMode::Normal);
        });
}

bool MainWindow::readBacksideMode()
{
    if (const auto* normal = findChild<QRadioButton*>(kNormalRadio, Qt::FindChildrenRecursively);
        normal && normal->isChecked())
        return true;
    if (const auto* upsideDown =
            findChild<QRadioButton*>(kUpsideDownRadio, Qt::FindChildrenRecursively);
        upsideDown && upsideDown->isChecked())
        return true;
    // Neither radio on (or none there): the stored value decides, even one the radios cannot show.
    return storedBacksideMode() != static_cast<int>(BacksideMode::Off);
}

QString MainWindow::makeBacksideImage(const QString& frontPath, const QString& backPath,
                                      bool simulate, QString* error)
{
    return resolveBacksideImage(frontPath, backPath, simulate, error);
}

bool MainWindow::readBacksideUpsideDown()
{
    if (const auto* radio = findChild<QRadioButton*>(kUpsideDownRadio, Qt::FindChildrenRecursively))
        return radio->isChecked();
    return storedBacksideMode() == static_cast<int>(BacksideMode::UpsideDown);
}
