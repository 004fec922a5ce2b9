// The image picker: the dialog it opens, the live preview panel and its caption, single clicks
// that only select, the styles it sets on the dialog and its views (and that closing the dialog
// leaves the application's style alone), and what it returns.
//
// The picker is reached through the Back Image button, whose action writes the picker's result
// into editBackPath unchanged and starts in the folder that field names.

#include <QtTest>

#include <QAbstractItemView>
#include <QFileDialog>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStyleFactory>

#include "testutils.h"
#include "ui/appearance.h"
#include "ui/imagepicker.h"
#include "ui/mainwindow.h"

namespace {

const QString kImagesFilter =
    QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff)");
const QString kAllFilter = QStringLiteral("All Files (*)");

// A desktop whose item views open an entry on a single click (as KDE's do by default).
class SingleClickStyle : public QProxyStyle
{
public:
    SingleClickStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_ItemView_ActivateItemOnSingleClick)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Makes SingleClickStyle the application style for the scope, then restores the program's look.
struct SingleClickDesktop
{
    SingleClickDesktop() { QApplication::setStyle(new SingleClickStyle); }
    ~SingleClickDesktop() { applyApplicationLook(*qApp); }
};

// A picture with detail everywhere, so that scaling from different sources shows.
QImage noiseImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

QWidget* previewPanel(QFileDialog* dialog)
{
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    if (!grid)
        return nullptr;
    QLayoutItem* item = grid->itemAtPosition(0, grid->columnCount() - 1);
    return item ? item->widget() : nullptr;
}

// The panel's image label and caption label, in that order.
QList<QLabel*> panelLabels(QFileDialog* dialog)
{
    QWidget* panel = previewPanel(dialog);
    return panel ? panel->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)
                 : QList<QLabel*>();
}

// The wrapper a view or the dialog owns; the picker keeps at most one per widget.
NoSingleClickProxyStyle* ownedWrapper(QWidget* widget)
{
    NoSingleClickProxyStyle* found = nullptr;
    int count = 0;
    for (QObject* child : widget->children())
        if (auto* wrapper = dynamic_cast<NoSingleClickProxyStyle*>(child)) {
            found = wrapper;
            ++count;
        }
    return count == 1 ? found : nullptr;
}

QList<QAbstractItemView*> itemViews(QFileDialog* dialog)
{
    return dialog->findChildren<QAbstractItemView*>();
}

// A user's double click: press and release, then the double-click press and release (QTest's
// double click alone sends only the last part, which an item view takes for a first press).
void doubleClick(QAbstractItemView* view, const QModelIndex& index)
{
    const QPoint spot = view->visualRect(index).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, spot);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, spot);
}

// Lets the zero-delay configuration timers of the dialog run.
void settle()
{
    QTest::qWait(50);
}

} // namespace

class TestImagePicker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void largePhotoBeforeAnyOtherRead(); // first: nothing may have read a picture before
    void dialogAndPanel();
    void previewOfCurrentEntry_data();
    void previewOfCurrentEntry();
    void previewFollowsLabelSize();
    void singleClickSelectsDoubleClickAccepts_data();
    void singleClickSelectsDoubleClickAccepts();
    void styleAnswersAndReconfiguration_data();
    void styleAnswersAndReconfiguration();
    void closingLeavesApplicationStyle_data();
    void closingLeavesApplicationStyle();
    void acceptedFileComesBackAbsolute_data();
    void acceptedFileComesBackAbsolute();
    void wrapperForwardsAllButOneHint();

private:
    // Clicks Back Image with the picker starting in `folder`.
    void openPicker(MainWindow& window, const QString& folder);

    testutils::Sandbox m_box;
    QString m_wide, m_rotated, m_notes, m_big, m_sub;
};

void TestImagePicker::initTestCase()
{
    QVERIFY(m_box.isValid());
    applyApplicationLook(*qApp);

    m_wide = m_box.saveImage(QStringLiteral("pics/wide.png"), noiseImage(64, 32));
    m_big = m_box.saveImage(QStringLiteral("pics/big.png"), noiseImage(600, 400));
    m_notes = m_box.writeFile(QStringLiteral("pics/notes.txt"), "not a picture\n");
    m_sub = m_box.filePath(QStringLiteral("pics/sub"));
    QVERIFY(QDir().mkpath(m_sub));
    QVERIFY(!m_box.saveImage(QStringLiteral("pics/sub/inner.png"), noiseImage(8, 8)).isEmpty());

    // Pixels stored 40 x 20 with an orientation tag asking for a quarter turn.
    m_rotated = m_box.writeFile(
        QStringLiteral("pics/rotated.jpg"),
        testutils::jpegWithOrientation(testutils::solidImage(40, 20, Qt::red, QImage::Format_RGB32), 6));
    QImageReader stored(m_rotated);
    stored.setAutoTransform(false);
    QCOMPARE(stored.read().size(), QSize(40, 20));

    QVERIFY(!m_wide.isEmpty() && !m_big.isEmpty() && !m_notes.isEmpty());

    // Files that Generate refuses, which Qt alone would still show (grey or black filled).
    QVERIFY(!m_box.writeFile(QStringLiteral("pics/cut.jpg"), testutils::truncatedPicture("JPEG")).isEmpty());
    QVERIFY(!m_box.writeFile(QStringLiteral("pics/cut.gif"), testutils::gifClaiming(64, 64, true)).isEmpty());
    // A few bytes that decode to 4000 x 3000: previewed at the panel's size, captioned in full.
    QVERIFY(!m_box.writeFile(QStringLiteral("pics/claims.gif"), testutils::gifClaiming(4000, 3000)).isEmpty());
}

void TestImagePicker::init()
{
    testutils::clearSettingsStore();
    // A test that failed half-way may have left another application style behind.
    applyApplicationLook(*qApp);
}

void TestImagePicker::openPicker(MainWindow& window, const QString& folder)
{
    window.findChild<QLineEdit*>(QStringLiteral("editBackPath"))->setText(folder);
    window.findChild<QPushButton*>(QStringLiteral("btnBrowseBack"))->click();
}

void TestImagePicker::largePhotoBeforeAnyOtherRead()
{
    // 8000 x 6000 decodes to 192 MB. Qt refuses more than 128 MB until the process-wide limit is
    // raised, so a photo chosen before any GIF was made must still show.
    QVERIFY2(QImageReader::allocationLimit() < 192, "runs before anything raised the limit");
    const QString path = m_box.filePath(QStringLiteral("large/phone.jpg"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(testutils::solidImage(8000, 6000, QColor(30, 120, 200), QImage::Format_RGB32)
                .save(path, "JPEG", 50));

    MainWindow window;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        QAbstractItemView* view = testutils::fileView(dialog);
        const QModelIndex photo = testutils::waitForEntry(view, QStringLiteral("phone.jpg"));
        QVERIFY(photo.isValid());
        view->setCurrentIndex(photo);
        const QList<QLabel*> labels = panelLabels(dialog);
        QCOMPARE(labels.value(1)->text(), QString::fromUtf8("8000 × 6000 • phone.jpg"));
        QCOMPARE(labels.value(0)->pixmap().size(),
                 QSize(8000, 6000).scaled(labels.value(0)->size(), Qt::KeepAspectRatio));
        dialog->reject();
    });
    openPicker(window, QFileInfo(path).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
}

void TestImagePicker::dialogAndPanel()
{
    MainWindow window;
    const QString folder = QFileInfo(m_wide).absolutePath();
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose Source Image"));
        QCOMPARE(dialog->parentWidget(), &window);
        QCOMPARE(dialog->directory().absolutePath(), folder);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog->nameFilters(), (QStringList{kImagesFilter, kAllFilter}));
        QCOMPARE(dialog->selectedNameFilter(), kImagesFilter);
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));

        // The panel sits in a column of its own to the right of everything, over all rows.
        auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
        QVERIFY(grid);
        QWidget* panel = previewPanel(dialog);
        QVERIFY(panel);
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(panel), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(row, 0);
        QCOMPARE(column, grid->columnCount() - 1);
        QCOMPARE(rowSpan, grid->rowCount());
        QCOMPARE(columnSpan, 1);
        QCOMPARE(grid->itemAt(grid->indexOf(panel))->alignment(), Qt::Alignment());
        for (int i = 0; i < grid->count(); ++i) {
            if (grid->itemAt(i)->widget() == panel)
                continue;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            QVERIFY(column + columnSpan <= grid->columnCount() - 1);
        }
        QVERIFY(panel->geometry().left() >= testutils::fileView(dialog)->mapTo(dialog, QPoint()).x());

        const QList<QLabel*> labels = panelLabels(dialog);
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->minimumSize(), QSize(220, 180));
        QVERIFY(labels[1]->geometry().top() > labels[0]->geometry().bottom());
        QVERIFY(labels[1]->wordWrap());
        dialog->reject();
    });
    openPicker(window, folder);
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
    // Cancelled: the picker returned nothing, so the field keeps the folder.
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("editBackPath"))->text(), folder);
}

void TestImagePicker::previewOfCurrentEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("pictureSize"); // invalid: the image area stays empty

    QTest::newRow("picture") << "wide.png" << kImagesFilter << QString::fromUtf8("64 × 32 • wide.png")
                             << QSize(64, 32);
    QTest::newRow("quarter turn tag") << "rotated.jpg" << kImagesFilter
                                      << QString::fromUtf8("20 × 40 • rotated.jpg") << QSize(20, 40);
    QTest::newRow("large picture") << "claims.gif" << kImagesFilter
                                   << QString::fromUtf8("4000 × 3000 • claims.gif") << QSize(4000, 3000);
    QTest::newRow("JPEG cut short") << "cut.jpg" << kImagesFilter << "No preview" << QSize();
    QTest::newRow("GIF cut short") << "cut.gif" << kImagesFilter << "No preview" << QSize();
    QTest::newRow("folder") << "sub" << kImagesFilter << "No preview" << QSize();
    QTest::newRow("text file") << "notes.txt" << kAllFilter << "No preview" << QSize();
    QTest::newRow("no entry") << QString() << kImagesFilter << QString() << QSize();
}

void TestImagePicker::previewOfCurrentEntry()
{
    QFETCH(QString, entry);
    QFETCH(QString, filter);
    QFETCH(QString, caption);
    QFETCH(QSize, pictureSize);

    MainWindow window;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        dialog->selectNameFilter(filter);
        QAbstractItemView* view = testutils::fileView(dialog);
        const QList<QLabel*> labels = panelLabels(dialog);
        QCOMPARE(labels.size(), 2);

        // Start from a picture, so that an entry without one visibly empties the panel.
        const QModelIndex wide = testutils::waitForEntry(view, QStringLiteral("wide.png"));
        QVERIFY(wide.isValid());
        view->setCurrentIndex(wide);
        QTRY_VERIFY(!labels[0]->pixmap().isNull());

        if (entry.isEmpty()) {
            view->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
        } else {
            const QModelIndex index = testutils::waitForEntry(view, entry);
            QVERIFY(index.isValid());
            view->setCurrentIndex(index);
        }
        QCOMPARE(labels[1]->text(), caption);
        if (pictureSize.isValid()) {
            QCOMPARE(labels[0]->pixmap().size(),
                     pictureSize.scaled(labels[0]->size(), Qt::KeepAspectRatio));
        } else {
            QVERIFY(labels[0]->pixmap().isNull());
        }
        QVERIFY(dialog->isVisible());
        dialog->reject();
    });
    openPicker(window, QFileInfo(m_wide).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
}

void TestImagePicker::previewFollowsLabelSize()
{
    const QImage full = QImage(m_big);
    auto expected = [&](const QLabel* label) {
        return QPixmap::fromImage(full)
            .scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
            .toImage();
    };

    MainWindow window;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        QAbstractItemView* view = testutils::fileView(dialog);
        QLabel* image = panelLabels(dialog).value(0);
        QVERIFY(image);
        const QModelIndex big = testutils::waitForEntry(view, QStringLiteral("big.png"));
        QVERIFY(big.isValid());
        view->setCurrentIndex(big);
        COMPARE_IMAGES(image->pixmap().toImage(), expected(image));
        const QSize first = image->pixmap().size();

        dialog->resize(dialog->width() + 400, dialog->height() + 300);
        QTRY_VERIFY(image->pixmap().width() > first.width()
                    || image->pixmap().height() > first.height());
        COMPARE_IMAGES(image->pixmap().toImage(), expected(image));

        // Back down: scaled again from the full picture, not from the enlarged copy.
        dialog->resize(dialog->width() - 400, dialog->height() - 300);
        QTRY_COMPARE(image->pixmap().size(), first);
        COMPARE_IMAGES(image->pixmap().toImage(), expected(image));
        dialog->reject();
    });
    openPicker(window, QFileInfo(m_big).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
}

void TestImagePicker::singleClickSelectsDoubleClickAccepts_data()
{
    // With a style sheet Qt hands the dialog's style down to its views; without one each view
    // draws with its own style, so both ways must come out the same.
    QTest::addColumn<bool>("styleSheet");
    QTest::newRow("with the program's style sheet") << true;
    QTest::newRow("without a style sheet") << false;
}

void TestImagePicker::singleClickSelectsDoubleClickAccepts()
{
    QFETCH(bool, styleSheet);
    const SingleClickDesktop desktop;
    if (!styleSheet)
        qApp->setStyleSheet(QString());
    QCOMPARE(QApplication::style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick), 1);

    MainWindow window;
    bool openAfterClick = false;
    QString captionAfterClick;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        QAbstractItemView* view = testutils::fileView(dialog);
        const QModelIndex wide = testutils::waitForEntry(view, QStringLiteral("wide.png"));
        QVERIFY(wide.isValid());
        const QPoint spot = view->visualRect(wide).center();

        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, spot);
        QTest::qWait(20);
        openAfterClick = dialog->isVisible();
        captionAfterClick = panelLabels(dialog).value(1)->text();
        if (!openAfterClick)
            return;
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, spot);
        QTRY_VERIFY(!dialog->isVisible());
    });
    openPicker(window, QFileInfo(m_wide).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(openAfterClick);
    QCOMPARE(captionAfterClick, QString::fromUtf8("64 × 32 • wide.png"));
    QVERIFY(!driver.leftOpen());
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("editBackPath"))->text(), m_wide);
}

void TestImagePicker::styleAnswersAndReconfiguration_data()
{
    singleClickSelectsDoubleClickAccepts_data();
}

void TestImagePicker::styleAnswersAndReconfiguration()
{
    QFETCH(bool, styleSheet);
    const SingleClickDesktop desktop;
    if (!styleSheet)
        qApp->setStyleSheet(QString());
    const QStyle* app = QApplication::style();
    const auto hint = QStyle::SH_ItemView_ActivateItemOnSingleClick;

    MainWindow window;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        const QList<QAbstractItemView*> views = itemViews(dialog);
        QVERIFY(views.size() >= 2); // file list and tree at least, whatever else the toolkit adds
        QVERIFY(ownedWrapper(dialog));

        QList<QPointer<NoSingleClickProxyStyle>> firstPass;
        for (QAbstractItemView* view : views) {
            const QByteArray name = view->metaObject()->className() + QByteArray(" ")
                + view->objectName().toUtf8();
            NoSingleClickProxyStyle* wrapper = ownedWrapper(view);
            QVERIFY2(wrapper, name);
            firstPass.append(wrapper);
            QVERIFY2(view->style()->styleHint(hint, nullptr, view) == 0, name);
            // Everything else is answered as the application's style answers it.
            QCOMPARE(view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view),
                     app->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view));
            QCOMPARE(view->style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, view),
                     app->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, view));
            QCOMPARE(view->selectionMode(), QAbstractItemView::SingleSelection);
            QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
            QCOMPARE(view->editTriggers(), QAbstractItemView::EditTriggers());
        }

        // Entering a folder configures the rebuilt views again, each over its earlier wrapper.
        QAbstractItemView* view = testutils::fileView(dialog);
        const QModelIndex sub = testutils::waitForEntry(view, QStringLiteral("sub"));
        QVERIFY(sub.isValid());
        QSignalSpy entered(dialog, &QFileDialog::directoryEntered);
        doubleClick(view, sub);
        QCOMPARE(entered.count(), 1);
        QCOMPARE(dialog->directory().absolutePath(), m_sub);
        settle();
        QVERIFY(dialog->isVisible());
        for (int i = 0; i < views.size(); ++i) {
            NoSingleClickProxyStyle* wrapper = ownedWrapper(views[i]);
            QVERIFY(wrapper);
            QVERIFY(firstPass[i]); // still alive, as the base of the new wrapper
            QVERIFY(wrapper != firstPass[i]);
            QCOMPARE(wrapper->baseStyle(), firstPass[i].data());
            QCOMPARE(views[i]->style()->styleHint(hint, nullptr, views[i]), 0);
        }
        dialog->reject();
    });
    openPicker(window, QFileInfo(m_wide).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
}

void TestImagePicker::closingLeavesApplicationStyle_data()
{
    QTest::addColumn<bool>("styleSheet");
    QTest::newRow("with the program's style sheet") << true;
    QTest::newRow("without a style sheet") << false;
}

void TestImagePicker::closingLeavesApplicationStyle()
{
    QFETCH(bool, styleSheet);
    if (!styleSheet)
        qApp->setStyleSheet(QString());
    const auto restore = qScopeGuard([] { applyApplicationLook(*qApp); });

    const QPointer<QStyle> app = QApplication::style();
    QObject* const appParent = app->parent();
    // With a style sheet the application style is a style-sheet layer over the style it keeps.
    const QPointer<QStyle> inner = app->findChild<QStyle*>(QString(), Qt::FindDirectChildrenOnly);
    QList<QPointer<QStyle>> wrappers;

    MainWindow window;
    for (int round = 0; round < 2; ++round) {
        testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
            settle();
            wrappers.append(ownedWrapper(dialog));
            for (QAbstractItemView* view : itemViews(dialog))
                wrappers.append(ownedWrapper(view));
            if (round == 0) { // a second pass of wrappers as well
                QAbstractItemView* view = testutils::fileView(dialog);
                const QModelIndex sub = testutils::waitForEntry(view, QStringLiteral("sub"));
                QVERIFY(sub.isValid());
                doubleClick(view, sub);
                settle();
            }
            dialog->reject();
        });
        openPicker(window, QFileInfo(m_wide).absolutePath());
        QVERIFY(driver.seen());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QVERIFY(!wrappers.isEmpty());
    for (const QPointer<QStyle>& wrapper : wrappers)
        QVERIFY(wrapper.isNull()); // gone with their dialog

    QVERIFY(app);
    QCOMPARE(QApplication::style(), app.data());
    QCOMPARE(app->parent(), appParent);
    QCOMPARE(app->proxy(), app.data());
    if (inner) {
        QCOMPARE(inner->parent(), app.data());
        QCOMPARE(inner->proxy(), inner.data());
    }

    // The application still draws: a push button with the style it had all along.
    QPushButton button(QStringLiteral("Still drawn"));
    button.resize(120, 32);
    const QImage shot = button.grab().toImage();
    QVERIFY(!shot.isNull());
    QCOMPARE(button.style(), app.data());
}

void TestImagePicker::acceptedFileComesBackAbsolute_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("name");
    QTest::newRow("picture") << kImagesFilter << "rotated.jpg";
    QTest::newRow("any file under All Files") << kAllFilter << "notes.txt";
}

void TestImagePicker::acceptedFileComesBackAbsolute()
{
    QFETCH(QString, filter);
    QFETCH(QString, name);

    MainWindow window;
    testutils::FileDialogDriver driver([&](QFileDialog* dialog) {
        settle();
        dialog->selectNameFilter(filter);
        QAbstractItemView* view = testutils::fileView(dialog);
        const QModelIndex index = testutils::waitForEntry(view, name);
        QVERIFY(index.isValid());
        view->setCurrentIndex(index);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept, which checks the file
    });
    openPicker(window, QFileInfo(m_wide).absolutePath());
    QVERIFY(driver.seen());
    QVERIFY(!driver.leftOpen());
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("editBackPath"))->text(),
             QFileInfo(m_wide).absoluteDir().filePath(name));
}

void TestImagePicker::wrapperForwardsAllButOneHint()
{
    NoSingleClickProxyStyle wrapper(new SingleClickStyle);
    const SingleClickStyle reference;
    QCOMPARE(reference.styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, nullptr,
                                 nullptr),
             1);
    QCOMPARE(wrapper.styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick), 0);
    for (const auto other : {QStyle::SH_ItemView_ShowDecorationSelected,
                             QStyle::SH_DialogButtonLayout, QStyle::SH_ScrollBar_Transient})
        QCOMPARE(wrapper.styleHint(other), reference.styleHint(other, nullptr, nullptr, nullptr));
}

ROTOLOOP_TEST_MAIN(TestImagePicker)
#include "tst_imagepicker.moc"
