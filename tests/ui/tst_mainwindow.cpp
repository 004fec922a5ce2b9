// The main window as built: the form's widgets, layouts and defaults, the freely combining mode
// radios, the single connection per push button, the status channel and the start-up banner.

#include <QtTest>

#include <QButtonGroup>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QSpinBox>
#include <QStandardPaths>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaEnum>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

#include "logcapture.h"
#include "testutils.h"
#include "ui/appearance.h"
#include "ui/formreflow.h"
#include "ui/mainwindow.h"

namespace {

// QObject::receivers is protected; a member pointer formed through a subclass reaches it legally.
struct SignalReceivers : QObject
{
    // Returns how many connections end at `signal`, so a slot connected twice counts as two. The
    // argument must be in the form the SIGNAL() macro makes, such as SIGNAL(clicked(bool)). The
    // pointer named through the subclass still has the type of a QObject member, so it can be
    // applied to a sender of any class without a cast.
    static int count(const QObject* sender, const char* signal)
    {
        return (sender->*(&SignalReceivers::receivers))(signal);
    }
};

// Packs the four parts of a size policy into one string, so a table row can state them together: a
// button that may grow sideways but has a fixed height reads "Minimum/Fixed 0/0". Horizontal comes
// before vertical in both pairs, the policies first and then the stretch factors.
QString policyText(const QWidget* widget)
{
    const QSizePolicy policy = widget->sizePolicy();
    const QMetaEnum names = QMetaEnum::fromType<QSizePolicy::Policy>();
    // The first arg call fills %1 and %2 in one go; the two after it take the lowest marker still
    // left, %3 and then %4, so their order matters.
    return QStringLiteral("%1/%2 %3/%4")
        .arg(QLatin1String(names.valueToKey(policy.horizontalPolicy())),
             QLatin1String(names.valueToKey(policy.verticalPolicy())))
        .arg(policy.horizontalStretch())
        .arg(policy.verticalStretch());
}

// One layout item as text: the object name of its widget or layout, or the spacer's size hint and
// policies; a non-default alignment is appended in hex.
QString itemText(QLayoutItem* item)
{
    // Stays empty for a widget or layout without an object name, so an unnamed item still takes
    // its place in the list and shows up as a mismatch.
    QString text;
    // A layout item is a widget, a nested layout or a spacer, and the accessors for the other two
    // kinds return null, so at most one branch applies.
    if (QWidget* widget = item->widget()) {
        text = widget->objectName();
    } else if (QLayout* layout = item->layout()) {
        text = layout->objectName();
    } else if (QSpacerItem* spacer = item->spacerItem()) {
        const QMetaEnum names = QMetaEnum::fromType<QSizePolicy::Policy>();
        const QSize hint = spacer->sizeHint();
        // A horizontal stretch comes out as "spacer 40x20 Expanding/Minimum", the form that
        // layouts_data writes for it.
        text = QStringLiteral("spacer %1x%2 %3/%4")
                   .arg(hint.width())
                   .arg(hint.height())
                   .arg(QLatin1String(names.valueToKey(spacer->sizePolicy().horizontalPolicy())),
                        QLatin1String(names.valueToKey(spacer->sizePolicy().verticalPolicy())));
    }
    // No alignment means that the item fills its cell, and nothing is appended. Otherwise the
    // flags are added up: centred both ways is 0x80 + 0x4 and reads "align=0x84", centred sideways
    // only reads "align=0x4".
    if (item->alignment())
        text += QStringLiteral(" align=0x%1").arg(int(item->alignment()), 0, 16);
    return text;
}

// The order here is the order of the lists that checkedModes and the `enabled` helper in
// modeRadiosCombineFreely build. Expected lists must follow it, with radioYawSpin before
// radioFlipUD, although the form creates those two the other way round.
QStringList radioNames()
{
    return {QStringLiteral("radioSpin"), QStringLiteral("radioOscillate"),
            QStringLiteral("radioYawSpin"), QStringLiteral("radioFlipUD"),
            QStringLiteral("radioGlobe")};
}

// Lists the ticked mode radios in the order of radioNames, whatever order they were clicked in.
// Each of those names must exist in the window, since the lookup result is used at once.
QStringList checkedModes(const MainWindow& window)
{
    QStringList checked;
    for (const QString& name : radioNames())
        if (window.findChild<QRadioButton*>(name)->isChecked())
            checked << name;
    return checked;
}

// A real mouse click on the indicator of a radio button (the widget may be wider than its text,
// so its centre can lie outside the clickable part).
void clickRadio(QRadioButton* radio)
{
    // Seven pixels in from the left edge at half height lands on the indicator, given a
    // left-to-right layout that draws it at the left.
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(7, radio->height() / 2));
}

// The box around all pixels of `image` that differ from `background`, ignoring a border of
// `inset` pixels.
QRect contentBox(const QImage& image, QRgb background, int inset)
{
    // Starts as a null rectangle, and uniting with a null one yields the other, so the first
    // differing pixel sets the box and later ones only widen it. If no pixel differs, or the inset
    // leaves nothing to scan, the result stays null. Pixels are compared exactly, alpha included.
    QRect box;
    for (int y = inset; y < image.height() - inset; ++y)
        for (int x = inset; x < image.width() - inset; ++x)
            if (image.pixel(x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

} // namespace

// Checks the built window from outside, by object names, Qt properties and simulated clicks. Each
// test makes a fresh MainWindow, except the banner fallback, which needs only a label. Qt Test
// pairs a slot with the one of the same name ending in _data and runs it once per row, and in the
// two table tests the row's tag is itself the object name to look up.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so the defaults compared
    // below do not depend on what an earlier window may have stored.
    void init() { testutils::clearSettingsStore(); }
    void formWidgets_data();
    void formWidgets();
    void layouts_data();
    void layouts();
    void creationOrder();
    void windowFrame();
    void tipLink();
    void tipLinkOnlyWhenImageMagickIsMissing_data();
    void tipLinkOnlyWhenImageMagickIsMissing();
    void modeRadiosCombineFreely();
    void radiosAreNeitherExclusiveNorGrouped();
    void fieldOfViewIsShownOnly();
    void oneConnectionPerButton();
    void logStatusShowsAndLogs();
    void startupBannerCentredUnscaled();
    void bannerFallsBackToPreviewText();
};

// One row per widget, tagged with its object name. The map lists only what that row checks, so a
// property left out is not tested. Three keys are no Qt properties but are worked out by
// formWidgets itself: "policy", "ownLayoutDirection" and "items".
void TestMainWindow::formWidgets_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QVariantMap>("properties");

    const auto policy = [](const char* text) { return QVariant(QString::fromLatin1(text)); };
    const auto size = [](int w, int h) { return QVariant(QSize(w, h)); };
    // fromValue keeps the Qt enum or flags type, here and for the frame shapes below, so the
    // expected value has the same type as the one the widget's property returns.
    const auto align = [](Qt::Alignment a) { return QVariant::fromValue(a); };
    const QVariant hline = QVariant::fromValue(QFrame::HLine);
    const QVariant sunken = QVariant::fromValue(QFrame::Sunken);
    // Written as an escape, so the degree sign does not depend on the encoding this source is read
    // in.
    const QString deg = QStringLiteral("\u00b0");

    // "policy" is horizontal/vertical policy and stretch; "items" the combo texts (no item data).
    QTest::newRow("btnBrowseImage") << "QPushButton"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"minimumSize", size(125, 32)},
                       {"text", "Front Image"}};
    QTest::newRow("editImagePath") << "QLineEdit"
        << QVariantMap{{"policy", policy("Expanding/Fixed 0/0")}, {"minimumSize", size(463, 0)},
                       {"placeholderText", "Select front image..."}, {"text", ""}};
    QTest::newRow("btnBrowseBack") << "QPushButton"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"minimumSize", size(125, 32)},
                       {"text", "Back Image"}};
    QTest::newRow("editBackPath") << "QLineEdit"
        << QVariantMap{{"policy", policy("Expanding/Fixed 0/0")}, {"minimumSize", size(0, 0)},
                       {"placeholderText", "Optional back image (coin mode)"}};
    QTest::newRow("btnBrowseOutput") << "QPushButton"
        << QVariantMap{{"minimumSize", size(125, 32)}, {"text", "Save To"}};
    QTest::newRow("editOutputPath") << "QLineEdit"
        << QVariantMap{{"placeholderText", "Output file (.gif, .webp, .png, .mp4, .webm)..."}};
    // Left-to-right is also what a combo would normally inherit, so the value alone would not show
    // that it was set. "ownLayoutDirection" asks whether the direction was set on this widget
    // itself.
    QTest::newRow("comboBackground") << "QComboBox"
        << QVariantMap{{"minimumSize", size(120, 32)}, {"ownLayoutDirection", true},
                       {"layoutDirection", QVariant::fromValue(Qt::LeftToRight)},
                       {"items", QStringList{"Transparent", "Black", "White", "Custom..."}},
                       {"currentIndex", 0}};
    QTest::newRow("lblBackground") << "QLabel"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"text", "Background Color"}};
    QTest::newRow("comboEncoder") << "QComboBox"
        << QVariantMap{{"minimumSize", size(120, 32)},
                       {"items", QStringList{"Built-in", "ImageMagick"}}, {"currentIndex", 0}};
    QTest::newRow("lblEncoder") << "QLabel"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"text", "GIF Encoder"}};
    // The bounds and the default come from the program's own constants, so changing those needs no
    // change here, unlike the plain numbers in the rows around it.
    QTest::newRow("spinQuality") << "QSpinBox"
        << QVariantMap{{"minimum", kMinQuality}, {"maximum", kMaxQuality}, {"singleStep", 5},
                       {"value", kDefaultQuality}, {"prefix", "Quality: "}, {"suffix", ""}};
    QTest::newRow("editFitUnder") << "QLineEdit"
        << QVariantMap{{"text", ""}, {"placeholderText", "Fit under: no limit"}};
    // "text" is the whole line as displayed, prefix and suffix included, so it also checks how
    // prefix, value and suffix are put together.
    QTest::newRow("spinFPS") << "QSpinBox"
        << QVariantMap{{"minimum", 1}, {"maximum", 60}, {"singleStep", 1}, {"value", 18},
                       {"prefix", "FPS: "}, {"suffix", ""}, {"text", "FPS: 18"}};
    // At the value 0 the box reads "Plays: forever" and not "Plays: 0", which prefix and value
    // alone would not reveal.
    QTest::newRow("spinLoop") << "QSpinBox"
        << QVariantMap{{"minimum", kLoopForever}, {"maximum", kMaxLoopCount}, {"value", 0},
                       {"prefix", "Plays: "}, {"suffix", ""}, {"text", "Plays: forever"}};
    // With a step of 2 and a default of 256 the arrows go to 254 or 258 and stay on even sizes.
    // Without a group separator the maximum reads 2048 in every locale.
    QTest::newRow("spinSizePx") << "QSpinBox"
        << QVariantMap{{"minimum", 64}, {"maximum", 2048}, {"singleStep", 2}, {"value", 256},
                       {"showGroupSeparator", false}, {"prefix", "Size: "}, {"suffix", "px"}};
    QTest::newRow("checkCropToContent") << "QCheckBox"
        << QVariantMap{{"checked", false}, {"text", "Crop to Content"}};
    QTest::newRow("lblFov") << "QLabel"
        << QVariantMap{{"alignment", align(Qt::AlignLeft | Qt::AlignVCenter)},
                       {"text", " Field of View:"}, {"enabled", false}};
    // A double box with no decimals: it holds 60.0 but shows a whole number of degrees.
    QTest::newRow("spinFov") << "QDoubleSpinBox"
        << QVariantMap{{"decimals", 0}, {"minimum", 30.0}, {"maximum", 120.0}, {"value", 60.0},
                       {"prefix", ""}, {"suffix", deg}, {"enabled", false}};
    QTest::newRow("line_3") << "QFrame"
        << QVariantMap{{"frameShape", hline}, {"frameShadow", sunken}};
    QTest::newRow("separator2") << "QFrame"
        << QVariantMap{{"frameShape", hline}, {"frameShadow", sunken}};
    QTest::newRow("lblRotationMode") << "QLabel"
        << QVariantMap{{"policy", policy("Preferred/Fixed 0/0")},
                       {"styleSheet", "font-weight: bold;"}, {"text", "Rotation Mode:"}};
    QTest::newRow("radioSpin") << "QRadioButton"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"checked", true},
                       {"text", QStringLiteral("Full 360\u00b0 Spin")}};
    QTest::newRow("radioOscillate") << "QRadioButton"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"checked", false},
                       {"text", "Oscillate"}, {"enabled", false}}; // the spin is ticked
    QTest::newRow("spinMaxDegrees") << "QSpinBox"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"enabled", false},
                       {"minimum", 0}, {"maximum", 360}, {"singleStep", 5}, {"value", 180},
                       {"prefix", "Degrees: "}, {"suffix", deg}};
    QTest::newRow("spinDuration") << "QDoubleSpinBox"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"decimals", 1},
                       {"minimum", 0.1}, {"maximum", 25.0}, {"singleStep", 0.1}, {"value", 3.0},
                       {"prefix", "Loop: "}, {"suffix", " s"}, {"text", "Loop: 3.0 s"}};
    QTest::newRow("separator3") << "QFrame"
        << QVariantMap{{"frameShape", hline}, {"frameShadow", sunken}};
    QTest::newRow("lblPerspective") << "QLabel"
        << QVariantMap{{"policy", policy("Preferred/Fixed 0/0")},
                       {"styleSheet", "font-weight: bold;"},
                       {"text", "3D Perspective (Flat Mode):"}};
    QTest::newRow("radioFlipUD") << "QRadioButton"
        << QVariantMap{{"checked", false}, {"text", "Flip (Up/Down)"}};
    QTest::newRow("spinYawMax_2") << "QDoubleSpinBox"
        << QVariantMap{{"decimals", 1}, {"minimum", 0.1}, {"maximum", 25.0}, {"singleStep", 0.1},
                       {"value", 3.0}, {"prefix", "Flip Cycles: "}, {"suffix", ""},
                       {"text", "Flip Cycles: 3.0"}};
    QTest::newRow("radioYawSpin") << "QRadioButton"
        << QVariantMap{{"checked", false}, {"text", "Left Right Spin"}};
    QTest::newRow("spinYawMax") << "QDoubleSpinBox"
        << QVariantMap{{"decimals", 1}, {"minimum", 0.1}, {"maximum", 25.0}, {"singleStep", 0.1},
                       {"value", 3.0}, {"prefix", "Spins Cycles: "}, {"suffix", ""}};
    QTest::newRow("radioSimBackfaceUpsideDown") << "QRadioButton"
        << QVariantMap{{"checked", false}, {"text", "Use Generated Backside For Flip"}};
    QTest::newRow("radioSimBackface") << "QRadioButton"
        << QVariantMap{{"enabled", true}, {"checked", false},
                       {"text", "Use Generated Backside For Spin"}};
    QTest::newRow("line") << "QFrame"
        << QVariantMap{{"frameShape", hline}, {"frameShadow", sunken}};
    QTest::newRow("label") << "QLabel"
        << QVariantMap{{"policy", policy("Preferred/Fixed 0/0")},
                       {"styleSheet", "font: 700 12pt \"Noto Sans\";"}, {"text", "Globe Mode:"}};
    QTest::newRow("radioGlobe") << "QRadioButton"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"checked", false},
                       {"text", "Globe Spin"}};
    QTest::newRow("spinGlobeRotations") << "QDoubleSpinBox"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")}, {"decimals", 1},
                       {"minimum", 0.1}, {"maximum", 25.0}, {"singleStep", 0.1}, {"value", 3.0},
                       {"prefix", "Turns: "}, {"suffix", ""}, {"text", "Turns: 3.0"}};
    QTest::newRow("spinGlobeZoom") << "QDoubleSpinBox"
        << QVariantMap{{"decimals", 0}, {"minimum", 1.0}, {"maximum", 300.0}, {"singleStep", 5.0},
                       {"value", 100.0}, {"prefix", "Image Size: "}, {"suffix", " %"}};
    QTest::newRow("comboGlobeAxis") << "QComboBox"
        << QVariantMap{{"policy", policy("Minimum/Fixed 0/0")},
                       {"items", QStringList{"Horizontal", "Vertical", "Both (Tumble)"}},
                       {"currentIndex", 0}};
    QTest::newRow("separatorTiming") << "QFrame"
        << QVariantMap{{"frameShape", hline}, {"frameShadow", sunken}};
    QTest::newRow("lblTiming") << "QLabel"
        << QVariantMap{{"policy", policy("Preferred/Fixed 0/0")},
                       {"styleSheet", "font: 700 12pt \"Noto Sans\";"}, {"text", "Timing:"}};
    QTest::newRow("checkReverse") << "QCheckBox"
        << QVariantMap{{"checked", false}, {"text", "Reverse"}};
    QTest::newRow("checkBoomerang") << "QCheckBox"
        << QVariantMap{{"checked", false}, {"text", "Boomerang"}};
    QTest::newRow("comboEasing") << "QComboBox"
        << QVariantMap{{"items", QStringList{"Steady Speed", "Ease In and Out"}},
                       {"currentIndex", 0}};
    // Unlike the other one-decimal boxes, which start at 0.1, this one goes down to 0.0, which is
    // its default: no rest at all.
    QTest::newRow("spinHold") << "QDoubleSpinBox"
        << QVariantMap{{"decimals", 1}, {"minimum", 0.0}, {"maximum", 25.0}, {"singleStep", 0.1},
                       {"value", 0.0}, {"prefix", "Rest: "}, {"suffix", " s"},
                       {"text", "Rest: 0.0 s"}};
    // Negative angles are allowed, and 24 steps of 15 make a full turn of 360 in either direction.
    QTest::newRow("spinStartAngle") << "QSpinBox"
        << QVariantMap{{"minimum", -360}, {"maximum", 360}, {"singleStep", 15}, {"value", 0},
                       {"prefix", "Start: "}, {"suffix", deg}};
    QTest::newRow("checkFitTurn") << "QCheckBox"
        << QVariantMap{{"checked", false}, {"text", "Fit the whole turn"}, {"enabled", true}};
    // A push button outside a dialog has autoDefault off unless it is set, so this value shows
    // that the form turns it on. With it on, Return presses the button while it has the focus.
    QTest::newRow("btnGenerate") << "QPushButton"
        << QVariantMap{{"minimumSize", size(0, 40)},
                       {"styleSheet", "font-size: 14px; font-weight: bold;"},
                       {"text", "Generate GIF"}, {"autoDefault", true}};
    QTest::newRow("lblEstimate") << "QLabel"
        << QVariantMap{{"policy", policy("Expanding/Preferred 0/0")},
                       {"alignment", align(Qt::AlignCenter)}, {"text", ""}};
    QTest::newRow("lblPreviewTitle") << "QLabel"
        << QVariantMap{{"alignment", align(Qt::AlignCenter)},
                       {"styleSheet", "font-size: 12px; font-weight: bold;"}, {"text", "Preview"}};
    // The label's text and picture are not listed here, because they come from the start-up banner
    // and are checked in startupBannerCentredUnscaled.
    QTest::newRow("lblPreview") << "QLabel"
        << QVariantMap{{"policy", policy("Expanding/Expanding 1/1")},
                       {"minimumSize", size(256, 256)},
                       {"frameShape", QVariant::fromValue(QFrame::StyledPanel)},
                       {"alignment", align(Qt::AlignCenter)}};
    // The link text itself is left to tipLink. AutoText matters to that test: the label decides
    // from the content whether to treat it as rich text.
    QTest::newRow("lblTipLink") << "QLabel"
        << QVariantMap{{"textFormat", QVariant::fromValue(Qt::AutoText)},
                       {"openExternalLinks", true}};
}

// Looks up the widget named by the row in a fresh window, then compares its class, its parent, its
// help texts and each listed property. The first mismatch ends the row.
void TestMainWindow::formWidgets()
{
    QFETCH(QString, className);
    QFETCH(QVariantMap, properties);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    MainWindow window;
    QWidget* widget = window.findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    // This compares the exact class name from the meta object, so a subclass with its own Q_OBJECT
    // fails even though it is still, say, a QLabel.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // The prefix covers both lblPreview and lblPreviewTitle. These widgets and the other three
    // stand beside or below the scrolled form and not in it.
    const bool outsideForm = name.startsWith(QLatin1String("lblPreview"))
                             || name == QLatin1String("lblTipLink") || name == QLatin1String("btnGenerate")
                             || name == QLatin1String("lblEstimate");
    // Adding a widget to a layout makes it a child of the widget the layout is installed on, never
    // of the layout, so the parent is one of the two container widgets however deeply the layouts
    // nest.
    QCOMPARE(widget->parent()->objectName(),
             outsideForm ? QStringLiteral("centralwidget") : QStringLiteral("formWidget"));
    // The form as designed is the one in two columns; one column lets wide fields narrow.
    if (auto* reflow = window.findChild<FormReflow*>(QStringLiteral("formReflow")))
        reflow->setWide(true);
    // Every control says what it does and has a name a screen reader reads out; labels and
    // lines name nothing of their own.
    const bool control = !qobject_cast<QLabel*>(widget) && className != QLatin1String("QFrame");
    if (control) {
        QVERIFY2(!widget->toolTip().isEmpty(), qPrintable(name));
        QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(name));
    }

    // A QVariantMap iterates in key order, so the properties are checked alphabetically and not in
    // the order the row lists them.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        QVariant actual;
        if (it.key() == QLatin1String("policy")) {
            actual = policyText(widget);
        } else if (it.key() == QLatin1String("ownLayoutDirection")) {
            actual = widget->testAttribute(Qt::WA_SetLayoutDirection);
        } else if (it.key() == QLatin1String("items")) {
            // Only rows for combo boxes may use the "items" key, since the result of the cast is
            // used without a further check.
            auto* combo = qobject_cast<QComboBox*>(widget);
            QStringList items;
            for (int i = 0; i < combo->count(); ++i) {
                items << combo->itemText(i);
                // An item added with text alone returns an invalid variant here. The entries can
                // therefore be told apart only by index or text, which makes their order part of
                // what is tested.
                QVERIFY2(!combo->itemData(i).isValid(), "combo item carries data");
            }
            actual = items;
        } else {
            // property() also returns an invalid variant for a name the class does not have.
            // Checking the name first reports a misspelt key as such and not as a wrong value.
            QVERIFY2(widget->metaObject()->indexOfProperty(qPrintable(it.key())) >= 0,
                     qPrintable(it.key()));
            actual = widget->property(qPrintable(it.key()));
        }
        // One row covers many properties, so the failure message names the one that differs and
        // prints both values; a bare comparison would not say which key it was at.
        QVERIFY2(actual == it.value(),
                 qPrintable(QStringLiteral("%1: got %2, expected %3")
                                .arg(it.key(), QDebug::toString(actual),
                                     QDebug::toString(it.value()))));
    }
}

// One row per layout, tagged with its object name. A spacing of -1 and empty margins mean that
// layouts does not check them. The items are written the way itemText prints them, in layout
// order, and a row split into halves is listed as if it were one.
void TestMainWindow::layouts_data()
{
    QTest::addColumn<int>("spacing");   // -1: left at the style's default
    QTest::addColumn<QString>("margins"); // "l,t,r,b"
    QTest::addColumn<QStringList>("items");

    // The size hints mirror each other: the horizontal spacer expands sideways, the vertical one
    // up and down.
    const QString spacerH = QStringLiteral("spacer 40x20 Expanding/Minimum");
    const QString spacerV = QStringLiteral("spacer 20x40 Minimum/Expanding");

    QTest::newRow("mainHorizontalLayout") << -1 << "" << QStringList{"formColumnLayout", "previewLayout"};
    QTest::newRow("formColumnLayout") << 0 << "0,0,0,0" << QStringList{"formScroll", "generateLayout"};
    // The sections of the form from top to bottom. The spacer at the end has no height of its own
    // but expands, so it can take up height that the sections do not need.
    QTest::newRow("controlsLayout") << 6 << "20,20,10,10"
        << QStringList{"imageLayout", "backImageLayout", "outputLayout", "bgLayout", "line_3",
                       "animSettingsLayout", "separator2", "lblRotationMode",
                       "rotationModeLayout", "separator3", "lblPerspective", "horizontalLayout",
                       "horizontalLayout_3", "line", "label", "perspectiveLayout",
                       "separatorTiming", "lblTiming", "timingLayout", "timingLayout_2",
                       "spacer 20x0 Minimum/Expanding"};
    QTest::newRow("imageLayout") << 0 << "0,0,0,0" << QStringList{"btnBrowseImage", "editImagePath"};
    QTest::newRow("backImageLayout") << 0 << "0,0,0,0" << QStringList{"btnBrowseBack", "editBackPath"};
    QTest::newRow("outputLayout") << 0 << "0,0,0,0" << QStringList{"btnBrowseOutput", "editOutputPath"};
    // 0x84 is centred both ways, so this combo keeps its own size in the cell while the items
    // after it carry no alignment.
    QTest::newRow("bgLayout") << 6 << "0,0,0,0"
        << QStringList{"comboBackground align=0x84", "lblBackground", "comboEncoder", "lblEncoder",
                       spacerH};
    QTest::newRow("animSettingsLayout") << -1 << "0,0,0,0"
        << QStringList{"spinFPS", "spinLoop", "spinSizePx", "spinQuality", "editFitUnder", "checkCropToContent",
                       "lblFov", "spinFov"};
    QTest::newRow("rotationModeLayout") << -1 << "0,0,0,0"
        << QStringList{"radioSpin", "radioOscillate", "spinMaxDegrees", "spinDuration"};
    QTest::newRow("horizontalLayout") << -1 << "0,0,0,0"
        << QStringList{"radioFlipUD", "spinYawMax_2", "radioYawSpin", "spinYawMax"};
    QTest::newRow("horizontalLayout_3") << -1 << "0,0,0,0"
        << QStringList{"radioSimBackfaceUpsideDown", "radioSimBackface"};
    QTest::newRow("perspectiveLayout") << -1 << "0,0,0,0"
        << QStringList{"radioGlobe", "spinGlobeRotations", "spinGlobeZoom", "comboGlobeAxis"};
    QTest::newRow("timingLayout") << -1 << "0,0,0,0"
        << QStringList{"checkReverse", "checkBoomerang", "comboEasing", "spinHold"};
    QTest::newRow("timingLayout_2") << -1 << "0,0,0,0"
        << QStringList{"spinStartAngle", "checkFitTurn"};
    QTest::newRow("generateLayout") << -1 << "20,6,10,10" << QStringList{"btnGenerate", "lblEstimate"};
    // The link is centred sideways only (0x4), so it keeps its own width and does not fill the
    // column. Equal vertical spacers stand above and below the three widgets.
    QTest::newRow("previewLayout") << -1 << "20,20,20,20"
        << QStringList{spacerV, "lblPreviewTitle", "lblPreview", "lblTipLink align=0x4", spacerV};
}

// Flattens the layout into a list of texts and compares that with the row, then checks spacing,
// margins, parent and size constraint. A row that the window may rearrange is compared by its
// controls, so the table need not know about the halves.
void TestMainWindow::layouts()
{
    QFETCH(int, spacing);
    QFETCH(QString, margins);
    QFETCH(QStringList, items);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    MainWindow window;
    // Asking for a QBoxLayout gives access to the stretch factors, and it makes the row fail if
    // the layout is turned into another kind, such as a grid.
    auto* layout = window.findChild<QBoxLayout*>(name);
    QVERIFY2(layout, qPrintable(name));

    // A row of controls side by side stands in two halves that the window puts side by side or
    // one above the other (see formReflow): its controls are the halves' in order, without the
    // stretch that ends each half.
    QStringList actual;
    int halves = 0;
    for (int i = 0; i < layout->count(); ++i) {
        // Null for widgets and spacers. A nested layout counts as a half only if its name is the
        // row's own name plus Left or Right: for timingLayout that is timingLayoutLeft, while the
        // separate timingLayout_2 does not match.
        QLayout* half = layout->itemAt(i)->layout();
        if (half && (half->objectName() == name + QLatin1String("Left")
                     || half->objectName() == name + QLatin1String("Right"))) {
            ++halves;
            // Equal factors of 1 let both halves share the space evenly. Items that are not halves
            // must have a factor of 0, as checked below.
            QCOMPARE(layout->stretch(i), 1);
            // Keeps each item except a spacer in last place: a half holding two radios and a
            // spacer adds just the two radios. If the last item is no spacer it is kept as well,
            // and the check after the loop then fails.
            for (int j = 0; j < half->count(); ++j)
                if (j + 1 < half->count() || !half->itemAt(j)->spacerItem())
                    actual << itemText(half->itemAt(j));
            QVERIFY(half->itemAt(half->count() - 1)->spacerItem());
            continue;
        }
        actual << itemText(layout->itemAt(i));
        QCOMPARE(layout->stretch(i), 0);
    }
    // A row is either not split or split in exactly two; a lone half would mean that one was lost
    // or misnamed.
    QVERIFY(halves == 0 || halves == 2);
    QCOMPARE(actual, items);
    // A spacing that was never set is worked out from the style when asked for, so its number is
    // not fixed and -1 skips the comparison.
    if (spacing >= 0)
        QCOMPARE(layout->spacing(), spacing);
    // Margins are joined as left, top, right, bottom: "20,6,10,10" is 20 at the left and 6 at the
    // top. An empty text skips the check, again because unset margins come from the style.
    if (!margins.isEmpty()) {
        const QMargins m = layout->contentsMargins();
        QCOMPARE(QStringLiteral("%1,%2,%3,%4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom()),
                 margins);
    }
    // The outer layout sits on centralwidget, the form's on the widget the form scrolls; each
    // nested one belongs to its parent layout.
    if (name == QLatin1String("mainHorizontalLayout"))
        QCOMPARE(layout->parent(), window.centralWidget());
    else if (name == QLatin1String("controlsLayout"))
        QCOMPARE(layout->parent()->objectName(), QStringLiteral("formWidget"));
    else
        QVERIFY(qobject_cast<QLayout*>(layout->parent()));
    // The form's layout makes its minimum size the minimum size of formWidget. Inside a scroll
    // area that is needed: without it the form could be squeezed below what its controls need
    // instead of being scrolled.
    QCOMPARE(layout->sizeConstraint(), name == QLatin1String("controlsLayout")
                                           ? QLayout::SetMinimumSize
                                           : QLayout::SetDefaultConstraint);
}

// The order of creation matters because Qt takes it as the default Tab order and as the stacking
// order of siblings.
void TestMainWindow::creationOrder()
{
    MainWindow window;
    QWidget* central = window.centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralwidget"));

    // Children keep the order in which they were created: the form scrolls on a widget of its
    // own with Generate and the estimate below it, the preview sits beside them.
    const auto widgetChildren = [](const QObject* parent) {
        // Direct child widgets only: layouts and other plain objects are skipped, and so is
        // anything inside a child, so formScroll stands for its whole content.
        QStringList names;
        for (QObject* child : parent->children())
            if (child->isWidgetType())
                names << child->objectName();
        return names;
    };
    QCOMPARE(widgetChildren(central),
             (QStringList{"formScroll", "btnGenerate", "lblEstimate", "lblPreviewTitle", "lblPreview",
                          "lblTipLink"}));
    auto* form = window.findChild<QWidget*>(QStringLiteral("formWidget"));
    QVERIFY(form);
    // There are two steps up because a scroll area puts its widget on a viewport, and the viewport
    // is the child of the scroll area.
    QCOMPARE(form->parentWidget()->parentWidget(), window.findChild<QScrollArea*>("formScroll"));
    // The list must match completely. A control added to the form has to be entered here at its
    // place of creation, as well as in the layouts_data row it belongs to.
    QCOMPARE(widgetChildren(form), (QStringList{
        "btnBrowseImage", "editImagePath", "btnBrowseBack", "editBackPath", "btnBrowseOutput",
        "editOutputPath", "comboBackground", "lblBackground", "comboEncoder", "lblEncoder",
        "line_3", "spinFPS", "spinLoop", "spinSizePx", "spinQuality", "editFitUnder", "checkCropToContent", "lblFov", "spinFov",
        "separator2", "lblRotationMode", "radioSpin", "radioOscillate", "spinMaxDegrees",
        "spinDuration", "separator3", "lblPerspective", "radioFlipUD", "spinYawMax_2",
        "radioYawSpin", "spinYawMax", "radioSimBackfaceUpsideDown", "radioSimBackface", "line",
        "label", "radioGlobe", "spinGlobeRotations", "spinGlobeZoom", "comboGlobeAxis",
        "separatorTiming", "lblTiming", "checkReverse", "checkBoomerang", "comboEasing", "spinHold",
        "spinStartAngle", "checkFitTurn"}));
}

void TestMainWindow::windowFrame()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Rotoloop - Animated GIF Creator"));
    // QMainWindow makes a new, unnamed menu bar or status bar when asked for one it does not have.
    // Comparing the object names shows that these are the ones the form set up.
    QMenuBar* menu = window.menuBar();
    QCOMPARE(menu->objectName(), QStringLiteral("menubar"));
    QVERIFY(menu->actions().isEmpty());
    QCOMPARE(window.statusBar()->objectName(), QStringLiteral("statusbar"));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize available = window.screen()->availableGeometry().size();
    // It opens at the designed size where the screen has room (wider when the form's two
    // columns need it), and never larger than the screen.
    const QSize room = available - QSize(0, 40);
    // For example, 1080 pixels of available height leave 1040, so the window opens 723 high; with
    // 600 available it opens 560 high.
    QCOMPARE(window.height(), std::min(723, room.height()));
    // On a screen 1920 wide any width from 950 to 1920 passes. On one 800 wide both bounds meet
    // and the window must be exactly 800.
    QVERIFY(window.width() >= std::min(950, room.width()) && window.width() <= room.width());
    QVERIFY(window.minimumSize().width() <= available.width());
    QVERIFY(window.minimumSize().height() <= available.height());

    // Made as small as it goes, the form scrolls up and down only, and Generate stays in view
    // below it.
    window.resize(1, 1);
    // Qt limits a resize to the minimum size, so asking for 1 x 1 gives the smallest window a user
    // can reach.
    QCOMPARE(window.size(), window.minimumSize());
    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("formScroll"));
    auto* generate = window.findChild<QPushButton*>(QStringLiteral("btnGenerate"));
    // The scroll range follows only once the new size has been laid out, so it is polled. A
    // maximum above 0 means that part of the form is out of sight.
    QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    QVERIFY(!scroll->isAncestorOf(generate));
    // The button's rectangle in window coordinates. The check below asks for all of it to lie
    // inside the window, so a button cut off at the edge fails too.
    const QRect shown(generate->mapTo(&window, QPoint(0, 0)), generate->size());
    QVERIFY2(window.rect().contains(shown), "Generate is not in view");
}

// Checks the link label's markup as text: how it is recognised, how many links it holds, where it
// leads and what it shows.
void TestMainWindow::tipLink()
{
    MainWindow window;
    auto* link = window.findChild<QLabel*>(QStringLiteral("lblTipLink"));
    QVERIFY(link);
    const QString html = link->text();
    // The label is set to AutoText, which uses this same test. If it failed, the tags would be
    // shown as plain characters.
    QVERIFY(Qt::mightBeRichText(html));
    QCOMPARE(html.count(QStringLiteral("<p>")), 1);
    QCOMPARE(html.count(QStringLiteral("<a ")), 1);
    // Matched character for character, including the space after the opening quote, so a change in
    // how the markup is written fails here even if it would look the same.
    QVERIFY(html.contains(QStringLiteral("<span style=\" text-decoration: underline; color:#0000ff;\">")));

    // The first group captures the address, up to the closing quote and only if it starts with
    // https; the second captures the words shown, up to the next tag.
    const QRegularExpressionMatch href =
        QRegularExpression(QStringLiteral("<a href=\"(https://[^\"]+)\"><span[^>]*>([^<]+)</span></a>"))
            .match(html);
    QVERIFY2(href.hasMatch(), qPrintable(html));
    QCOMPARE(href.captured(1), QStringLiteral("https://imagemagick.org/script/download.php"));
    QVERIFY(href.captured(2).contains(QStringLiteral("ImageMagick")));
}

// The tip is expected in just one row: ImageMagick chosen, not found, and a GIF to be written.
// Each other row changes at least one of these three conditions.
void TestMainWindow::tipLinkOnlyWhenImageMagickIsMissing_data()
{
    QTest::addColumn<bool>("magickOnPath");
    QTest::addColumn<int>("encoder"); // the combo's index: 0 built-in, 1 ImageMagick
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("shown");

    QTest::newRow("built-in, no ImageMagick") << false << 0 << "a.gif" << false;
    QTest::newRow("ImageMagick chosen and there") << true << 1 << "a.gif" << false;
    QTest::newRow("ImageMagick chosen and missing") << false << 1 << "a.gif" << true;
    QTest::newRow("ImageMagick chosen, WebP output") << false << 1 << "a.webp" << false;
}

void TestMainWindow::tipLinkOnlyWhenImageMagickIsMissing()
{
    QFETCH(bool, magickOnPath);
    QFETCH(int, encoder);
    QFETCH(QString, output);
    QFETCH(bool, shown);

    testutils::Sandbox box;
    const QString bin = box.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    // Needs a real convert on the machine that runs the test: if none is found, there is nothing
    // to link to and the row fails. The search must come before PATH is replaced below.
    if (magickOnPath)
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("convert")),
                            bin + QStringLiteral("/convert")));
    // From here on PATH is the sandbox folder alone, so the link made above decides whether
    // ImageMagick is found. The window is created after this line and therefore destroyed before
    // `path` is.
    testutils::ScopedEnv path("PATH", QFile::encodeName(bin));

    MainWindow window;
    // isVisible() is false for a child of a window that is not shown. Without this the row
    // expecting the tip could not pass, and the others would pass whatever the window did.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.findChild<QLineEdit*>(QStringLiteral("editOutputPath"))->setText(output);
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("comboEncoder"));
    // Setting the index from code also works on a disabled combo, which the WebP row relies on, as
    // the combo is off for that output.
    combo->setCurrentIndex(encoder);
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("lblTipLink"))->isVisible(), shown);
    // The encoder is a GIF's choice only.
    QCOMPARE(combo->isEnabled(), output.endsWith(QLatin1String(".gif")));
    // ImageMagick ignores Quality, so the box is off for it, and says so.
    auto* quality = window.findChild<QSpinBox*>(QStringLiteral("spinQuality"));
    // Both conditions are needed: with ImageMagick chosen and a.webp as the output this is false,
    // so Quality must stay enabled.
    const bool magickWrites = encoder == 1 && output.endsWith(QLatin1String(".gif"));
    QCOMPARE(quality->isEnabled(), !magickWrites);
    QCOMPARE(quality->toolTip().contains(QStringLiteral("ImageMagick has its own")), magickWrites);
    // The options carry the combo's choice as it stands, even for an output that is no GIF: the
    // WebP row still expects ImageMagick here.
    QCOMPARE(window.outputOptionsFromForm().encoder,
             encoder == 1 ? GifEncoder::ImageMagick : GifEncoder::BuiltIn);
}

// Walks one window through a chain of clicks, each step starting from the ticks the last one left.
// After each step it compares which modes are ticked and, apart from that, which are enabled.
void TestMainWindow::modeRadiosCombineFreely()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto radio = [&](const char* name) { return window.findChild<QRadioButton*>(QLatin1String(name)); };
    // Like checkedModes, but for the enabled state. isEnabled() is also false when a parent is
    // disabled, so this is what the user can really click.
    const auto enabled = [&] {
        QStringList names;
        for (const QString& name : radioNames())
            if (window.findChild<QRadioButton*>(name)->isEnabled())
                names << name;
        return names;
    };

    QCOMPARE(checkedModes(window), QStringList{"radioSpin"});
    // Oscillate plays only alone: with the spin ticked it is shown disabled, and says why.
    QVERIFY(!radio("radioOscillate")->isEnabled());
    QVERIFY(radio("radioOscillate")->toolTip().contains(QStringLiteral("plays only alone")));

    // A click on a ticked radio clears it. That works only because the radios are not exclusive:
    // in an exclusive set the ticked button can be left only by ticking another.
    clickRadio(radio("radioSpin"));
    QCOMPARE(checkedModes(window), QStringList());
    // With nothing ticked all five are open again, Oscillate included.
    QCOMPARE(enabled(), radioNames());
    QVERIFY(!radio("radioOscillate")->toolTip().startsWith(QStringLiteral("Ignored")));

    clickRadio(radio("radioYawSpin"));
    clickRadio(radio("radioFlipUD"));
    clickRadio(radio("radioSpin"));
    // The list is in the order of radioNames, not of the clicks: left-right spin was ticked first
    // but stands second.
    QCOMPARE(checkedModes(window), (QStringList{"radioSpin", "radioYawSpin", "radioFlipUD"}));
    clickRadio(radio("radioOscillate")); // disabled: the click does nothing
    QCOMPARE(checkedModes(window), (QStringList{"radioSpin", "radioYawSpin", "radioFlipUD"}));

    // The globe wins over everything: the others keep their ticks but are shown ignored.
    clickRadio(radio("radioGlobe"));
    QCOMPARE(checkedModes(window),
             (QStringList{"radioSpin", "radioYawSpin", "radioFlipUD", "radioGlobe"}));
    // Ticks and enabled state are separate: the three other modes are still ticked here although
    // they can no longer be clicked.
    QCOMPARE(enabled(), QStringList{"radioGlobe"});
    for (const char* name : {"radioSpin", "radioYawSpin", "radioFlipUD", "radioOscillate"})
        QVERIFY2(radio(name)->toolTip().contains(QStringLiteral("Globe Spin is ticked")), name);
    // The controls that belong to an ignored mode go off with it, not just its radio.
    QVERIFY(!window.findChild<QWidget*>(QStringLiteral("spinYawMax"))->isEnabled());

    clickRadio(radio("radioGlobe"));
    // The kept ticks take effect again as soon as the globe is cleared. Oscillate is missing
    // because three other modes are still ticked.
    QCOMPARE(enabled(), (QStringList{"radioSpin", "radioYawSpin", "radioFlipUD", "radioGlobe"}));
    QVERIFY(radio("radioSpin")->toolTip().startsWith(QStringLiteral("Turns the picture")));

    // The backside radios share the parent widget but are not part of this set.
    QVERIFY(!radio("radioSimBackface")->isChecked());
    clickRadio(radio("radioSimBackface"));
    QVERIFY(radio("radioSimBackface")->isChecked());
    QCOMPARE(checkedModes(window), (QStringList{"radioSpin", "radioYawSpin", "radioFlipUD"}));
    clickRadio(radio("radioSimBackface"));
}

// Looks at every radio in the window, the two backside ones included, and not only at the five
// modes.
void TestMainWindow::radiosAreNeitherExclusiveNorGrouped()
{
    // A button group, exclusive or not, lets only its checked button take Tab focus.
    MainWindow window;
    QVERIFY(window.findChildren<QButtonGroup*>().isEmpty());
    for (QRadioButton* radio : window.findChildren<QRadioButton*>()) {
        // A QRadioButton starts with autoExclusive on, so each one in the form needs it switched
        // off. One added without that fails here under its own name.
        QVERIFY2(!radio->autoExclusive(), qPrintable(radio->objectName()));
        QVERIFY2(!radio->group(), qPrintable(radio->objectName()));
    }
}

// The table test asks only for some tooltip on this box. Here the text must also tell the user why
// the box cannot be changed.
void TestMainWindow::fieldOfViewIsShownOnly()
{
    MainWindow window;
    auto* fov = window.findChild<QWidget*>(QStringLiteral("spinFov"));
    QVERIFY(!fov->isEnabled());
    QVERIFY(fov->toolTip().contains(QStringLiteral("Shown only")));
}

// Counts the receivers of each button's signal, runs the wiring twice more, and then cuts the
// links to see where they ended. Cutting comes last because the buttons do nothing afterwards.
void TestMainWindow::oneConnectionPerButton()
{
    MainWindow window;
    const QStringList buttons{"btnBrowseImage", "btnBrowseBack", "btnBrowseOutput", "btnGenerate"};
    auto clickedReceivers = [&](const QString& name) {
        return SignalReceivers::count(window.findChild<QPushButton*>(name), SIGNAL(clicked(bool)));
    };
    // Used at the end of the test, where disconnecting by signal and slot name returns true only
    // if exactly that connection existed.
    auto* editImage = window.findChild<QLineEdit*>(QStringLiteral("editImagePath"));

    for (const QString& name : buttons)
        QCOMPARE(clickedReceivers(name), 1);

    // Running the wiring again (as any meta-object caller may) still leaves one link per button.
    QVERIFY(QMetaObject::invokeMethod(&window, "connectUiActions"));
    // invokeMethod finds the function by name and returns false if the meta object does not know
    // it. If each run added a link instead of keeping one, the count would now be 3 and a single
    // click would act three times.
    QVERIFY(QMetaObject::invokeMethod(&window, "connectUiActions"));
    for (const QString& name : buttons) {
        QCOMPARE(clickedReceivers(name), 1);
        // ...and that link ends at the window.
        QVERIFY(QObject::disconnect(window.findChild<QPushButton*>(name), nullptr, &window, nullptr));
        // Only links to this window were cut, so a count of 0 proves that the one receiver was the
        // window and not some other object.
        QCOMPARE(clickedReceivers(name), 0);
    }

    // The path field keeps its connection by name.
    QVERIFY(QObject::disconnect(editImage, SIGNAL(textChanged(QString)), &window,
                                SLOT(on_editImagePath_textChanged(QString))));
}

void TestMainWindow::logStatusShowsAndLogs()
{
    MainWindow window;
    // The capture starts after the window is built, so nothing logged during construction can get
    // into the lines compared below.
    LogCapture log;
    window.logStatus(QStringLiteral("abc"));

    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("abc"));
    QCOMPARE(log.statusLines(), QStringList{"[Rotoloop] abc"});

    // A percent sign and quotes show that the message is passed on as it is, neither read as a
    // format nor quoted and escaped in the log.
    window.logStatus(QStringLiteral("100% \"done\""));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("100% \"done\""));
    QCOMPARE(log.statusLines().last(), QStringLiteral("[Rotoloop] 100% \"done\""));

    // The message stays for its five seconds, then goes.
    QTest::qWait(4500);
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("100% \"done\""));
    // Together with the wait above this allows the message to vanish between about 4.5 and 6
    // seconds after the second call, which leaves a slow machine some room.
    QTRY_VERIFY_WITH_TIMEOUT(window.statusBar()->currentMessage().isEmpty(), 1500);
}

// Compares what is painted and not just the label's settings: it grabs the label, finds the box
// around the pixels that are not background, and expects it exactly where the banner's visible
// part belongs.
void TestMainWindow::startupBannerCentredUnscaled()
{
    MainWindow window;
    auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    QVERIFY(preview);
    QCOMPARE(preview->pixmap().size(), QSize(164, 43));
    QVERIFY(preview->text().isEmpty());
    QVERIFY(!preview->hasScaledContents());
    QCOMPARE(preview->alignment(), Qt::Alignment(Qt::AlignCenter));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The label must be more than 40 pixels larger than the banner each way. Otherwise a scaled or
    // shifted banner could hardly be told from a centred one.
    QVERIFY(preview->width() > 164 + 40 && preview->height() > 43 + 40);

    // What is drawn: the banner's own pixels, at their own size, in the middle of the label.
    const QImage banner = QImage(bannerResource()).convertToFormat(QImage::Format_ARGB32);
    // The box around the banner's pixels that are not fully transparent. Its see-through border
    // paints nothing, so the full 164 x 43 could not be found in the grab.
    QRect opaque;
    for (int y = 0; y < banner.height(); ++y)
        for (int x = 0; x < banner.width(); ++x)
            if (qAlpha(banner.pixel(x, y)) > 0)
                opaque |= QRect(x, y, 1, 1);

    const QImage shot = preview->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // This point is in the middle near the top, inside the frame and above the banner: the label
    // is over 83 high, so a centred banner starts about 20 pixels down.
    const QRgb background = shot.pixel(shot.width() / 2, 8);
    // The inset of 4 leaves out the label's frame, whose pixels would otherwise count as content
    // and stretch the box to the whole label.
    const QRect drawn = contentBox(shot, background, 4);
    // The place for the full banner inside the frame. In a contents rectangle of 304 x 203 it
    // starts (304 - 164) / 2 = 70 from the left and (203 - 43) / 2 = 80 from the top.
    const QRect expected =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, QSize(164, 43), preview->contentsRect());
    // Exact equality catches a shift of a single pixel as well as any scaling. The grab must have
    // one pixel per label pixel for the coordinates to match.
    QCOMPARE(drawn, opaque.translated(expected.topLeft()));
}

// Calls showStartupBanner directly on a bare label, first with a resource that does not exist and
// then with a real picture, so the second call also shows that the fallback can be replaced.
void TestMainWindow::bannerFallsBackToPreviewText()
{
    // The label starts with another text and, in the next line, another alignment, so that both
    // are seen to change.
    QLabel label(QStringLiteral("No image loaded"));
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    showStartupBanner(&label, QStringLiteral(":/icons/no-such-banner.png"));
    QCOMPARE(label.text(), QStringLiteral("Preview"));
    QVERIFY(label.pixmap().isNull());
    QCOMPARE(label.alignment(), Qt::Alignment(Qt::AlignCenter));

    // A readable picture replaces the text and is shown at its own size.
    testutils::Sandbox sandbox;
    const QString path = sandbox.saveImage(QStringLiteral("wide.png"),
                                           testutils::solidImage(300, 20, Qt::red));
    // Turned on beforehand, so the check below shows that the function switches scaling off itself
    // and does not rely on the label's default.
    label.setScaledContents(true);
    showStartupBanner(&label, path);
    // The picture is 300 wide and only 20 high, a shape unlike the banner's, so any fitting to a
    // fixed size would show here.
    QCOMPARE(label.pixmap().size(), QSize(300, 20));
    QVERIFY(!label.hasScaledContents());
    QVERIFY(label.text().isEmpty());
}

// The moc file is included after this because the Q_OBJECT class is defined in this source and not
// in a header; without it the class's meta-object code would be missing at link time.
ROTOLOOP_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
