// The window as a new user meets it: an output name that follows the picture until it is set by
// hand, the question before a file is replaced, the keyboard, a window that fits the screen at
// 1x and 2x, values remembered between starts, and the size before a run and after it.

#include <QtTest>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QStatusBar>

#include "output/estimate.h"
#include "testutils.h"
#include "ui/formreflow.h"
#include "ui/mainwindow.h"
#include "ui/settingsstore.h"

namespace {

// The controls in reading order, as Tab visits them (with every motion available).
const QStringList kReadingOrder{
    "btnBrowseImage", "editImagePath", "btnBrowseBack", "editBackPath", "btnBrowseOutput",
    "editOutputPath", "comboBackground", "comboEncoder", "spinFPS", "spinLoop", "spinSizePx", "spinQuality", "editFitUnder",
    "checkCropToContent", "radioSpin", "radioOscillate", "spinMaxDegrees", "spinDuration",
    "radioFlipUD", "spinYawMax_2", "radioYawSpin", "spinYawMax", "radioSimBackfaceUpsideDown",
    "radioSimBackface", "radioGlobe", "spinGlobeRotations", "spinGlobeZoom", "comboGlobeAxis",
    "checkReverse", "checkBoomerang", "comboEasing", "spinHold", "spinStartAngle", "checkFitTurn",
    "btnGenerate"};

// The control that has the keyboard: a spin box's inner field stands for its spin box.
QString focusedControl()
{
    QWidget* focused = QApplication::focusWidget();
    while (focused && focused->objectName().startsWith(QLatin1String("qt_")))
        focused = focused->parentWidget();
    return focused ? focused->objectName() : QString();
}

// Puts `text` into `edit` as typing does: the last character arrives as a keystroke.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->clear();
    if (text.isEmpty())
        return;
    edit->setText(text.chopped(1));
    QTest::keyClicks(edit, text.right(1));
}

} // namespace

class TestWindowUse : public QObject, public testutils::WindowFixture
{
    Q_OBJECT

    QString front() const { return sandbox->filePath(QStringLiteral("pics/logo.png")); }
    QString photo() const { return sandbox->filePath(QStringLiteral("pics/photo.png")); }
    QString output() const { return sandbox->filePath(QStringLiteral("pics/logo_anim.gif")); }

    QLineEdit* field(const char* name) const { return widget<QLineEdit>(name); }

    void makeWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    // A small spin, written by ImageMagick (the real one: the built-in encoder is tested with
    // the output stage), from the front picture typed into its field.
    void smallRun()
    {
        widget<QComboBox>("comboEncoder")->setCurrentIndex(1);
        widget<QSpinBox>("spinFPS")->setValue(3);
        widget<QSpinBox>("spinSizePx")->setValue(64);
        widget<QDoubleSpinBox>("spinDuration")->setValue(1.0);
        typeInto(field("editImagePath"), front());
        QCOMPARE(field("editOutputPath")->text(), output());
    }

    bool generateAndWait()
    {
        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        widget<QPushButton>("btnGenerate")->click();
        if (!window->isGenerating())
            return false;
        return finished.wait(60000) && finished.first().first().toBool();
    }

private slots:
    void init()
    {
        testutils::clearSettingsStore();
        sandbox = std::make_unique<testutils::Sandbox>();
        QVERIFY(sandbox->isValid());
        QVERIFY(!sandbox->saveImage(QStringLiteral("pics/logo.png"),
                                    testutils::quadrantImage(48, 32)).isEmpty());
        QVERIFY(!sandbox->saveImage(QStringLiteral("pics/photo.png"),
                                    testutils::solidImage(20, 20, Qt::magenta)).isEmpty());
        QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("work"))));
        QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("tmp"))));
        cwd = std::make_unique<testutils::ScopedCurrentDir>(sandbox->filePath(QStringLiteral("work")));
        tmpdir = std::make_unique<testutils::ScopedEnv>(
            "TMPDIR", QFile::encodeName(sandbox->filePath(QStringLiteral("tmp"))));
        makeWindow();
    }
    void cleanup() { tear(); }

    // The output name follows the front picture, whichever way it comes, until the user types
    // or chooses one; emptying the field hands it back, and the format typed last stays.
    void outputFollowsFrontUntilSetByHand()
    {
        QLineEdit* out = field("editOutputPath");
        typeInto(field("editImagePath"), front());
        QCOMPARE(out->text(), output());
        typeInto(field("editImagePath"), photo());
        QCOMPARE(out->text(), sandbox->filePath(QStringLiteral("pics/photo_anim.gif")));

        const QString mine = sandbox->filePath(QStringLiteral("work/mine.webp"));
        typeInto(out, mine);
        typeInto(field("editImagePath"), front());
        QCOMPARE(out->text(), mine);

        // Emptied by hand: it follows again, beside the picture, in the format typed last.
        out->selectAll();
        QTest::keyClick(out, Qt::Key_Backspace);
        QVERIFY(out->text().isEmpty());
        typeInto(field("editImagePath"), photo());
        QCOMPARE(out->text(), sandbox->filePath(QStringLiteral("pics/photo_anim.webp")));
    }

    // An existing file the user has not confirmed is replaced only when they say so; Cancel is
    // the default and keeps it. A file this window wrote is replaced again without asking.
    void replaceQuestion_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("Cancel keeps the file") << int(QMessageBox::Cancel);
        QTest::newRow("Replace writes it") << int(QMessageBox::Yes);
    }
    void replaceQuestion()
    {
        QFETCH(int, answer);
        smallRun();
        sandbox->writeFile(QStringLiteral("pics/logo_anim.gif"), "GIF89a old");
        const bool replace = answer == QMessageBox::Yes;

        testutils::MessageBoxCatcher catcher{QMessageBox::StandardButton(answer)};
        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        widget<QPushButton>("btnGenerate")->click();
        QCOMPARE(catcher.boxes().size(), 1);
        const auto& box = catcher.boxes().first();
        QCOMPARE(box.title, QStringLiteral("Replace File"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Replace logo_anim.gif? It was made on ")),
                 qPrintable(box.text));
        QCOMPARE(box.defaultButton, QMessageBox::Cancel);
        // Both answers have a key of their own (Alt+R, Alt+C).
        QVERIFY2(box.buttonTexts.contains(QStringLiteral("&Replace"))
                     && box.buttonTexts.contains(QStringLiteral("&Cancel")),
                 qPrintable(box.buttonTexts.join(QLatin1Char(','))));
        QCOMPARE(window->isGenerating(), replace);

        if (!replace) {
            QFile kept(output());
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("GIF89a old"));
            return;
        }
        QVERIFY(finished.wait(60000));
        QVERIFY(finished.first().first().toBool());
        QImageReader reader(output());
        QCOMPARE(reader.format(), QByteArray("gif"));
        QCOMPARE(reader.imageCount(), 3);

        // Written by this window: the next run replaces it without a word.
        widget<QSpinBox>("spinSizePx")->setValue(66);
        QVERIFY(generateAndWait());
        QCOMPARE(catcher.boxes().size(), 1);
    }

    // Tab walks every control in reading order and comes round again; Space ticks a motion.
    void tabReachesEveryControl()
    {
        widget<QRadioButton>("radioSpin")->setChecked(false); // every motion available
        // Fitting the turn is for the spin alone: greyed out, Tab passes it by.
        QStringList order = kReadingOrder;
        order.removeOne(QStringLiteral("checkFitTurn"));
        widget<QPushButton>("btnBrowseImage")->setFocus(Qt::TabFocusReason);
        QStringList visited{focusedControl()};
        for (int i = 0; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << focusedControl();
        }
        QCOMPARE(visited, order + QStringList{order.first()});

        // With ImageMagick chosen and missing, its link follows Generate.
        const testutils::ScopedEnv noTools("PATH", QFile::encodeName(sandbox->filePath(QStringLiteral("work"))));
        widget<QComboBox>("comboEncoder")->setCurrentIndex(1);
        QVERIFY(widget<QLabel>("lblTipLink")->isVisible());
        widget<QPushButton>("btnGenerate")->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(focusedControl(), QStringLiteral("lblTipLink"));
        widget<QComboBox>("comboEncoder")->setCurrentIndex(0);
        widget<QPushButton>("btnBrowseImage")->setFocus(Qt::TabFocusReason);

        // Shift+Tab goes back the same way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(focusedControl(), kReadingOrder.last());

        for (const char* name : {"radioYawSpin", "radioOscillate", "radioGlobe"}) {
            auto* motion = widget<QRadioButton>(name);
            motion->setFocus(Qt::TabFocusReason);
            QTest::keyClick(motion, Qt::Key_Space);
            QVERIFY2(motion->isChecked(), name);
            QTest::keyClick(motion, Qt::Key_Space);
            QVERIFY2(!motion->isChecked(), name);
        }
    }

    // Return and Enter press Generate when it has the keyboard; Ctrl+Return presses it from
    // anywhere in the window. (With no picture, Generate's first check answers.)
    void keysThatGenerate_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return on Generate") << "btnGenerate" << int(Qt::Key_Return) << 0;
        QTest::newRow("Enter on Generate") << "btnGenerate" << int(Qt::Key_Enter) << 0;
        QTest::newRow("Space on Generate") << "btnGenerate" << int(Qt::Key_Space) << 0;
        QTest::newRow("Ctrl+Return in a field")
            << "editBackPath" << int(Qt::Key_Return) << int(Qt::ControlModifier);
        QTest::newRow("Ctrl+Return on a spin box")
            << "spinFPS" << int(Qt::Key_Return) << int(Qt::ControlModifier);
    }
    void keysThatGenerate()
    {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        auto* receiver = window->findChild<QWidget*>(target);
        QVERIFY(receiver);
        receiver->setFocus(Qt::TabFocusReason);
        testutils::MessageBoxCatcher catcher;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_COMPARE(catcher.boxes().size(), 1);
        QCOMPARE(catcher.boxes().first().title, QStringLiteral("Missing Image"));
    }

    // The shortcuts open their dialogs, and each button's tooltip names its shortcut.
    void shortcuts_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::newRow("Ctrl+O") << QKeySequence(Qt::CTRL | Qt::Key_O) << "btnBrowseImage"
                                << "Choose Source Image";
        QTest::newRow("Ctrl+Shift+O") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)
                                      << "btnBrowseBack" << "Choose Source Image";
        QTest::newRow("Ctrl+S") << QKeySequence(Qt::CTRL | Qt::Key_S) << "btnBrowseOutput"
                                << "Save Animation As";
    }
    void shortcuts()
    {
        QFETCH(QKeySequence, keys);
        QFETCH(QString, button);
        QFETCH(QString, title);
        QVERIFY(window->findChild<QWidget*>(button)->toolTip().contains(
            keys.toString(QKeySequence::NativeText)));
        field("editBackPath")->setFocus();
        QString seen;
        testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
            seen = dialog->windowTitle();
            dialog->reject();
        });
        QTest::keySequence(QApplication::focusWidget(), keys);
        QTRY_VERIFY(driver.seen());
        QCOMPARE(seen, title);
    }

    void ctrlQQuits()
    {
        QVERIFY(window->isVisible());
        QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        QVERIFY(!window->isVisible());
    }

    // The progress dialog shows one percentage, in its bar, from the count its text shows.
    void progressShowsOnePercentage()
    {
        typeInto(field("editImagePath"), front());
        widget<QComboBox>("comboEncoder")->setCurrentIndex(0);
        widget<QSpinBox>("spinFPS")->setValue(60);
        widget<QDoubleSpinBox>("spinDuration")->setValue(6.0);
        widget<QSpinBox>("spinSizePx")->setValue(768);
        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        widget<QPushButton>("btnGenerate")->click();
        QVERIFY(window->isGenerating());
        QProgressDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = window->findChild<QProgressDialog*>()) && dialog->isVisible(),
                                 20000);
        auto* bar = dialog->findChild<QProgressBar*>();
        QVERIFY(bar);
        const QRegularExpression count(QStringLiteral("^Writing GIF: (\\d+) of (\\d+)$"));
        int checked = 0;
        for (int i = 0; i < 400 && checked < 3 && window->isGenerating(); ++i) {
            QTest::qWait(10);
            const QRegularExpressionMatch match = count.match(dialog->labelText());
            if (!match.hasMatch())
                continue;
            const int done = match.captured(1).toInt();
            const int total = match.captured(2).toInt();
            QVERIFY(total >= 300); // 6 s at the fastest frame rate a GIF plays
            QCOMPARE(bar->value(), done);
            QCOMPARE(bar->maximum(), total);
            QCOMPARE(bar->text(), QStringLiteral("%1 %").arg(done * 100 / total));
            ++checked;
        }
        QVERIFY2(checked > 0, qPrintable(dialog->labelText()));
        widget<QPushButton>("btnGenerate")->setFocus();
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QVERIFY(finished.wait(30000));
    }

    // Escape cancels a run, as the progress dialog's Cancel does.
    void escapeCancelsARun()
    {
        smallRun();
        sandbox->writeScript(QStringLiteral("magick"), "exec sleep 60\n");
        putToolsFirstOnPath();
        QSignalSpy finished(window.get(), &MainWindow::generationFinished);
        widget<QPushButton>("btnGenerate")->click();
        QVERIFY(window->isGenerating());
        // Not modal, so the window's own close button is never blocked; it fits its title.
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QProgressDialog*>(), 5000);
        auto* dialog = window->findChild<QProgressDialog*>();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Generating GIF"));
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->minimumWidth()
                > dialog->fontMetrics().horizontalAdvance(dialog->windowTitle()) + 100);

        QTest::keyClick(field("editBackPath"), Qt::Key_Escape);
        QVERIFY(finished.wait(20000));
        QVERIFY(!finished.first().first().toBool());
        QCOMPARE(window->statusBar()->currentMessage(),
                 QStringLiteral("GIF generation cancelled; nothing was written."));
        QVERIFY(!QFileInfo::exists(output()));
        QVERIFY(testutils::workspaces(sandbox->filePath(QStringLiteral("work"))).isEmpty());
    }

    // A picture given to the program (rotoloop FILE, "Open With" in a file manager) becomes the
    // front picture with the output name following it; a file that is no picture is refused
    // with its reason, and the form keeps what it had.
    void openPictureFromOutside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes"); // empty: no file of that name
        QTest::addColumn<QString>("reason");    // empty: opened
        QTest::newRow("picture, relative name") << "pics/logo.png" << QByteArray() << "";
        QTest::newRow("missing") << "pics/gone.png" << QByteArray() << "does not exist";
        QTest::newRow("text") << "notes.txt" << QByteArray("just words\n") << "notes.txt was not opened";
        QTest::newRow("empty") << "empty.png" << QByteArray("") << "empty";
    }
    void openPictureFromOutside()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        if (!bytes.isNull())
            QVERIFY(!sandbox->writeFile(name, bytes).isNull());
        const testutils::ScopedCurrentDir inSandbox(sandbox->path());
        field("editImagePath")->setText(photo());
        const QString outputBefore = field("editOutputPath")->text();

        const bool opened = window->openPicture(name);
        QCOMPARE(opened, reason.isEmpty());
        if (opened) {
            QCOMPARE(field("editImagePath")->text(), front());
            QCOMPARE(field("editOutputPath")->text(), output());
        } else {
            QCOMPARE(field("editImagePath")->text(), photo());
            QCOMPARE(field("editOutputPath")->text(), outputBefore);
            const QString message = window->statusBar()->currentMessage();
            QVERIFY2(message.startsWith(QFileInfo(name).fileName() + QStringLiteral(" was not opened: "))
                         && message.contains(reason, Qt::CaseInsensitive),
                     qPrintable(message));
        }
    }

    // What the form held comes back at the next start, the window's size included.
    void valuesRememberedBetweenStarts()
    {
        typeInto(field("editImagePath"), front());
        typeInto(field("editBackPath"), photo());
        typeInto(field("editOutputPath"), sandbox->filePath(QStringLiteral("work/mine.webp")));
        widget<QComboBox>("comboBackground")->setCurrentIndex(2);
        widget<QComboBox>("comboEncoder")->setCurrentIndex(1);
        widget<QSpinBox>("spinFPS")->setValue(24);
        widget<QSpinBox>("spinLoop")->setValue(3);
        widget<QSpinBox>("spinSizePx")->setValue(128);
        widget<QSpinBox>("spinQuality")->setValue(55);
        typeInto(field("editFitUnder"), QStringLiteral("256k"));
        widget<QCheckBox>("checkCropToContent")->setChecked(true);
        widget<QRadioButton>("radioSpin")->setChecked(false);
        widget<QRadioButton>("radioYawSpin")->setChecked(true);
        widget<QRadioButton>("radioGlobe")->setChecked(true);
        widget<QDoubleSpinBox>("spinDuration")->setValue(2.5);
        widget<QSpinBox>("spinMaxDegrees")->setValue(90);
        widget<QDoubleSpinBox>("spinYawMax_2")->setValue(2.0);
        widget<QDoubleSpinBox>("spinYawMax")->setValue(1.5);
        widget<QDoubleSpinBox>("spinGlobeRotations")->setValue(4.0);
        widget<QDoubleSpinBox>("spinGlobeZoom")->setValue(80.0);
        widget<QComboBox>("comboGlobeAxis")->setCurrentIndex(2);
        widget<QCheckBox>("checkReverse")->setChecked(true);
        widget<QCheckBox>("checkBoomerang")->setChecked(true);
        widget<QComboBox>("comboEasing")->setCurrentIndex(1);
        widget<QDoubleSpinBox>("spinHold")->setValue(0.5);
        widget<QSpinBox>("spinStartAngle")->setValue(-90);
        widget<QCheckBox>("checkFitTurn")->setChecked(true);
        window->setCustomBackground(QColor(0x33, 0x66, 0x99));
        window->resize(700, 520);
        QCoreApplication::processEvents();
        const QSize size = window->size();
        QVERIFY(window->close());
        window.reset();

        makeWindow();
        QCOMPARE(field("editImagePath")->text(), front());
        QCOMPARE(field("editBackPath")->text(), photo());
        // The output follows the picture again, in the folder and format chosen last.
        QCOMPARE(field("editOutputPath")->text(), sandbox->filePath(QStringLiteral("work/logo_anim.webp")));
        QCOMPARE(widget<QComboBox>("comboBackground")->currentIndex(), MainWindow::kCustomBackgroundIndex);
        QCOMPARE(window->backgroundFromForm(), QColor(0x33, 0x66, 0x99));
        QCOMPARE(widget<QComboBox>("comboEncoder")->currentText(), QStringLiteral("ImageMagick"));
        const MotionTiming timing = window->motionTimingFromForm();
        QVERIFY(timing.reverse);
        QVERIFY(timing.boomerang);
        QCOMPARE(timing.easing, Easing::Ease);
        QCOMPARE(timing.holdSeconds, 0.5);
        QCOMPARE(timing.startDegrees, -90.0);
        QVERIFY(widget<QCheckBox>("checkFitTurn")->isChecked());
        QCOMPARE(widget<QSpinBox>("spinFPS")->value(), 24);
        QCOMPARE(widget<QSpinBox>("spinLoop")->value(), 3);
        QCOMPARE(widget<QSpinBox>("spinSizePx")->value(), 128);
        QCOMPARE(widget<QSpinBox>("spinQuality")->value(), 55);
        QCOMPARE(field("editFitUnder")->text(), QStringLiteral("256k"));
        QVERIFY(widget<QCheckBox>("checkCropToContent")->isChecked());
        QVERIFY(!widget<QRadioButton>("radioSpin")->isChecked());
        QVERIFY(widget<QRadioButton>("radioYawSpin")->isChecked());
        QVERIFY(!widget<QRadioButton>("radioFlipUD")->isChecked());
        QVERIFY(!widget<QRadioButton>("radioOscillate")->isChecked());
        QVERIFY(widget<QRadioButton>("radioGlobe")->isChecked());
        QCOMPARE(widget<QDoubleSpinBox>("spinDuration")->value(), 2.5);
        QCOMPARE(widget<QSpinBox>("spinMaxDegrees")->value(), 90);
        QCOMPARE(widget<QDoubleSpinBox>("spinYawMax_2")->value(), 2.0);
        QCOMPARE(widget<QDoubleSpinBox>("spinYawMax")->value(), 1.5);
        QCOMPARE(widget<QDoubleSpinBox>("spinGlobeRotations")->value(), 4.0);
        QCOMPARE(widget<QDoubleSpinBox>("spinGlobeZoom")->value(), 80.0);
        QCOMPARE(widget<QComboBox>("comboGlobeAxis")->currentIndex(), 2);
        QCOMPARE(window->size(), size);
        // The state the restored values imply: the globe wins, the WebP takes no encoder.
        QVERIFY(!widget<QRadioButton>("radioYawSpin")->isEnabled());
        QVERIFY(!widget<QComboBox>("comboEncoder")->isEnabled());
    }

    // "Custom..." asks for a colour each time it is chosen from the keyboard or the list; the
    // colour is the background from then on and remembered. A cancelled dialog goes back to the
    // choice before it, unless a colour had been chosen already.
    void customBackgroundFromTheColourDialog()
    {
        QComboBox* combo = widget<QComboBox>("comboBackground");
        combo->setCurrentIndex(2); // White
        QColor answer;
        int dialogs = 0;
        QTimer driver;
        driver.setInterval(5);
        connect(&driver, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            ++dialogs;
            if (answer.isValid()) {
                dialog->setCurrentColor(answer);
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
        driver.start();
        const auto chooseCustom = [&] {
            combo->setFocus(Qt::TabFocusReason);
            QTest::keyClick(combo, Qt::Key_End); // the last entry, as a user picks it
        };

        chooseCustom(); // cancelled with no colour yet: back to White
        QTRY_COMPARE_WITH_TIMEOUT(dialogs, 1, 5000);
        QCOMPARE(combo->currentIndex(), 2);
        QCOMPARE(window->backgroundFromForm(), QColor(Qt::white));

        answer = QColor(0x33, 0x66, 0x99);
        chooseCustom();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs, 2, 5000);
        QCOMPARE(combo->currentIndex(), MainWindow::kCustomBackgroundIndex);
        QCOMPARE(window->backgroundFromForm(), QColor(0x33, 0x66, 0x99));
        QCOMPARE(readSetting(settingskeys::background).toString(), QStringLiteral("custom"));
        QCOMPARE(readSetting(settingskeys::backgroundColour).toString(), QStringLiteral("#336699"));
        QVERIFY(!combo->itemIcon(MainWindow::kCustomBackgroundIndex).isNull()); // the swatch

        answer = QColor();
        emit combo->activated(MainWindow::kCustomBackgroundIndex); // chosen again, then cancelled
        QTRY_COMPARE_WITH_TIMEOUT(dialogs, 3, 5000);
        QCOMPARE(combo->currentIndex(), MainWindow::kCustomBackgroundIndex);
        QCOMPARE(window->backgroundFromForm(), QColor(0x33, 0x66, 0x99));
    }

    // Values the form cannot hold, or pictures that have gone, leave the defaults.
    void storedValuesOutOfRangeAreIgnored()
    {
        window.reset();
        writeSetting(settingskeys::fps, 500);
        writeSetting(settingskeys::duration, 2.55);
        writeSetting(settingskeys::quality, QStringLiteral("high"));
        writeSetting(settingskeys::background, QStringLiteral("purple"));
        writeSetting(settingskeys::hold, 30.0);
        writeSetting(settingskeys::startAngle, 400);
        writeSetting(settingskeys::easing, QStringLiteral("bouncy"));
        writeSetting(settingskeys::frontImage, sandbox->filePath(QStringLiteral("gone.png")));
        makeWindow();
        QCOMPARE(widget<QSpinBox>("spinFPS")->value(), 18);
        QCOMPARE(widget<QDoubleSpinBox>("spinDuration")->value(), 3.0);
        QCOMPARE(widget<QSpinBox>("spinQuality")->value(), kDefaultQuality);
        QCOMPARE(widget<QComboBox>("comboBackground")->currentIndex(), 0);
        QCOMPARE(widget<QDoubleSpinBox>("spinHold")->value(), 0.0);
        QCOMPARE(widget<QSpinBox>("spinStartAngle")->value(), 0);
        QCOMPARE(widget<QComboBox>("comboEasing")->currentIndex(), 0);
        QVERIFY(field("editImagePath")->text().isEmpty());

        // "Custom" without a colour it could show is no custom background.
        window.reset();
        writeSetting(settingskeys::background, QStringLiteral("custom"));
        writeSetting(settingskeys::backgroundColour, QStringLiteral("not a colour"));
        makeWindow();
        QCOMPARE(widget<QComboBox>("comboBackground")->currentIndex(), 0);
        QCOMPARE(window->backgroundFromForm(), QColor(Qt::transparent));
    }

    // A first start shows every control at its default and writes nothing.
    void firstStartShowsTheDefaults()
    {
        QVERIFY(QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).allKeys().isEmpty());
        for (const char* name : {"editImagePath", "editBackPath", "editOutputPath"})
            QVERIFY2(field(name)->text().isEmpty(), name);
        QCOMPARE(widget<QComboBox>("comboBackground")->currentText(), QStringLiteral("Transparent"));
        QCOMPARE(widget<QComboBox>("comboEncoder")->currentText(), QStringLiteral("Built-in"));
        QCOMPARE(widget<QSpinBox>("spinFPS")->value(), 18);
        QCOMPARE(widget<QSpinBox>("spinSizePx")->value(), 256);
        QCOMPARE(widget<QSpinBox>("spinQuality")->value(), kDefaultQuality);
        QVERIFY(!widget<QCheckBox>("checkCropToContent")->isChecked());
        QVERIFY(widget<QRadioButton>("radioSpin")->isChecked());
        for (const char* name : {"radioOscillate", "radioYawSpin", "radioFlipUD", "radioGlobe",
                                 "radioSimBackface", "radioSimBackfaceUpsideDown"})
            QVERIFY2(!widget<QRadioButton>(name)->isChecked(), name);
        QCOMPARE(widget<QDoubleSpinBox>("spinDuration")->value(), 3.0);
        QCOMPARE(widget<QSpinBox>("spinMaxDegrees")->value(), 180);
        QCOMPARE(widget<QDoubleSpinBox>("spinYawMax_2")->value(), 3.0);
        QCOMPARE(widget<QDoubleSpinBox>("spinYawMax")->value(), 3.0);
        QCOMPARE(widget<QDoubleSpinBox>("spinGlobeRotations")->value(), 3.0);
        QCOMPARE(widget<QDoubleSpinBox>("spinGlobeZoom")->value(), 100.0);
        QCOMPARE(widget<QComboBox>("comboGlobeAxis")->currentIndex(), 0);
        for (const char* name : {"checkReverse", "checkBoomerang", "checkFitTurn"})
            QVERIFY2(!widget<QCheckBox>(name)->isChecked(), name);
        QCOMPARE(widget<QComboBox>("comboEasing")->currentIndex(), 0);
        QCOMPARE(widget<QDoubleSpinBox>("spinHold")->value(), 0.0);
        QCOMPARE(widget<QSpinBox>("spinStartAngle")->value(), 0);
        const MotionTiming timing = window->motionTimingFromForm();
        QVERIFY(timing.isSteady() && !timing.reverse && timing.startDegrees == 0.0);
        const OutputOptions options = window->outputOptionsFromForm();
        QCOMPARE(options.format, OutputFormat::Gif);
        QCOMPARE(options.encoder, GifEncoder::BuiltIn);
        QCOMPARE(options.quality, kDefaultQuality);
    }

    // The request's output options come from the form: the format from the name's ending, the
    // encoder and quality from their controls; an ending that is neither is refused at Generate.
    void outputOptionsFollowTheForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("encoderIndex");
        QTest::addColumn<int>("quality");
        QTest::addColumn<int>("format");  // OutputFormat
        QTest::addColumn<int>("encoder"); // GifEncoder
        QTest::newRow("gif, built-in") << "a.gif" << 0 << 80 << int(OutputFormat::Gif)
                                       << int(GifEncoder::BuiltIn);
        QTest::newRow("GIF in capitals, ImageMagick") << "A.GIF" << 1 << 30 << int(OutputFormat::Gif)
                                                      << int(GifEncoder::ImageMagick);
        QTest::newRow("webp, lossless") << "a.webp" << 0 << 100 << int(OutputFormat::WebP)
                                        << int(GifEncoder::BuiltIn);
        QTest::newRow("webp, lowest quality") << "a.WebP" << 1 << 0 << int(OutputFormat::WebP)
                                              << int(GifEncoder::ImageMagick);
        QTest::newRow("png is APNG") << "a.png" << 0 << 100 << int(OutputFormat::Apng)
                                     << int(GifEncoder::BuiltIn);
        QTest::newRow("apng") << "a.apng" << 0 << 60 << int(OutputFormat::Apng)
                              << int(GifEncoder::BuiltIn);
        QTest::newRow("mp4") << "a.MP4" << 0 << 80 << int(OutputFormat::Mp4) << int(GifEncoder::BuiltIn);
        QTest::newRow("webm") << "a.webm" << 0 << 50 << int(OutputFormat::WebM)
                              << int(GifEncoder::BuiltIn);
    }

    // Plays apply where the format keeps a count: greyed out for a video, with the reason, and
    // its value kept for the next GIF.
    void playsOnlyWhereTheFormatKeepsThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("available");
        for (const char* name : {"a.gif", "a.webp", "a.png", "a.apng"})
            QTest::newRow(name) << name << true;
        for (const char* name : {"a.mp4", "a.webm"})
            QTest::newRow(name) << name << false;
    }
    void playsOnlyWhereTheFormatKeepsThem()
    {
        QFETCH(QString, name);
        QFETCH(bool, available);
        auto* plays = widget<QSpinBox>("spinLoop");
        const QString ownTip = plays->toolTip();
        plays->setValue(2);
        typeInto(field("editOutputPath"), sandbox->filePath(name));
        QCOMPARE(plays->isEnabled(), available);
        QCOMPARE(plays->value(), 2);
        if (available)
            QCOMPARE(plays->toolTip(), ownTip);
        else
            QVERIFY2(plays->toolTip().contains(QStringLiteral("MP4 and WebM have no loop count")),
                     qPrintable(plays->toolTip()));
        typeInto(field("editOutputPath"), sandbox->filePath(QStringLiteral("b.gif")));
        QVERIFY(plays->isEnabled());
        QCOMPARE(plays->toolTip(), ownTip);
        QCOMPARE(window->outputOptionsFromForm().loopCount, 2);
    }
    void outputOptionsFollowTheForm()
    {
        QFETCH(QString, name);
        QFETCH(int, encoderIndex);
        QFETCH(int, quality);
        QFETCH(int, format);
        QFETCH(int, encoder);
        typeInto(field("editOutputPath"), sandbox->filePath(name));
        widget<QComboBox>("comboEncoder")->setCurrentIndex(encoderIndex);
        widget<QSpinBox>("spinQuality")->setValue(quality);
        const OutputOptions options = window->outputOptionsFromForm();
        QCOMPARE(int(options.format), format);
        QCOMPARE(int(options.encoder), encoder);
        QCOMPARE(options.quality, quality);
        QCOMPARE(widget<QPushButton>("btnGenerate")->text(),
                 QStringLiteral("Generate ") + formatName(OutputFormat(format)));
    }
    void otherEndingsAreRefused()
    {
        typeInto(field("editImagePath"), front());
        typeInto(field("editOutputPath"), sandbox->filePath(QStringLiteral("pics/still.jpg")));
        testutils::MessageBoxCatcher catcher;
        widget<QPushButton>("btnGenerate")->click();
        QCOMPARE(catcher.boxes().size(), 1);
        QCOMPARE(catcher.boxes().first().title, QStringLiteral("Unsupported Output"));
        QVERIFY(!window->isGenerating());
        QVERIFY(!QFileInfo::exists(sandbox->filePath(QStringLiteral("pics/still.jpg"))));
    }

    // Beside Generate: frames and frame size for the form as it stands, kept up with changes.
    void estimateBesideGenerate()
    {
        auto* estimate = widget<QLabel>("lblEstimate");
        QVERIFY(estimate->text().isEmpty());
        const QString defaults = QStringLiteral("54 frames \u00b7 256 \u00d7 256");
        typeInto(field("editImagePath"), front());
        QTRY_VERIFY_WITH_TIMEOUT(estimate->text().startsWith(defaults), 20000);
        // The size follows when the encoder can make one ("about 1.4 MB").
        QVERIFY2(estimate->text() == defaults
                     || estimate->text().startsWith(defaults + QStringLiteral(" \u00b7 ")),
                 qPrintable(estimate->text()));

        widget<QSpinBox>("spinFPS")->setValue(10);
        widget<QSpinBox>("spinSizePx")->setValue(100);
        QTRY_VERIFY_WITH_TIMEOUT(
            estimate->text().startsWith(QStringLiteral("30 frames \u00b7 100 \u00d7 100")), 20000);
        widget<QRadioButton>("radioSpin")->setChecked(false);
        QTRY_VERIFY_WITH_TIMEOUT(estimate->text().isEmpty(), 20000);
    }

    // "Fit under": the estimate names the quality the limit will choose, the run writes a file
    // that fits and says the quality, and a limit that is no size is refused before the run.
    void fitUnderALimit()
    {
        typeInto(field("editImagePath"), front());
        widget<QSpinBox>("spinFPS")->setValue(4);
        widget<QSpinBox>("spinSizePx")->setValue(96);
        widget<QDoubleSpinBox>("spinDuration")->setValue(1.0);
        auto* estimate = widget<QLabel>("lblEstimate");
        QTRY_VERIFY_WITH_TIMEOUT(estimate->text().contains(QStringLiteral("about")), 20000);

        typeInto(field("editFitUnder"), QStringLiteral("50 bytes"));
        QTRY_VERIFY_WITH_TIMEOUT(estimate->text().endsWith(QStringLiteral(", over the 50 bytes limit")),
                                 20000);
        typeInto(field("editFitUnder"), QStringLiteral("1M"));
        const QRegularExpression atQuality(QStringLiteral(" at quality (\\d+)$"));
        QTRY_VERIFY_WITH_TIMEOUT(atQuality.match(estimate->text()).hasMatch(), 20000);
        QVERIFY(generateAndWait());
        const qint64 bytes = QFileInfo(output()).size();
        QVERIFY(bytes > 0 && bytes <= 1000000);
        QVERIFY2(window->statusBar()->currentMessage().contains(QStringLiteral(" at quality ")),
                 qPrintable(window->statusBar()->currentMessage()));

        typeInto(field("editFitUnder"), QStringLiteral("tiny"));
        QFile::remove(output());
        testutils::MessageBoxCatcher catcher;
        widget<QPushButton>("btnGenerate")->click();
        QCOMPARE(catcher.boxes().size(), 1);
        QCOMPARE(catcher.boxes().first().title, QStringLiteral("Unknown Size Limit"));
        QVERIFY(!window->isGenerating());
        QVERIFY(!QFileInfo::exists(output()));
    }

    // After a run the status bar says what was written, with the real size of the file.
    void savedLineNamesWhatWasWritten()
    {
        smallRun();
        QVERIFY(generateAndWait());
        QImageReader reader(output());
        const int frames = reader.imageCount();
        const int edge = reader.size().width();
        QVERIFY(frames > 0 && edge > 0);
        QCOMPARE(window->statusBar()->currentMessage(),
                 savedFileText(QStringLiteral("logo_anim.gif"), frames, edge,
                               QFileInfo(output()).size()));
    }

    // On a 1600 x 1000 screen at 1x and 2x, and on a 1280 x 800 one at 1x, the window fits, the
    // form never scrolls sideways (in two columns where there is room, one column below that),
    // and Generate is on screen outside the scrolling form, also with the window made as small
    // as it goes. The scale is fixed when a process starts, so each runs in a child.
    void formFitsTheScreen_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QByteArray>("scale");
        QTest::addColumn<bool>("twoColumns"); // as the window opens
        QTest::newRow("1600 x 1000, 1x") << QSize(1600, 1000) << QByteArray("1") << true;
        QTest::newRow("1600 x 1000, 2x") << QSize(1600, 1000) << QByteArray("2") << false;
        QTest::newRow("1280 x 800, 1x") << QSize(1280, 800) << QByteArray("1") << true;
    }
    void formFitsTheScreen()
    {
        QFETCH(QSize, screen);
        QFETCH(QByteArray, scale);
        QFETCH(bool, twoColumns);
        const QString config = sandbox->writeFile(
            QStringLiteral("screen.json"),
            QStringLiteral(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": %1, "height": %2,
                "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                .arg(screen.width())
                .arg(screen.height())
                .toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        env.insert(QStringLiteral("ROTOLOOP_SCREEN_CHILD"),
                   QStringLiteral("%1 %2 %3 %4")
                       .arg(screen.width())
                       .arg(screen.height())
                       .arg(QString::fromLatin1(scale))
                       .arg(twoColumns ? 2 : 1));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("screenChild")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAll();
        QVERIFY2(child.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("PASS   : TestWindowUse::screenChild()"), out.constData());
    }
    void screenChild()
    {
        const QStringList given = qEnvironmentVariable("ROTOLOOP_SCREEN_CHILD").split(QLatin1Char(' '));
        if (given.size() != 4)
            QSKIP("run by formFitsTheScreen in a process of its own");
        const QSize screenSize(given[0].toInt(), given[1].toInt());
        const qreal scale = given[2].toDouble();
        const bool twoColumns = given[3] == QLatin1String("2");

        const QScreen* screen = window->screen();
        QCOMPARE(window->devicePixelRatio(), scale);
        QCOMPARE(screen->geometry().size() * scale, screenSize);
        const QSize available = screen->availableGeometry().size();
        QVERIFY2(window->minimumSize().width() <= available.width()
                     && window->minimumSize().height() <= available.height(),
                 qPrintable(QStringLiteral("minimum %1 x %2 on %3 x %4")
                                .arg(window->minimumSize().width())
                                .arg(window->minimumSize().height())
                                .arg(available.width())
                                .arg(available.height())));
        QVERIFY(window->width() <= available.width() && window->height() <= available.height());

        auto* scroll = widget<QScrollArea>("formScroll");
        auto* form = widget<QWidget>("formWidget");
        auto* generate = widget<QPushButton>("btnGenerate");
        auto* estimate = widget<QLabel>("lblEstimate");
        auto* reflow = window->findChild<FormReflow*>(QStringLiteral("formReflow"));
        QVERIFY(reflow);
        const auto check = [&](const char* when) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const QString at = QStringLiteral("%1, window %2 x %3")
                                   .arg(QLatin1String(when))
                                   .arg(window->width())
                                   .arg(window->height());
            QVERIFY2(!scroll->horizontalScrollBar()->isVisible(), qPrintable(at));
            QVERIFY2(form->width() <= scroll->viewport()->width(), qPrintable(at));
            // Generate and the estimate are outside the scrolling part, whole inside the window.
            for (QWidget* shown : {static_cast<QWidget*>(generate), static_cast<QWidget*>(estimate)}) {
                QVERIFY2(!scroll->isAncestorOf(shown), qPrintable(at));
                QVERIFY2(shown->isVisible(), qPrintable(at));
                const QRect inWindow(shown->mapTo(window.get(), QPoint(0, 0)), shown->size());
                QVERIFY2(window->rect().contains(inWindow), qPrintable(at));
            }
        };
        QCOMPARE(reflow->isWide(), twoColumns);
        check("as it opens");
        // The start-up banner is drawn for the screen: twice the pixels at 2x, the same size.
        const QPixmap banner = widget<QLabel>("lblPreview")->pixmap();
        QCOMPARE(banner.devicePixelRatio(), scale);
        QCOMPARE(banner.deviceIndependentSize().toSize(), QSize(164, 43));
        // The radio's right-hand neighbours in two columns sit below it in one.
        auto* flip = widget<QRadioButton>("radioFlipUD");
        auto* yaw = widget<QRadioButton>("radioYawSpin");
        const int flipY = flip->mapTo(form, QPoint(0, 0)).y();
        const int yawY = yaw->mapTo(form, QPoint(0, 0)).y();
        QVERIFY2(twoColumns ? yawY == flipY : yawY > flipY, qPrintable(QString::number(yawY - flipY)));

        window->resize(1, 1);
        QCOMPARE(window->size(), window->minimumSize());
        QVERIFY(!reflow->isWide());
        check("made as small as it goes");
        window->resize(available - QSize(0, 40));
        QCOMPARE(reflow->isWide(), twoColumns);
        check("made as large as the screen");
    }
};

ROTOLOOP_TEST_MAIN(TestWindowUse)
#include "tst_windowuse.moc"
