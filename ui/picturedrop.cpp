/*
 * Handles files dragged over a window. One event filter, installed at construction on the window
 * and on its drop-accepting children, sees each drag enter, drag move and drop, settles on an
 * action the source offers and looks for a picture among the URLs. It then accepts the event or
 * refuses it, with a reason on drag enter. A taker is called on the drop itself, and the layout at
 * that moment decides which one.
 */
#include "ui/picturedrop.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QRect>
#include <QUrl>
#include <QWidget>

PictureDrop::PictureDrop(QWidget* window, const QList<QWidget*>& backRow, Taker takeFront,
                         Taker takeBack, Refuser refused)
    : QObject(window),
      m_window(window),
      m_takeFront(std::move(takeFront)),
      m_takeBack(std::move(takeBack)),
      m_refused(std::move(refused))
{
    for (QWidget* widget : backRow)
        if (widget)
            m_backRow.append(widget);
    window->setAcceptDrops(true);
    // The search for children below runs once, so a widget added later is not watched.
    window->installEventFilter(this);
    // A drag goes to the innermost widget under the pointer that takes drops (the text fields
    // do); those would paste a file's address, so they are watched too.
    for (QWidget* child : window->findChildren<QWidget*>())
        if (child->acceptDrops())
            child->installEventFilter(this);
}

QString PictureDrop::droppedPicture(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls())
        return QString();
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (!info.isFile())
            continue;
        // Only the header is read: enough to tell a picture, cheap enough for every drag move.
        QImageReader reader(info.absoluteFilePath());
        // The suffix is ignored, so a PNG saved as notes.txt still counts as a picture.
        reader.setDecideFormatFromContent(true);
        if (reader.canRead())
            return info.absoluteFilePath();
    }
    return QString();
}

QString PictureDrop::refusalReason(const QMimeData* mime)
{
    // The strings are looked up in the MainWindow context; translations filed under another
    // context would not be found.
    const auto text = [](const char* source) {
        return QCoreApplication::translate("MainWindow", source);
    };
    if (!mime || !mime->hasUrls() || mime->urls().isEmpty())
        return text("Only a picture file can be dropped here.");
    const QUrl url = mime->urls().first();
    if (!url.isLocalFile())
        return text("Only a picture file on this computer can be dropped: %1 is a web address.")
            .arg(url.toDisplayString());
    const QFileInfo info(url.toLocalFile());
    // A folder also passes the exists test, so without this check it would get the last message.
    if (info.isDir())
        return text("%1 is a folder: drop a picture file.").arg(info.fileName());
    if (!info.exists())
        return text("%1 cannot be found.").arg(info.fileName());
    return text("%1 is not a picture Rotoloop can read.").arg(info.fileName());
}

bool PictureDrop::onBackRow(QWidget* watched, const QPoint& position) const
{
    // The position is relative to the watched widget: (5, 5) in a field placed at (100, 40)
    // becomes (105, 45).
    const QPoint inWindow = watched->mapTo(m_window, position);
    QRect row;
    // The visible widgets are joined into one rectangle, so gaps count too: spans 10 to 59 and 70
    // to 119 cover x = 65. With none visible the rectangle stays empty and the drop goes to the
    // front.
    for (const QPointer<QWidget>& widget : m_backRow)
        if (widget && widget->isVisible())
            row |= QRect(widget->mapTo(m_window, QPoint(0, 0)), widget->size());
    return row.contains(inWindow);
}

bool PictureDrop::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return QObject::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // The type test above makes this cast valid, since drag enter and drag move events derive from
    // QDropEvent.
    auto* drop = static_cast<QDropEvent*>(event);
    if (!widget || !drop->mimeData() || !drop->mimeData()->hasUrls())
        return QObject::eventFilter(watched, event);

    // The file is only read: a move would have the source delete it once dropped.
    const Qt::DropActions offered = drop->possibleActions();
    // Copy wins over link: copy and move gives copy, link and move gives link, move alone is
    // refused.
    const Qt::DropAction action = offered & Qt::CopyAction ? Qt::CopyAction
                                  : offered & Qt::LinkAction ? Qt::LinkAction
                                                             : Qt::IgnoreAction;
    const QString picture =
        action == Qt::IgnoreAction ? QString() : droppedPicture(drop->mimeData());
    if (picture.isEmpty()) {
        // Said once as the drag comes in, while the pointer shows the drop is refused.
        if (type == QEvent::DragEnter && m_refused) {
            const bool movable = drop->possibleActions() & Qt::MoveAction;
            // With no usable action the picture was never looked for, so it is looked for here: a
            // move-only text file gets the ordinary reason.
            m_refused(action == Qt::IgnoreAction && movable && !droppedPicture(drop->mimeData()).isEmpty()
                          ? QCoreApplication::translate(
                                "MainWindow",
                                "This drop can only move the file; Rotoloop reads pictures where "
                                "they are and takes them copied or linked.")
                          : refusalReason(drop->mimeData()));
        }
        // Returning true after this keeps the widget's own handler from running.
        drop->ignore();
        return true;
    }
    // Set explicitly because the action the source proposes may be a move.
    drop->setDropAction(action);
    drop->accept();
    if (type == QEvent::Drop) {
        const Taker& take = onBackRow(widget, drop->position().toPoint()) ? m_takeBack : m_takeFront;
        if (take)
            take(picture);
    }
    return true;
}
