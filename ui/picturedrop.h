#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMimeData;
class QWidget;

// Takes a picture file dropped anywhere on a window: on the back-picture row it becomes the back
// picture, elsewhere the front one. Only a local file Qt can read as a picture is taken; any other
// drop (a web address, a folder, a text file, plain text) is refused, also over the text fields,
// which would otherwise paste its address. Text dragged without a file keeps the fields' own
// behaviour.
class PictureDrop : public QObject
{
    Q_OBJECT

public:
    using Taker = std::function<void(const QString& path)>;
    using Refuser = std::function<void(const QString& reason)>;

    // Watches `window` and every widget in it that takes drops. `backRow`: the widgets that make
    // up the back-picture row. `refused` is told, once per drag that enters, why its files are
    // not taken.
    PictureDrop(QWidget* window, const QList<QWidget*>& backRow, Taker takeFront, Taker takeBack,
                Refuser refused = {});

    // The absolute path of the first local file among the dropped addresses that Qt can read as a
    // picture (told by its content), or empty.
    static QString droppedPicture(const QMimeData* mime);

    // Why nothing among the dropped addresses can be taken, in a sentence for the status bar:
    // the first address's reason (a web address, a folder, a missing file, no picture).
    static QString refusalReason(const QMimeData* mime);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool onBackRow(QWidget* watched, const QPoint& position) const;

    QWidget* m_window;
    QList<QPointer<QWidget>> m_backRow;
    Taker m_takeFront;
    Taker m_takeBack;
    Refuser m_refused;
};
