#include "ui/appearance.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QStyleFactory>

QString appIconResource()
{
    return QStringLiteral(":/icons/appicon.png");
}

QString bannerResource()
{
    return QStringLiteral(":/icons/rotoloop.png");
}

QString applicationStyleSheet()
{
    // As designed, stray indentation of the hover width included, less one shadow on the focused
    // indicator: Qt style sheets have no box-shadow, so it never showed and only printed a warning.
    // Two rules follow the designed ones: without the first, a ticked choice that is switched off
    // looked exactly like an unticked one; the second gives buttons that combine freely (marked
    // with the "combines" property) the square of a check box.
    return QStringLiteral(R"css(
/* Make checkbox and radio indicators big enough and visible on dark bg */
QCheckBox::indicator,
QRadioButton::indicator {
    width: 10px;
    height: 10px;
    border: 2px solid #AAAAAA;      /* crisp white outline */
    background: #AAAAAA;
}

/* Keep the radio circular; checkbox stays square */
QRadioButton::indicator {
    border-radius: 6px;
}

/* Checked states — use a clear accent so it's obvious */
QCheckBox::indicator:checked {
    background: #0000ff;             /*  fill when checked */
}

QRadioButton::indicator:checked {
    background: #0000ff;
}

/* Hover/focus feedback so they pop on dark UI */
QCheckBox::indicator:hover,
QRadioButton::indicator:hover {

     width: 12px;
    height: 12px;
}

QCheckBox::indicator:focus,
QRadioButton::indicator:focus {
    outline: none;
}

/* Disabled fallback */
QCheckBox::indicator:disabled,
QRadioButton::indicator:disabled {
    border-color: #AAAAAA;
    background: rgba(255,255,255,0.5);
}

/* A ticked choice that is switched off still shows its tick, greyed */
QCheckBox::indicator:checked:disabled,
QRadioButton::indicator:checked:disabled {
    background: #8080c0;
}

/* Choices that combine are square like a check box, whatever their class */
QRadioButton[combines="true"]::indicator {
    border-radius: 0px;
}

)css");
}

void applyApplicationLook(QApplication& app)
{
    // A style the factory cannot create leaves Qt's default; start-up goes on either way.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(applicationStyleSheet());
    QApplication::setWindowIcon(QIcon(appIconResource()));
}

void showStartupBanner(QLabel* label, const QString& picturePath)
{
    QPixmap banner(picturePath);
    // On a screen of twice the density (or more) the banner drawn at twice the size, shown at the
    // same size: sharp rather than blown up.
    const QString sharper = QString(picturePath).replace(QLatin1String(".png"), QLatin1String("@2x.png"));
    if (!banner.isNull() && label->devicePixelRatioF() > 1.0 && sharper != picturePath) {
        QPixmap twice(sharper);
        if (twice.size() == banner.size() * 2) {
            twice.setDevicePixelRatio(2.0);
            banner = twice;
        }
    }
    if (banner.isNull()) {
        label->setText(QStringLiteral("Preview"));
        label->setAlignment(Qt::AlignCenter);
        return;
    }
    label->setPixmap(banner);
    label->setAlignment(Qt::AlignCenter);
    label->setScaledContents(false);
}
