// The backside radios: restoring the stored mode at start-up, switching and unchecking with the
// stored value and status message each gives, and readBacksideMode with radios missing.

#include <QtTest>

#include <QRadioButton>
#include <QSettings>
#include <QStatusBar>

#include "logcapture.h"
#include "testutils.h"
#include "ui/mainwindow.h"

namespace {

// Both helpers below use this key, and the start-up rows only work if the window reads the same
// one.
const QString kKey = QStringLiteral("backfaceMode");

// Writes the stored mode before a window is built; an invalid value removes the key.
void setStoredMode(const QVariant& value)
{
    // Opened afresh on each call. QSettings objects with the same names in one process share their
    // data, so the window sees this write, and the tests see the window's writes, without a sync.
    QSettings settings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge"));
    if (value.isValid())
        settings.setValue(kKey, value);
    else
        settings.remove(kKey);
}

// Gives an invalid QVariant when the key is absent. Callers that apply toInt() get 0 for that as
// well as for a stored 0; restoresStoredMode compares the raw variant to keep the two apart.
QVariant storedMode()
{
    const QSettings settings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge"));
    return settings.value(kKey);
}

// Searches the window on each call instead of keeping a pointer, so it gives null once the radio
// has been deleted. missingRadiosAreSkipped relies on that.
QRadioButton* normalRadio(const MainWindow& window)
{
    return window.findChild<QRadioButton*>(QStringLiteral("radioSimBackface"));
}

QRadioButton* upsideDownRadio(const MainWindow& window)
{
    return window.findChild<QRadioButton*>(QStringLiteral("radioSimBackfaceUpsideDown"));
}

// Clicks near the left edge at half height, where the indicator sits. A radio button reacts only
// within its style's click area, so the centre of a widget stretched wider than its text could
// miss.
void clickRadio(QRadioButton* radio)
{
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(7, radio->height() / 2));
}

} // namespace

// Each test fills the store first and builds its MainWindow afterwards, because the radios take
// their state from the store during construction.
class TestBackside : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and every data row, so no row inherits the mode
    // stored by the previous one.
    void init() { testutils::clearSettingsStore(); }
    void restoresStoredMode_data();
    void restoresStoredMode();
    void togglesStoreAndReport_data();
    void togglesStoreAndReport();
    void switchStoresNewModeAtOnce();
    void missingRadiosAreSkipped();
};

void TestBackside::restoresStoredMode_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("normal");
    QTest::addColumn<bool>("upsideDown");
    QTest::addColumn<bool>("simulate");

    QTest::newRow("absent") << QVariant() << false << false << false;
    QTest::newRow("0 off") << QVariant(0) << false << false << false;
    QTest::newRow("1 normal") << QVariant(1) << true << false << true;
    QTest::newRow("2 upside-down") << QVariant(2) << false << true << true;
    // Never written by the program: no radio shows it, yet it asks for a simulated back face.
    QTest::newRow("3 unknown") << QVariant(3) << false << false << true;
    // Text that is no number counts as off, and the final comparison expects it to remain in the
    // store unchanged.
    QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << false << false << false;
}

void TestBackside::restoresStoredMode()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, normal);
    QFETCH(bool, upsideDown);
    QFETCH(bool, simulate);

    setStoredMode(stored);
    // Created before the window so that a status line logged during construction is caught too.
    LogCapture log;
    MainWindow window;

    QCOMPARE(normalRadio(window)->isChecked(), normal);
    QCOMPARE(upsideDownRadio(window)->isChecked(), upsideDown);
    // With autoExclusive on, clicking a checked radio would not uncheck it, so there would be no
    // way back to off.
    QVERIFY(!normalRadio(window)->autoExclusive());
    QVERIFY(!upsideDownRadio(window)->autoExclusive());
    // Differs from the radios in the row for 3, where neither is checked but the result is true.
    QCOMPARE(window.readBacksideMode(), simulate);

    // Restoring neither reports nor writes anything.
    QVERIFY(log.statusLines().isEmpty());
    QVERIFY(window.statusBar()->currentMessage().isEmpty());
    // Compares the variant itself, so writing a 0 where the key was absent would fail the first
    // row.
    QCOMPARE(storedMode(), stored);
}

void TestBackside::togglesStoreAndReport_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QStringList>("clicks"); // "normal" / "upside"
    QTest::addColumn<bool>("normal");
    QTest::addColumn<bool>("upsideDown");
    QTest::addColumn<int>("expectedStored");
    QTest::addColumn<QStringList>("messages");

    const QString on = QStringLiteral("Backside mode: Normal");
    const QString flip = QStringLiteral("Backside mode: Upside-down");
    const QString off = QStringLiteral("Backside mode: OFF");

    QTest::newRow("off, check normal") << QVariant() << QStringList{"normal"}
                                       << true << false << 1 << QStringList{on};
    QTest::newRow("off, check upside-down") << QVariant(0) << QStringList{"upside"}
                                            << false << true << 2 << QStringList{flip};
    // A switch unchecks the other radio: one message, the new radio's mode stored.
    QTest::newRow("normal to upside-down") << QVariant(1) << QStringList{"upside"}
                                           << false << true << 2 << QStringList{flip};
    QTest::newRow("upside-down to normal") << QVariant(2) << QStringList{"normal"}
                                           << true << false << 1 << QStringList{on};
    QTest::newRow("uncheck normal") << QVariant(1) << QStringList{"normal"}
                                    << false << false << 0 << QStringList{off};
    QTest::newRow("uncheck upside-down") << QVariant(2) << QStringList{"upside"}
                                         << false << false << 0 << QStringList{off};
    // Traced by stored value: the first click stores 1, the second switches to 2, and the third
    // unchecks the same radio and stores 0.
    QTest::newRow("there and back") << QVariant() << QStringList{"normal", "upside", "upside"}
                                    << false << false << 0 << QStringList{on, flip, off};
    // The stored 3 checks no radio, so the first click checks normal and stores 1, and the second
    // unchecks it and stores 0.
    QTest::newRow("unknown value replaced") << QVariant(3) << QStringList{"normal", "normal"}
                                            << false << false << 0 << QStringList{on, off};
}

void TestBackside::togglesStoreAndReport()
{
    QFETCH(QVariant, stored);
    QFETCH(QStringList, clicks);
    QFETCH(bool, normal);
    QFETCH(bool, upsideDown);
    QFETCH(int, expectedStored);
    QFETCH(QStringList, messages);

    setStoredMode(stored);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* spin = window.findChild<QRadioButton*>(QStringLiteral("radioSpin"));
    QVERIFY(spin->isChecked());

    // Starts after construction, so it holds only what the clicks log.
    LogCapture log;
    for (const QString& click : clicks)
        clickRadio(click == QLatin1String("normal") ? normalRadio(window) : upsideDownRadio(window));

    QCOMPARE(normalRadio(window)->isChecked(), normal);
    QCOMPARE(upsideDownRadio(window)->isChecked(), upsideDown);
    QCOMPARE(storedMode().toInt(), expectedStored);
    QCOMPARE(window.readBacksideMode(), expectedStored != 0);

    QStringList expectedLines;
    for (const QString& message : messages)
        expectedLines << QStringLiteral("[Rotoloop] ") + message;
    // Comparing the whole list also catches a switch that reports twice, once for each radio that
    // toggles.
    QCOMPARE(log.statusLines(), expectedLines);
    // last() needs a non-empty list, so every row must expect at least one message.
    QCOMPARE(window.statusBar()->currentMessage(), messages.last());

    // The mode radios are not touched by the backside radios.
    QVERIFY(spin->isChecked());
}

void TestBackside::switchStoresNewModeAtOnce()
{
    setStoredMode(1);
    MainWindow window;
    QRadioButton* normal = normalRadio(window);
    QRadioButton* upsideDown = upsideDownRadio(window);

    // Connected after the window's handlers, so each sees what they stored. The radio being
    // unchecked by the switch already stores the newly checked radio's mode.
    QList<int> seen;
    const auto record = [&seen](bool) { seen << storedMode().toInt(); };
    connect(normal, &QAbstractButton::toggled, this, record);
    connect(upsideDown, &QAbstractButton::toggled, this, record);

    upsideDown->click();
    // One switch toggles two radios, giving two entries. A 0 here would mean that the unchecked
    // radio had briefly stored off.
    QCOMPARE(seen, (QList<int>{2, 2}));
    seen.clear();
    normal->click();
    QCOMPARE(seen, (QList<int>{1, 1}));
}

void TestBackside::missingRadiosAreSkipped()
{
    setStoredMode(QVariant());
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Without its partner the normal radio still stores and reports its own state.
    delete upsideDownRadio(window);
    LogCapture log;
    clickRadio(normalRadio(window));
    QCOMPARE(storedMode().toInt(), 1);
    clickRadio(normalRadio(window));
    QCOMPARE(storedMode().toInt(), 0);
    QCOMPARE(log.statusLines(),
             (QStringList{"[Rotoloop] Backside mode: Normal", "[Rotoloop] Backside mode: OFF"}));

    // With neither radio present the stored value alone decides.
    delete normalRadio(window);
    QVERIFY(!normalRadio(window) && !upsideDownRadio(window));
    // The last click above left 0 in the store, hence false.
    QVERIFY(!window.readBacksideMode());
    // Written after the window was built, so the next check shows that the store is read at the
    // time of the call.
    setStoredMode(2);
    QVERIFY(window.readBacksideMode());
    setStoredMode(QVariant());
}

ROTOLOOP_TEST_MAIN(TestBackside)
#include "tst_backside.moc"
