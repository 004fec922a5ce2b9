#include "ui/picturedrop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QRect>
#include <QUrl>
#include <QWidget>

PictureDrop::PictureDrop(QWidget* window, const QList<QWidget*>& backRow, Taker takeFront,
                         Taker takeBack)
    : QObject(window),
      m_window(window),
      m_takeFront(std::move(takeFront)),
      m_takeBack(std::move(takeBack))
{
    for (QWidget* widget : backRow)
        if (widget)
            m_backRow.append(widget);
    window->setAcceptDrops(true);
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
        reader.setDecideFormatFromContent(true);
        if (reader.canRead())
            return info.absoluteFilePath();
    }
    return QString();
}

bool PictureDrop::onBackRow(QWidget* watched, const QPoint& position) const
{
    const QPoint inWindow = watched->mapTo(m_window, position);
    QRect row;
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
    auto* drop = static_cast<QDropEvent*>(event);
    if (!widget || !drop->mimeData() || !drop->mimeData()->hasUrls())
        return QObject::eventFilter(watched, event);

    // The file is only read: a move would have the source delete it once dropped.
    const Qt::DropActions offered = drop->possibleActions();
    const Qt::DropAction action = offered & Qt::CopyAction ? Qt::CopyAction
                                  : offered & Qt::LinkAction ? Qt::LinkAction
                                                             : Qt::IgnoreAction;
    const QString picture =
        action == Qt::IgnoreAction ? QString() : droppedPicture(drop->mimeData());
    if (picture.isEmpty()) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(action);
    drop->accept();
    if (type == QEvent::Drop) {
        const Taker& take = onBackRow(widget, drop->position().toPoint()) ? m_takeBack : m_takeFront;
        if (take)
            take(picture);
    }
    return true;
}
