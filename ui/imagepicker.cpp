#include "ui/imagepicker.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSizePolicy>
#include <QStringList>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include "render/picturereader.h"
#include "ui/mainwindow.h"

namespace {

// The wrapper set on `widget` by an earlier installNoSingleClickStyle, if the widget still uses
// it. Each new wrapper takes the previous one over as its child, so there is at most one.
NoSingleClickProxyStyle* ownWrapper(QWidget* widget)
{
    if (!widget->testAttribute(Qt::WA_SetStyle))
        return nullptr;
    for (QObject* child : widget->children())
        if (auto* wrapper = dynamic_cast<NoSingleClickProxyStyle*>(child))
            return wrapper;
    return nullptr;
}

// A new instance of the style the application draws with, made by the style factory under that
// style's name; null when no name is found. With a style sheet set, Qt lays a style-sheet layer
// over the application style and keeps the style beneath as the layer's child; a proxy style
// names the style it wraps.
QStyle* newApplicationStyle()
{
    const QStyle* style = QApplication::style();
    while (style) {
        if (!style->name().isEmpty())
            return QStyleFactory::create(style->name());
        if (const auto* proxy = qobject_cast<const QProxyStyle*>(style))
            style = proxy->baseStyle();
        else
            style = style->findChild<const QStyle*>(QString(), Qt::FindDirectChildrenOnly);
    }
    return nullptr;
}

// The largest the preview label can become: the screen it is on, in device pixels. Reading the
// picture at that size keeps enlarging the dialog sharp without decoding a huge picture in full.
QSize previewBound(const QWidget* label)
{
    const QScreen* screen = label->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QSize(1920, 1080);
    return screen->availableSize() * screen->devicePixelRatio();
}

// Shows the entry that became current in the dialog: its picture, orientation tag applied, with
// its size and file name, or "No preview" for anything that does not decode.
void showEntry(AspectPreview* preview, QLabel* image, QLabel* caption, const QString& path)
{
    if (path.isEmpty()) {
        preview->setImage(QImage());
        caption->clear();
        return;
    }

    // The same picture reader as Generate, so what previews is what a run accepts.
    QSize fullSize;
    const QImage picture = loadPicturePreview(path, previewBound(image), &fullSize);
    if (picture.isNull()) {
        preview->setImage(QImage());
        caption->setText(MainWindow::tr("No preview"));
        return;
    }
    preview->setImage(picture);
    caption->setText(QStringLiteral("%1 \u00D7 %2 \u2022 %3")
                         .arg(QString::number(fullSize.width()), QString::number(fullSize.height()),
                              QFileInfo(path).fileName()));
}

} // namespace

AspectPreview::AspectPreview(QLabel* label, QObject* parent) : QObject(parent), m_label(label) {}

AspectPreview::~AspectPreview() = default;

bool AspectPreview::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: while the label is being destroyed it is no QLabel any more, and reading
    // the guarded pointer would cast it to one.
    if (event->type() == QEvent::Resize && watched == m_label)
        rescale();
    return QObject::eventFilter(watched, event);
}

void AspectPreview::setImage(const QImage& image)
{
    m_pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    rescale();
}

void AspectPreview::rescale()
{
    if (!m_label)
        return;
    if (m_pixmap.isNull()) {
        m_label->setPixmap(QPixmap());
        return;
    }
    m_label->setPixmap(
        m_pixmap.scaled(m_label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

NoSingleClickProxyStyle::NoSingleClickProxyStyle(QStyle* wrapped) : QProxyStyle(wrapped) {}

NoSingleClickProxyStyle::~NoSingleClickProxyStyle() = default;

int NoSingleClickProxyStyle::styleHint(StyleHint hint, const QStyleOption* option,
                                       const QWidget* widget, QStyleHintReturn* returnData) const
{
    if (hint == QStyle::SH_ItemView_ActivateItemOnSingleClick)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

NoSingleClickProxyStyle* installNoSingleClickStyle(QWidget* widget)
{
    // QProxyStyle makes the style it wraps its child and itself that style's proxy, and neither
    // can be undone from outside. So a wrapper stands on a live style only when that style is the
    // widget's own earlier wrapper: it then lives on inside the new one, as long as the widget.
    // Any other style the widget uses is shared - the application's, or a dialog's wrapper that a
    // style sheet hands down to the dialog's children - and wrapping it would let the first
    // wrapper to go delete it, or leave its proxy dangling. Such a widget gets a new instance of
    // the application's style under its wrapper instead, which draws the same.
    QStyle* wrapped = ownWrapper(widget);
    if (!wrapped)
        wrapped = newApplicationStyle();
    auto* wrapper = new NoSingleClickProxyStyle(wrapped);
    wrapper->setParent(widget);
    widget->setStyle(wrapper);
    return wrapper;
}

void configureItemViews(QFileDialog* dialog)
{
    if (!dialog)
        return;
    const QList<QAbstractItemView*> views = dialog->findChildren<QAbstractItemView*>();
    for (QAbstractItemView* view : views) {
        installNoSingleClickStyle(view);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    if (views.isEmpty())
        return;

    QAbstractItemView* first = views.first();
    first->setFocus(Qt::OtherFocusReason);
    if (const QAbstractItemModel* model = first->model())
        if (model->rowCount(QModelIndex()) > 0)
            first->setCurrentIndex(model->index(0, 0));
}

QString MainWindow::pickImageWithPreview(const QString& startFolder)
{
    QFileDialog dialog(this, tr("Choose Source Image"), startFolder, QString());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters({tr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff)"),
                           tr("All Files (*)")});
    // The preview panel goes into the widget dialog's own layout; a native dialog has none.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    installNoSingleClickStyle(&dialog);

    auto* panel = new QWidget(&dialog);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(8, 8, 8, 8);
    panelLayout->setSpacing(6);

    auto* image = new QLabel(panel);
    image->setMinimumSize(220, 180);
    image->setAlignment(Qt::AlignCenter);
    image->setFrameShape(QFrame::StyledPanel);
    image->setScaledContents(false);
    image->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    panelLayout->addWidget(image, 1);

    auto* caption = new QLabel(panel);
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    caption->setStyleSheet(QStringLiteral("color: palette(mid);"));
    panelLayout->addWidget(caption, 0);

    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(panel, 0, grid->columnCount(), grid->rowCount(), 1);

    auto* preview = new AspectPreview(image, &dialog);
    image->installEventFilter(preview);

    connect(&dialog, &QFileDialog::currentChanged, &dialog,
            [preview, image, caption](const QString& path) { showEntry(preview, image, caption, path); });

    // The views exist only once the dialog runs, and the dialog rebuilds their contents for every
    // folder it enters, so they are configured from its event loop, and again after each folder.
    QFileDialog* const picker = &dialog;
    QTimer::singleShot(0, picker, [picker] { configureItemViews(picker); });
    connect(picker, &QFileDialog::directoryEntered, picker,
            [picker] { QTimer::singleShot(0, picker, [picker] { configureItemViews(picker); }); });

    if (dialog.exec() != QDialog::Accepted)
        return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}
