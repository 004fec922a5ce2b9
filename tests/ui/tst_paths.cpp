// The three path rows: where each browse dialog opens, the output name it suggests, what a
// chosen file does to the fields and the remembered folders, the reaction to every change of the
// front-image field, and the window's picture of the front image.
//
// The dialogs are the real ones, answered from a timer while they run. Paths in the tables are
// written with {a}, {b}, ... for the sandbox folders; {pictures} is the pictures folder of the
// sandbox home that every test runs with.

#include <QtTest>

#include <QAbstractItemView>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>

#include <sys/stat.h>

#include "testutils.h"
#include "ui/mainwindow.h"
#include "ui/settingsstore.h"

namespace {

// Fills the image from a generator with the fixed seed 3, so the same size gives the same picture
// on every run and no test depends on chance.
QImage noiseImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < h; ++y) {
        // RGB32 stores one 32-bit QRgb per pixel, so a scan line can be written as an array of w
        // values. The alpha byte is forced to ff and only the low 24 bits are random.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

// Tells a key that is absent from one stored with an empty value, which a plain read would not
// show. The two names passed to QSettings must be those the window's store uses, or the check
// looks into another store.
bool hasSetting(const QString& key)
{
    return QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).contains(key);
}

// Expects a key that is not empty: QSettings::remove with an empty key removes everything in the
// current group.
void removeSetting(const QString& key)
{
    QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).remove(key);
}

// Writes `value` under `key`, or removes the key for an empty value ("nothing remembered").
void remember(const QString& key, const QString& value)
{
    // An empty value must leave no key at all. Storing an empty string would be a different case
    // from the one the "nothing remembered" rows describe.
    if (value.isEmpty())
        removeSetting(key);
    else
        writeSetting(key, value);
}

// Chooses `name` in the folder the picker shows and accepts.
void chooseEntry(QFileDialog* dialog, const QString& name)
{
    // A file dialog lists its folder in the background, so the entry may not be there when the
    // dialog opens. The index is therefore waited for and not looked up once.
    QAbstractItemView* view = testutils::fileView(dialog);
    const QModelIndex index = testutils::waitForEntry(view, name);
    // A failed check returns from this helper only. The dialog is then not accepted here, and the
    // calling test goes on to its own checks.
    QVERIFY2(index.isValid(), qPrintable(name));
    view->setCurrentIndex(index);
    // accept is protected in QFileDialog but public in QDialog. The call through the base class is
    // virtual, so it still reaches the file dialog's version.
    static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept, which checks the file
}

// What a window shows, to tell that an action changed nothing.
struct FormState
{
    QString image, back, output;
    // The cache key of the preview's pixmap. It is 0 for a null pixmap, so two empty previews
    // compare equal.
    qint64 preview = 0;
    QVariant imageDir, outputDir;

    // Takes the snapshot from the live widgets and the settings store. Widgets are found by object
    // name, so a rename in the window has to be repeated here.
    static FormState of(const MainWindow& window)
    {
        FormState state;
        state.image = window.findChild<QLineEdit*>(QStringLiteral("editImagePath"))->text();
        state.back = window.findChild<QLineEdit*>(QStringLiteral("editBackPath"))->text();
        state.output = window.findChild<QLineEdit*>(QStringLiteral("editOutputPath"))->text();
        // Copies of one pixmap share its cache key, while a pixmap made anew gets another key even
        // if it looks the same. The comparison therefore also notices a preview that was loaded
        // again without need.
        state.preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"))->pixmap().cacheKey();
        state.imageDir = readSetting(settingskeys::lastImageDir);
        state.outputDir = readSetting(settingskeys::lastOutputDir);
        return state;
    }
    // Compares all six fields. A test that expects one of them to change checks that field by
    // itself, puts the old value back and then compares, as backImageChosen does.
    bool operator==(const FormState& o) const
    {
        return image == o.image && back == o.back && output == o.output && preview == o.preview
            && imageDir == o.imageDir && outputDir == o.outputDir;
    }
};

} // namespace

// Each test builds its own MainWindow, fills the fields and the remembered folders, and presses a
// browse button or changes the front-image field. The sandbox files are made once and shared by
// all tests, while the settings are cleared before each row. Where an action should change
// nothing, a FormState taken just before it is compared with one taken after. QtTest runs the
// private slots in the order they are declared, and some tests rely on that order.
class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls init before and cleanup after each row of a data table, not just once for each
    // test function.
    void init();
    void cleanup();

    void largePhotoBeforeAnyOtherRead(); // first: nothing may have read a picture before
    void frontStartFolder_data();
    void frontStartFolder();
    void startFolderThatIsMissing_data();
    void startFolderThatIsMissing();
    void frontImageChosen_data();
    void frontImageChosen();
    void backStartFolder_data();
    void backStartFolder();
    void backImageChosen();
    void saveSuggestion_data();
    void saveSuggestion();
    void saveResult_data();
    // Must stay declared before saveResultReplacesOnlyWhenAsked. That test leaves {o}/clip.gif
    // behind, and rows here start by checking that this very name is free.
    void saveResult();
    void saveResultReplacesOnlyWhenAsked_data();
    void saveResultReplacesOnlyWhenAsked();
    void imagePathChanged_data();
    void imagePathChanged();
    void movieReplacedByPicture_data();
    void movieReplacedByPicture();
    void specialFilesAreNeverOpened();

private:
    QString path(QString text) const;
    QLineEdit* edit(MainWindow& window, const char* name) const;
    void click(MainWindow& window, const char* name) const;

    // One sandbox for the whole run, so a file that a test leaves in it is seen by the tests after
    // it.
    testutils::Sandbox m_box;
    // Used both to make coin.front.png and to work out the preview size expected for it. In a
    // label of 240 x 240, for example, 120 x 80 would be expected as 240 x 160.
    QSize m_pictureSize{120, 80};
    // Declared after m_box and so destroyed before it: HOME is let go while the folder it names
    // still exists.
    std::unique_ptr<testutils::ScopedEnv> m_home;
};

// Puts `text` into `edit` as typing does: the last character arrives as a keystroke.
void typeInto(QLineEdit* edit, const QString& text)
{
    // Starts from an empty field whatever it held before. For an empty text this is all that
    // happens, and no key is sent.
    edit->clear();
    if (text.isEmpty())
        return;
    // setText emits textChanged but not textEdited, while a key press emits both. For "mine.gif"
    // the field is set to "mine.gi" and the f is typed, so the window sees an edit made by the
    // user.
    edit->setText(text.chopped(1));
    QTest::keyClicks(edit, text.right(1));
}

// Expands the placeholders of the tables to sandbox paths, so "{a}/coin.front.png" becomes that
// file in the sandbox's folder a. All other characters stay, including spaces around a path, which
// several rows depend on. A text without placeholders comes back unchanged.
QString TestPaths::path(QString text) const
{
    for (const char* folder : {"a", "b", "c", "o", "r"})
        text.replace(QStringLiteral("{%1}").arg(QLatin1String(folder)),
                     m_box.filePath(QLatin1String(folder)));
    text.replace(QStringLiteral("{pictures}"), m_box.filePath(QStringLiteral("home/Pictures")));
    // Made absolute because the results are compared with absolutePath() of the dialog's folder.
    text.replace(QStringLiteral("{box}"), QDir(m_box.path()).absolutePath());
    return text;
}

// Gives null when the window has no line edit of that name. The callers use the result at once, so
// the names must match the window's.
QLineEdit* TestPaths::edit(MainWindow& window, const char* name) const
{
    return window.findChild<QLineEdit*>(QLatin1String(name));
}

// click() runs the connected slot before it returns, so a dialog run by that slot is already over
// when the next line is reached. Whatever answers the dialog must exist before this call.
void TestPaths::click(MainWindow& window, const char* name) const
{
    window.findChild<QPushButton*>(QLatin1String(name))->click();
}

// Builds the files and folders that the tables name. The tests read them but do not change them,
// which is what lets them be shared.
void TestPaths::initTestCase()
{
    QVERIFY(m_box.isValid());
    const QImage picture = noiseImage(m_pictureSize.width(), m_pictureSize.height());
    // The name has two dots on purpose: only the last suffix may be dropped for the suggested
    // output, giving coin.front_anim.gif and not coin_anim.gif.
    QVERIFY(!m_box.saveImage(QStringLiteral("a/coin.front.png"), picture).isEmpty());
    QVERIFY(!m_box.writeFile(QStringLiteral("a/notes.txt"), "not a picture\n").isEmpty());
    QVERIFY(!m_box.writeFile(QStringLiteral("a/cut.jpg"), testutils::truncatedPicture("JPEG")).isEmpty());
    // The PNG's bytes under a suffix that belongs to no picture format, for the row where only the
    // content can tell that it is one.
    QFile::copy(m_box.filePath(QStringLiteral("a/coin.front.png")),
                m_box.filePath(QStringLiteral("a/photo.dat")));
    QVERIFY(!m_box.saveImage(QStringLiteral("c/back.png"), noiseImage(30, 30)).isEmpty());
    // Folders a and c exist already through the files saved in them. Of these, b and r serve as
    // remembered folders for images and for output, and o as the place for output.
    for (const char* folder : {"b", "o", "r", "home/Pictures"})
        QVERIFY(QDir().mkpath(m_box.filePath(QLatin1String(folder))));
    // The pictures folder and the home directory come from HOME.
    m_home = std::make_unique<testutils::ScopedEnv>(
        "HOME", QFile::encodeName(m_box.filePath(QStringLiteral("home"))));
    // Confirms that Qt derives the pictures folder from the changed HOME. Otherwise the {pictures}
    // rows would expect a folder the dialogs never open.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
             m_box.filePath(QStringLiteral("home/Pictures")));
}

void TestPaths::init()
{
    // Without this, a folder remembered by an earlier row would change the start folders and make
    // the hasSetting checks meaningless.
    testutils::clearSettingsStore();
}

void TestPaths::cleanup()
{
    // The "missing folders made" row of saveResult creates this tree. Removing it lets that row
    // find the folders missing whenever it runs.
    QDir(path(QStringLiteral("{o}/new"))).removeRecursively();
}

void TestPaths::largePhotoBeforeAnyOtherRead()
{
    // 8000 x 6000 decodes to 192 MB. Qt refuses more than 128 MB until the process-wide limit is
    // raised, so a photo typed in before any GIF was made must still show.
    QVERIFY2(QImageReader::allocationLimit() < 192, "runs before anything raised the limit");
    const QString photo = m_box.filePath(QStringLiteral("large/phone.jpg"));
    QVERIFY(QDir().mkpath(QFileInfo(photo).absolutePath()));
    // One flat colour keeps the JPEG small on disk. What counts for the limit is the decoded size,
    // 8000 x 6000 pixels of 4 bytes each.
    QVERIFY(testutils::solidImage(8000, 6000, QColor(30, 120, 200), QImage::Format_RGB32)
                .save(photo, "JPEG", 50));

    MainWindow window;
    edit(window, "editImagePath")->setText(photo);
    const auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    // A refused picture would leave no pixmap of this shape. The photo is 4:3, so a label of 200 x
    // 200, for example, would call for 200 x 150.
    QCOMPARE(preview->pixmap().size(), QSize(8000, 6000).scaled(preview->size(), Qt::KeepAspectRatio));
}

// A FIFO or a device typed into Front Image is refused at once: the preview stays empty and the
// window's thread never waits in an open (a FIFO with no writer would hold it for ever).
void TestPaths::specialFilesAreNeverOpened()
{
    // The .png suffix makes the FIFO look like a picture by name, so the refusal has to come from
    // the kind of file it is.
    const QString fifo = m_box.filePath(QStringLiteral("pipe.png"));
    // mkfifo gives 0 on success and fails if the name is taken, which is why the FIFO is removed
    // at the end of the test.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    MainWindow window;
    const auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    for (const QString& special : {fifo, QStringLiteral("/dev/zero")}) {
        edit(window, "editImagePath")->setText(special);
        QVERIFY2(preview->pixmap().isNull(), qPrintable(special));
        // Empties the field between the two, so the second path starts from the same state as the
        // first.
        edit(window, "editImagePath")->clear();
    }
    QFile::remove(fifo);
}

// The remembered folder {b} differs from the image's folder {a}, so the folder opened shows which
// of the two was used. The last row leaves both empty and falls through to the pictures folder.
void TestPaths::frontStartFolder_data()
{
    QTest::addColumn<QString>("imageText");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("folder");

    QTest::newRow("image file: its folder") << "{a}/coin.front.png" << "{b}" << "{a}";
    QTest::newRow("surrounding spaces") << "  {a}/coin.front.png  " << "{b}" << "{a}";
    QTest::newRow("folder typed: that folder, remembered unused") << "{a}" << "{b}" << "{a}";
    QTest::newRow("empty: remembered folder") << "" << "{b}" << "{b}";
    QTest::newRow("empty, nothing remembered: pictures") << "" << "" << "{pictures}";
}

void TestPaths::frontStartFolder()
{
    QFETCH(QString, imageText);
    QFETCH(QString, remembered);
    QFETCH(QString, folder);

    MainWindow window;
    edit(window, "editImagePath")->setText(path(imageText));
    // Written after the window is built, so the row passes only if the folder is looked up when
    // the button is pressed and not once at start.
    remember(settingskeys::lastImageDir, path(remembered));
    // Taken last, after the output name that the front image may have filled in, so that only the
    // effect of the dialog is compared.
    const FormState before = FormState::of(window);

    QString opened;
    // The lambda runs while click() is still waiting for the dialog, so the driver and the
    // variable it fills by reference are set up first.
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath();
        dialog->reject();
    });
    click(window, "btnBrowseImage");
    QVERIFY(driver.seen());
    QCOMPARE(opened, path(folder));
    // Cancelled: fields, remembered folders and preview as they were.
    QVERIFY(FormState::of(window) == before);
}

// Each button gets one row for a missing pictures folder and one for a remembered folder that is
// gone. For "{b}/gone/deeper" neither of the last two levels exists, so the search has to climb
// two steps to reach {b}.
void TestPaths::startFolderThatIsMissing_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<bool>("picturesFolder");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("typedName"); // what the dialog's file-name field shows

    QTest::newRow("front, no pictures folder: home") << "btnBrowseImage" << "" << false
                                                     << "{box}/bare" << "";
    QTest::newRow("front, remembered folder removed: the folder above")
        << "btnBrowseImage" << "{b}/gone/deeper" << true << "{b}" << "";
    QTest::newRow("save, no pictures folder: home") << "btnBrowseOutput" << "" << false
                                                    << "{box}/bare" << "animation.gif";
    QTest::newRow("save, remembered folder removed: the folder above")
        << "btnBrowseOutput" << "{b}/gone" << true << "{b}" << "animation.gif";
}

// A start folder that does not exist opens the nearest one that does, with nothing but the
// suggested name typed in the file-name field ("Pictures" there would be taken as a file name).
void TestPaths::startFolderThatIsMissing()
{
    QFETCH(QString, button);
    QFETCH(QString, remembered);
    QFETCH(bool, picturesFolder);
    QFETCH(QString, folder);
    QFETCH(QString, typedName);

    const QString bare = m_box.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(bare));
    // Declared outside the if so that the changed HOME lasts until the end of the test, through
    // the building of the window and the click.
    std::unique_ptr<testutils::ScopedEnv> home;
    if (!picturesFolder) {
        home = std::make_unique<testutils::ScopedEnv>("HOME", QFile::encodeName(bare));
        // Makes sure the row tests what it says: if Pictures existed under the new HOME, the
        // dialog would rightly open there.
        QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)));
    }
    // Each button has its own remembered folder, so the value goes under the key that belongs to
    // the button being pressed.
    remember(button == QLatin1String("btnBrowseImage") ? settingskeys::lastImageDir
                                                       : settingskeys::lastOutputDir,
             path(remembered));

    MainWindow window;
    QString opened;
    // Equal to no expected value. If the dialog has no field named fileNameEdit, the comparison
    // fails instead of passing as an empty name.
    QString typed = QStringLiteral("untouched");
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath();
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            typed = name->text();
        dialog->reject();
    });
    // The temporary byte array lives until the end of the full expression, so the pointer stays
    // valid for the whole time the dialog runs.
    click(window, button.toLatin1().constData());
    QVERIFY(driver.seen());
    QCOMPARE(opened, path(folder));
    QCOMPARE(typed, typedName);
}

// The second row holds only spaces: they count as no output name and are replaced. A name typed by
// hand survives the choice of a picture.
void TestPaths::frontImageChosen_data()
{
    QTest::addColumn<QString>("outputBefore");
    QTest::addColumn<QString>("output");

    QTest::newRow("empty output: named beside the image") << "" << "{a}/coin.front_anim.gif";
    QTest::newRow("blank output counts as empty") << "   " << "{a}/coin.front_anim.gif";
    QTest::newRow("typed output kept") << "{o}/mine.gif" << "{o}/mine.gif";
}

void TestPaths::frontImageChosen()
{
    QFETCH(QString, outputBefore);
    QFETCH(QString, output);

    MainWindow window;
    // With the folder typed in, the dialog opens on {a} and the picture is in its list. A folder
    // suggests no output name, so the output field is still empty for the next step.
    edit(window, "editImagePath")->setText(path(QStringLiteral("{a}")));
    typeInto(edit(window, "editOutputPath"), path(outputBefore));
    edit(window, "editBackPath")->setText(QStringLiteral("back stays"));

    testutils::FileDialogDriver driver(
        [&](QFileDialog* dialog) { chooseEntry(dialog, QStringLiteral("coin.front.png")); });
    click(window, "btnBrowseImage");
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());

    QCOMPARE(edit(window, "editImagePath")->text(), path(QStringLiteral("{a}/coin.front.png")));
    QCOMPARE(edit(window, "editOutputPath")->text(), path(output));
    QCOMPARE(edit(window, "editBackPath")->text(), QStringLiteral("back stays"));
    QCOMPARE(readSetting(settingskeys::lastImageDir).toString(), path(QStringLiteral("{a}")));
    // The output name was filled in, not chosen in a save dialog, so it must not count as the
    // user's output folder.
    QVERIFY(!hasSetting(settingskeys::lastOutputDir));
    const auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    QCOMPARE(preview->pixmap().size(), m_pictureSize.scaled(preview->size(), Qt::KeepAspectRatio));
}

// Gives the order of choice: the back field first, then the front image's folder, then the
// dialog's default. ghost.png does not exist, yet its folder does, and that is what opens.
void TestPaths::backStartFolder_data()
{
    QTest::addColumn<QString>("backText");
    QTest::addColumn<QString>("imageText");
    QTest::addColumn<QString>("folder");

    QTest::newRow("back file: its folder") << "{c}/back.png" << "{a}/coin.front.png" << "{c}";
    QTest::newRow("back folder") << " {c} " << "{a}/coin.front.png" << "{c}";
    QTest::newRow("back naming nothing: its folder") << "{c}/ghost.png" << "" << "{c}";
    QTest::newRow("no back: front image's folder") << "" << "{a}/coin.front.png" << "{a}";
    QTest::newRow("no back: front folder") << "" << "{a}" << "{a}";
    // The dialog's own default is the folder a file dialog showed last (here {o}).
    QTest::newRow("neither: dialog default") << "" << "" << "{o}";
}

void TestPaths::backStartFolder()
{
    QFETCH(QString, backText);
    QFETCH(QString, imageText);
    QFETCH(QString, folder);

    MainWindow window;
    edit(window, "editImagePath")->setText(path(imageText));
    edit(window, "editBackPath")->setText(path(backText));
    // Remembered folders exist, but the back image never uses or writes one.
    remember(settingskeys::lastImageDir, path(QStringLiteral("{b}")));
    // With both remembered folders set to places no row expects, a dialog that used either one
    // would open on {b} or {r} and fail the comparison.
    remember(settingskeys::lastOutputDir, path(QStringLiteral("{r}")));
    {
        // Never shown on screen: building a dialog on {o} is enough to make {o} the default that
        // the "neither" row expects. The block destroys it before the button is pressed.
        QFileDialog shown(nullptr, QString(), path(QStringLiteral("{o}")));
        shown.setOption(QFileDialog::DontUseNativeDialog);
    }
    const FormState before = FormState::of(window);

    QString opened;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath();
        dialog->reject();
    });
    click(window, "btnBrowseBack");
    QVERIFY(driver.seen());
    QCOMPARE(opened, path(folder));
    QVERIFY(FormState::of(window) == before);
}

void TestPaths::backImageChosen()
{
    MainWindow window;
    // Puts the dialog into {c}, where back.png can be picked from the list.
    edit(window, "editBackPath")->setText(path(QStringLiteral("{c}")));
    const FormState before = FormState::of(window);

    testutils::FileDialogDriver driver(
        [&](QFileDialog* dialog) { chooseEntry(dialog, QStringLiteral("back.png")); });
    click(window, "btnBrowseBack");
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());

    FormState after = FormState::of(window);
    QCOMPARE(after.back, path(QStringLiteral("{c}/back.png")));
    // The one expected change has been checked above. Putting the old text back lets a single
    // comparison cover everything else.
    after.back = before.back;
    QVERIFY(after == before); // front, output and preview untouched
    QVERIFY(!hasSetting(settingskeys::lastImageDir));
    QVERIFY(!hasSetting(settingskeys::lastOutputDir));
}

// An output already typed wins, with the spaces around it removed. Otherwise the name comes from
// the front image and the folder from whether that image exists: coin.front.png gives
// {a}/coin.front_anim.gif, while the missing ghost.png keeps its name but moves to {r}. The folder
// {a} is treated like a file, so the result lies beside it as {box}/a_anim.gif.
void TestPaths::saveSuggestion_data()
{
    QTest::addColumn<QString>("imageText");
    QTest::addColumn<QString>("outputText");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("suggestion");
    QTest::addColumn<QString>("filter");

    const QString gif = QStringLiteral("GIF Image (*.gif)");
    const QString webp = QStringLiteral("WebP Image (*.webp)");
    QTest::newRow("front image: beside it") << "{a}/coin.front.png" << "" << "{r}"
                                            << "{a}/coin.front_anim.gif" << gif;
    QTest::newRow("front folder: beside it, named after it") << "{a}" << "" << "{r}"
                                                             << "{box}/a_anim.gif" << gif;
    QTest::newRow("missing front: remembered folder") << "{a}/ghost.png" << "" << "{r}"
                                                      << "{r}/ghost_anim.gif" << gif;
    QTest::newRow("missing front, nothing remembered: pictures")
        << "{a}/ghost.png" << "" << "" << "{pictures}/ghost_anim.gif" << gif;
    QTest::newRow("no front: remembered folder") << "" << "" << "{r}" << "{r}/animation.gif" << gif;
    QTest::newRow("no front, nothing remembered: pictures") << "" << "" << ""
                                                            << "{pictures}/animation.gif" << gif;
    QTest::newRow("output offered unchanged") << "{a}/coin.front.png" << " {o}/mine.gif " << "{r}"
                                              << "{o}/mine.gif" << gif;
    QTest::newRow("WebP output offered with its filter")
        << "{a}/coin.front.png" << "{o}/mine.webp" << "{r}" << "{o}/mine.webp" << webp;
    QTest::newRow("APNG output offered with its filter")
        << "{a}/coin.front.png" << "{o}/mine.apng" << "{r}" << "{o}/mine.apng"
        << "APNG Image (*.apng *.png)";
    QTest::newRow("APNG named .png offered with its filter")
        << "{a}/coin.front.png" << "{o}/mine.png" << "{r}" << "{o}/mine.png"
        << "APNG Image (*.png *.apng)";
    QTest::newRow("MP4 output offered with its filter")
        << "{a}/coin.front.png" << "{o}/mine.mp4" << "{r}" << "{o}/mine.mp4" << "MP4 Video (*.mp4)";
}

void TestPaths::saveSuggestion()
{
    QFETCH(QString, imageText);
    QFETCH(QString, outputText);
    QFETCH(QString, remembered);
    QFETCH(QString, suggestion);
    QFETCH(QString, filter);

    MainWindow window;
    edit(window, "editImagePath")->setText(path(imageText));
    edit(window, "editOutputPath")->setText(path(outputText)); // after the automatic name
    remember(settingskeys::lastOutputDir, path(remembered));
    const FormState before = FormState::of(window);

    QString title, folder, offered, selectedFilter;
    QStringList filters;
    const QWidget* parent = nullptr;
    // Starts as the opposite of the expected mode, so the check can pass only with a value read
    // from the dialog.
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    // Everything is copied out here because the dialog is only certain to exist while it runs. The
    // checks follow after the click.
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        selectedFilter = dialog->selectedNameFilter();
        parent = dialog->parentWidget();
        mode = dialog->acceptMode();
        folder = dialog->directory().absolutePath();
        // value(0) gives an empty string for an empty list, so a dialog that offers nothing fails
        // the comparison instead of stopping the test.
        offered = dialog->selectedFiles().value(0);
        dialog->reject();
    });
    click(window, "btnBrowseOutput");
    QVERIFY(driver.seen());

    QCOMPARE(title, QStringLiteral("Save Animation As"));
    // The suffix in use comes first in the APNG filter: *.apng for mine.apng, and *.png in all
    // other cases, including a GIF suggestion.
    const QString apng = suggestion.endsWith(QLatin1String(".apng"))
                             ? QStringLiteral("APNG Image (*.apng *.png)")
                             : QStringLiteral("APNG Image (*.png *.apng)");
    // The outer parentheses keep the commas of the list from being read as separate arguments of
    // the macro.
    QCOMPARE(filters, (QStringList{QStringLiteral("GIF Image (*.gif)"),
                                   QStringLiteral("WebP Image (*.webp)"), apng,
                                   QStringLiteral("MP4 Video (*.mp4)"),
                                   QStringLiteral("WebM Video (*.webm)")}));
    QCOMPARE(selectedFilter, filter);
    QCOMPARE(parent, &window);
    QCOMPARE(mode, QFileDialog::AcceptSave);
    QCOMPARE(offered, path(suggestion));
    QCOMPARE(folder, QFileInfo(path(suggestion)).absolutePath());
    QVERIFY(FormState::of(window) == before);
}

// A suffix of a supported format is kept in any mix of capitals and whatever filter is chosen. Any
// other name gets the suffix of the chosen filter added, which is .gif when the filter is left as
// offered. So still.jpg becomes still.jpg.gif: the unknown suffix is kept as part of the name.
void TestPaths::saveResult_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("filter"); // chosen in the dialog; empty: as offered

    QTest::newRow("no suffix: .gif added") << "{o}/clip" << "{o}/clip.gif" << "";
    QTest::newRow("no suffix, WebP chosen: .webp added")
        << "{o}/clip" << "{o}/clip.webp" << "WebP Image (*.webp)";
    QTest::newRow(".webp kept") << "{o}/loop.webp" << "{o}/loop.webp" << "";
    QTest::newRow(".webp kept whatever the filter")
        << "{o}/loop.webp" << "{o}/loop.webp" << "GIF Image (*.gif)";
    QTest::newRow("no suffix, WebM chosen: .webm added")
        << "{o}/clip" << "{o}/clip.webm" << "WebM Video (*.webm)";
    QTest::newRow("no suffix, APNG chosen: .png added")
        << "{o}/clip" << "{o}/clip.png" << "APNG Image (*.png *.apng)";
    QTest::newRow(".png kept: an APNG") << "{o}/still.png" << "{o}/still.png" << "";
    QTest::newRow("other suffix: .gif added") << "{o}/still.jpg" << "{o}/still.jpg.gif" << "";
    QTest::newRow(".gif kept") << "{o}/loop.gif" << "{o}/loop.gif" << "";
    QTest::newRow("capitals kept") << "{o}/X.GIF" << "{o}/X.GIF" << "";
    QTest::newRow("mixed case kept") << "{o}/y.Gif" << "{o}/y.Gif" << "";
    QTest::newRow("missing folders made") << "{o}/new/deeper/out" << "{o}/new/deeper/out.gif" << "";
}

void TestPaths::saveResult()
{
    QFETCH(QString, answer);
    QFETCH(QString, output);
    QFETCH(QString, filter);

    MainWindow window;
    const QString folder = QFileInfo(path(output)).absolutePath();
    // The name must be free, or a question about replacing the file would come up that nothing in
    // this test answers.
    QVERIFY(!QFileInfo::exists(path(output)));

    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        // The filter is chosen before the name is typed. In a save dialog, changing the filter can
        // rewrite the suffix of a name that is already there, which would spoil the row that keeps
        // loop.webp under the GIF filter.
        if (!filter.isEmpty())
            dialog->selectNameFilter(filter);
        name->setText(path(answer));
        // Shows that the dialog itself adds no suffix. For "clip" it still answers "clip", so the
        // .gif found in the field later was added by the window.
        QCOMPARE(dialog->selectedFiles(), QStringList{path(answer)});
        static_cast<QDialog*>(dialog)->accept();
    });
    click(window, "btnBrowseOutput");
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());

    QCOMPARE(edit(window, "editOutputPath")->text(), path(output));
    // For {o}/new/deeper/out neither folder existed before, so accepting the name must have
    // created both.
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(readSetting(settingskeys::lastOutputDir).toString(), folder);
    QVERIFY(!hasSetting(settingskeys::lastImageDir));
    QVERIFY(edit(window, "editImagePath")->text().isEmpty());
    QVERIFY(!QFileInfo::exists(path(output))); // only named; the GIF is written later
}

// The button is passed as an int and turned back into a StandardButton in the test. Only Yes may
// change the form.
void TestPaths::saveResultReplacesOnlyWhenAsked_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("taken");
    QTest::newRow("keep the old GIF") << int(QMessageBox::No) << false;
    QTest::newRow("replace it") << int(QMessageBox::Yes) << true;
}

void TestPaths::saveResultReplacesOnlyWhenAsked()
{
    QFETCH(int, answer);
    QFETCH(bool, taken);

    // "clip" passes the dialog's own overwrite check; "clip.gif", which it becomes, is there.
    const QString existing = path(QStringLiteral("{o}/clip.gif"));
    QVERIFY(QDir().mkpath(QFileInfo(existing).absolutePath()));
    QFile file(existing);
    // Exactly six bytes, which the last check of the test counts again.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("GIF89a") == 6);
    // Closing writes the bytes out, so the file has its full size before the dialog and the window
    // look at it.
    file.close();

    MainWindow window;
    // Set up before the click, as the driver is, because the question appears while click() is
    // still running.
    testutils::MessageBoxCatcher boxes{QMessageBox::StandardButton(answer)};
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(path(QStringLiteral("{o}/clip")));
        static_cast<QDialog*>(dialog)->accept();
    });
    click(window, "btnBrowseOutput");
    QVERIFY(driver.seen());

    // Exactly one question: the dialog finds no file called "clip" and stays silent, and the
    // window asks about the name with the suffix.
    QCOMPARE(boxes.boxes().size(), 1);
    QCOMPARE(boxes.boxes().first().icon, QMessageBox::Question);
    QVERIFY(boxes.boxes().first().text.startsWith(QStringLiteral("clip.gif already exists.")));
    // After No the field stays empty and no folder is remembered, as if the dialog had been
    // cancelled.
    QCOMPARE(edit(window, "editOutputPath")->text(), taken ? existing : QString());
    QCOMPARE(hasSetting(settingskeys::lastOutputDir), taken);
    // Still six bytes even after Yes: agreeing only accepts the name, and the old file is neither
    // emptied nor removed at this point.
    QCOMPARE(QFileInfo(existing).size(), qint64(6));
}

// The output name and the preview follow different rules. Any existing file gives a name, so
// notes.txt yields notes_anim.gif, but only a complete picture is shown. A folder or a missing
// file gives neither. Spaces around the path count here, although the browse button ignores them.
void TestPaths::imagePathChanged_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("outputBefore");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("picture");

    QTest::newRow("picture fills an empty output") << "{a}/coin.front.png" << ""
                                                   << "{a}/coin.front_anim.gif" << true;
    QTest::newRow("picture keeps a typed output") << "{a}/coin.front.png" << "mine.gif"
                                                << "mine.gif" << true;
    QTest::newRow("picture told by content") << "{a}/photo.dat" << "" << "{a}/photo_anim.gif"
                                             << true;
    QTest::newRow("file that is no picture: named, not shown") << "{a}/notes.txt" << ""
                                                               << "{a}/notes_anim.gif" << false;
    QTest::newRow("folder") << "{a}" << "" << "" << false;
    // Refused by Generate, so not shown either (Qt alone would show it grey-filled).
    QTest::newRow("JPEG cut short: named, not shown") << "{a}/cut.jpg" << "" << "{a}/cut_anim.gif"
                                                      << false;
    QTest::newRow("missing file") << "{a}/ghost.png" << "" << "" << false;
    QTest::newRow("surrounding spaces name no file") << " {a}/coin.front.png " << "" << ""
                                                     << false;
}

void TestPaths::imagePathChanged()
{
    QFETCH(QString, typed);
    QFETCH(QString, outputBefore);
    QFETCH(QString, output);
    QFETCH(bool, picture);

    MainWindow window;
    typeInto(edit(window, "editOutputPath"), outputBefore);
    auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    // Puts something in the preview that must go away. A 50 x 50 square also has another shape
    // than the 3:2 picture, so a leftover cannot pass for the new preview.
    preview->setPixmap(QPixmap::fromImage(testutils::solidImage(50, 50, Qt::green)));

    QLineEdit* image = edit(window, "editImagePath");
    image->setFocus();
    // Until the last key the field holds, for example, .../coin.front.pn, which names no file. The
    // result therefore has to come from the final g.
    image->setText(path(typed).chopped(1));
    QTest::keyClicks(image, path(typed).right(1)); // the last keystroke decides

    QCOMPARE(edit(window, "editOutputPath")->text(), path(output));
    if (picture)
        QCOMPARE(preview->pixmap().size(),
                 m_pictureSize.scaled(preview->size(), Qt::KeepAspectRatio));
    else
        QVERIFY(preview->pixmap().isNull());
}

void TestPaths::movieReplacedByPicture_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("picture");
    QTest::newRow("picture") << "{a}/coin.front.png" << true;
    QTest::newRow("no picture") << "{a}/ghost.png" << false;
}

void TestPaths::movieReplacedByPicture()
{
    QFETCH(QString, typed);
    QFETCH(bool, picture);

    const QString gif = m_box.filePath(QStringLiteral("result.gif"));
    // The GIF is made for the first row and reused by the second, since the sandbox outlasts both.
    // Two frames and a loop count of 0, which means without end, keep the movie running until
    // something stops it.
    if (!QFileInfo::exists(gif)
        && QProcess::execute(QStringLiteral("/usr/bin/convert"),
                             {QStringLiteral("-size"), QStringLiteral("16x16"),
                              QStringLiteral("xc:red"), QStringLiteral("xc:blue"),
                              QStringLiteral("-loop"), QStringLiteral("0"), gif})
            != 0)
        QSKIP("ImageMagick is needed to make a GIF");

    MainWindow window;
    auto* preview = window.findChild<QLabel*>(QStringLiteral("lblPreview"));
    // A finished result as the window plays it: a movie owned by the label.
    auto* movie = new QMovie(gif, QByteArray(), preview);
    QVERIFY(movie->isValid());
    // setMovie takes no ownership; the label owns the movie only as its parent. Replacing the
    // label's content does not delete it, so that is up to the window.
    preview->setMovie(movie);
    movie->start();
    // A QPointer turns null when its object is deleted, so the deletion can be checked later
    // without touching a dangling pointer.
    const QPointer<QMovie> watched = movie;
    // Makes sure there is a running movie to stop, or the checks after the change would prove
    // little.
    QCOMPARE(movie->state(), QMovie::Running);

    edit(window, "editImagePath")->setText(path(typed));
    QVERIFY(!preview->movie());
    // Stopped and deleted at once, not left for a later turn of the event loop.
    QVERIFY(watched.isNull());
    // Looks below the label as well, where a movie that was detached but not deleted would still
    // be found as its child.
    QVERIFY(preview->findChildren<QMovie*>().isEmpty());
    // The missing file has to leave an empty preview, not the last frame of the movie.
    QCOMPARE(preview->pixmap().isNull(), !picture);
}

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class is complete.
ROTOLOOP_TEST_MAIN(TestPaths)
#include "tst_paths.moc"
