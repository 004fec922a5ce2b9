// The application's look: the exact style sheet, the style and icon it installs, what the sheet
// does to indicators, and the two compiled-in pictures.

#include <QtTest>

#include <QCheckBox>
#include <QFile>
#include <QIcon>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include "testutils.h"
#include "ui/appearance.h"
#include "ui/mainwindow.h"

namespace {

// The sheet as designed, written out with every line break and blank made explicit.

int countPixels(const QImage& image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

QRect boundingBox(const QImage& image, QRgb colour)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour)
                box |= QRect(x, y, 1, 1);
    return box;
}

} // namespace

class TestAppearance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkedIndicatorsShowTheAccent_data();
    void checkedIndicatorsShowTheAccent();
    void lookIsInstalled();
    void indicators_data();
    void indicators();
    void pictures_data();
    void pictures();
    void focusedIndicatorsPrintNothing();
    void motionIndicators_data();
    void motionIndicators();
};

namespace {
QStringList g_warnings;
void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        g_warnings << message;
}
} // namespace

// Every property of the sheet is one Qt knows: painting a focused, hovered indicator prints no
// "Unknown property" warning.
void TestAppearance::focusedIndicatorsPrintNothing()
{
    QWidget host;
    auto* radio = new QRadioButton(QStringLiteral("radio"), &host);
    auto* check = new QCheckBox(QStringLiteral("check"), &host);
    check->move(0, 40);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(radio),
                                    static_cast<QAbstractButton*>(check)}) {
        button->setFocus(Qt::TabFocusReason);
        button->setChecked(true);
        button->grab();
        button->setEnabled(false);
        button->grab();
    }
    qInstallMessageHandler(previous);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
}

void TestAppearance::initTestCase()
{
    applyApplicationLook(*qApp);
}

// What the sheet does to a user's eye: a checked box or radio shows a 10 px indicator filled with
// the accent blue, an unchecked one shows the grey fill and no blue at all.
void TestAppearance::checkedIndicatorsShowTheAccent_data()
{
    QTest::addColumn<bool>("radio");
    QTest::addColumn<bool>("checked");
    QTest::newRow("check box, checked") << false << true;
    QTest::newRow("check box, unchecked") << false << false;
    QTest::newRow("radio, checked") << true << true;
    QTest::newRow("radio, unchecked") << true << false;
}

void TestAppearance::checkedIndicatorsShowTheAccent()
{
    QFETCH(bool, radio);
    QFETCH(bool, checked);
    std::unique_ptr<QAbstractButton> button;
    if (radio)
        button = std::make_unique<QRadioButton>(QStringLiteral("Spin"));
    else
        button = std::make_unique<QCheckBox>(QStringLiteral("Crop"));
    button->setChecked(checked);
    button->resize(80, 24);
    const QImage shot = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int blue = 0;
    int grey = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            blue += shot.pixel(x, y) == qRgb(0, 0, 255);
            grey += shot.pixel(x, y) == qRgb(0xaa, 0xaa, 0xaa);
        }
    if (checked)
        QVERIFY2(blue >= 40, qPrintable(QString::number(blue)));
    else
        QCOMPARE(blue, 0);
    QVERIFY2(grey >= 20, qPrintable(QString::number(grey)));
}

void TestAppearance::lookIsInstalled()
{
    QCOMPARE(qApp->styleSheet(), applicationStyleSheet());
    // While a sheet is set the application reports the sheet's wrapper style; the installed
    // style shows without it.
    qApp->setStyleSheet(QString());
    const QString styleName = QApplication::style()->name();
    qApp->setStyleSheet(applicationStyleSheet());
    QCOMPARE(styleName.toLower(), QStringLiteral("fusion"));

    const QIcon icon = QApplication::windowIcon();
    QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    COMPARE_IMAGES(icon.pixmap(256, 256).toImage(), QImage(appIconResource()));

    // The main window has no icon of its own and shows the application's.
    MainWindow window;
    COMPARE_IMAGES(window.windowIcon().pixmap(256, 256).toImage(), QImage(appIconResource()));
}

void TestAppearance::indicators_data()
{
    QTest::addColumn<bool>("radio");
    QTest::newRow("check box") << false;
    QTest::newRow("radio button") << true;
}

void TestAppearance::indicators()
{
    QFETCH(bool, radio);
    std::unique_ptr<QAbstractButton> button;
    if (radio)
        button = std::make_unique<QRadioButton>(QStringLiteral("x"));
    else
        button = std::make_unique<QCheckBox>(QStringLiteral("x"));
    button->resize(button->sizeHint());

    QStyleOptionButton option;
    option.initFrom(button.get());
    const QRect indicator = button->style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option,
        button.get());
    // 10 x 10 inside a 2-pixel border.
    QCOMPARE(indicator.size(), QSize(14, 14));

    const QRgb grey = qRgb(0xAA, 0xAA, 0xAA);
    const QRgb blue = qRgb(0, 0, 0xff);
    const QImage unchecked = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    button->setChecked(true);
    const QImage checked = button->grab().toImage().convertToFormat(QImage::Format_RGB32);

    QCOMPARE(countPixels(unchecked, blue), 0);
    QCOMPARE(boundingBox(unchecked, grey), indicator);
    QCOMPARE(boundingBox(checked, blue), indicator.adjusted(2, 2, -2, -2));
    QCOMPARE(boundingBox(checked, grey), indicator);
    if (radio) {
        // Rounded: the corners of the indicator's square stay background.
        QVERIFY(unchecked.pixel(indicator.topLeft()) != grey);
        QVERIFY(countPixels(unchecked, grey) < 14 * 14);
    } else {
        QCOMPARE(countPixels(unchecked, grey), 14 * 14);
        QCOMPARE(countPixels(checked, blue), 10 * 10);
    }
}

void TestAppearance::pictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("app icon") << appIconResource() << QSize(256, 256);
    QTest::newRow("banner") << bannerResource() << QSize(164, 43);
}

void TestAppearance::pictures()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    // PNG signature, then the IHDR chunk: width, height, bit depth 8, colour type 6 (RGBA).
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(size.width()));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(size.height()));
    QCOMPARE(int(png.at(24)), 8);
    QCOMPARE(int(png.at(25)), 6);

    const QImage image = QImage::fromData(png).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());

    // Artwork, not a flat fill: see-through parts, and many colours in the opaque ones.
    QSet<QRgb> colours;
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            transparent += qAlpha(p) == 0;
            if (qAlpha(p) == 255)
                colours.insert(p);
        }
    QVERIFY(transparent > 0);
    QVERIFY2(colours.size() > 200, qPrintable(QString::number(colours.size())));
}

// In the window the motions, which combine, have square indicators and the backside pair, which
// excludes, round ones; a motion that Globe Spin overrides is greyed out and still shows whether
// it is ticked.
void TestAppearance::motionIndicators_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("square");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("globe, ticked") << "radioGlobe" << true << true << true;
    QTest::newRow("spin, ticked, overridden") << "radioSpin" << true << true << false;
    QTest::newRow("flip, unticked, overridden") << "radioFlipUD" << true << false << false;
    QTest::newRow("backside for spin") << "radioSimBackface" << false << false << true;
    QTest::newRow("backside for flip, ticked") << "radioSimBackfaceUpsideDown" << false << true << true;
}

void TestAppearance::motionIndicators()
{
    QFETCH(QString, name);
    QFETCH(bool, square);
    QFETCH(bool, ticked);
    QFETCH(bool, enabled);

    MainWindow window;
    window.findChild<QRadioButton*>(QStringLiteral("radioSpin"))->setChecked(true);
    window.findChild<QRadioButton*>(QStringLiteral("radioGlobe"))->setChecked(true);
    window.findChild<QRadioButton*>(QStringLiteral("radioSimBackfaceUpsideDown"))->setChecked(true);
    auto* button = window.findChild<QRadioButton*>(name);
    QVERIFY(button);
    QCOMPARE(button->isChecked(), ticked);
    QCOMPARE(button->isEnabled(), enabled);

    QStyleOptionButton option;
    option.initFrom(button);
    const QRect indicator =
        button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
    QCOMPARE(indicator.size(), QSize(14, 14));
    const QImage shot = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb grey = qRgb(0xAA, 0xAA, 0xAA);
    // A square indicator's border reaches its corners; a round one leaves them background.
    QCOMPARE(shot.pixel(indicator.topLeft()) == grey, square);
    QCOMPARE(shot.pixel(indicator.bottomRight()) == grey, square);

    // The tick is the accent blue, greyed while the motion is overridden; an untick has no blue.
    const QRgb centre = shot.pixel(indicator.center());
    const bool bluish = qBlue(centre) > qRed(centre) + 40 && qBlue(centre) > qGreen(centre) + 40;
    QCOMPARE(bluish, ticked);
    if (ticked)
        QCOMPARE(centre == qRgb(0, 0, 0xff), enabled);
    if (ticked && !enabled) {
        // Greyed, yet unlike the unticked grey fill and unlike the untick of a disabled motion.
        QVERIFY(centre != grey);
        QVERIFY(qGray(centre) > qGray(qRgb(0, 0, 0xff)));
    }
}

ROTOLOOP_TEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
