#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;

// Lays the form out in two columns where the window is wide enough for them, and in one column
// below that width, so the form never scrolls sideways on a small or scaled screen.
//
// Every row of the form's column layout that holds controls side by side (and no path field) is
// split in two halves at the point that balances their widths; the row itself becomes the box
// that holds the halves side by side or one above the other. Rows with a path field (a text field
// that takes the row's whole width) keep it beside its button: the field only gives up its wide
// minimum width in one column. Whatever
// a row holds when the window is made moves with its half, so rows need no list here.
class FormReflow : public QObject
{
    Q_OBJECT

public:
    // `column`: the form's top-to-bottom layout inside `scroll`; `window`: the widget whose
    // resizing decides (its width less `besideWidth()` is what the form may have).
    FormReflow(QWidget* window, QScrollArea* scroll, QBoxLayout* column,
               std::function<int()> besideWidth, QObject* parent = nullptr);

    // True while the form is in two columns.
    bool isWide() const { return m_wide; }

    // The width the scroll area needs for the form in two columns, and in one.
    int wideWidth() const { return columnWidth(true); }
    int narrowWidth() const { return columnWidth(false); }

    // The most the scroll area asks for, whatever the form needs: the room the screen has.
    void setLargestWidth(int width) { m_largestWidth = width; }
    int largestWidth() const { return m_largestWidth; }

    // Puts the form in two columns or one for the width the window has now.
    void reflow();
    // Puts the form in two columns (true) or one, whatever the window's width.
    void setWide(bool wide);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct SplitRow {
        QBoxLayout* row;
        QHBoxLayout* left;
        QHBoxLayout* right;
    };
    struct Field {
        QPointer<QLineEdit> edit;
        int wideMinimum;
    };
    void splitRows();
    int columnWidth(bool wide) const;
    int roomForForm() const;

    QWidget* m_window;
    QScrollArea* m_scroll;
    QBoxLayout* m_column;
    std::function<int()> m_besideWidth;
    QList<SplitRow> m_rows;
    QList<QBoxLayout*> m_fieldRows;
    QList<Field> m_fields;
    bool m_wide = true;
    bool m_applied = false;
    int m_largestWidth = QWIDGETSIZE_MAX;
};
