#include "ui/formreflow.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace {

QLineEdit* fieldOf(QLayoutItem* item)
{
    return item && item->widget() ? qobject_cast<QLineEdit*>(item->widget()) : nullptr;
}

// A row whose text field takes all the width the row has (a path beside its button) keeps the
// two together; a field of bounded width is one control among the others.
bool holdsField(QLayout* row)
{
    for (int i = 0; i < row->count(); ++i)
        if (QLineEdit* edit = fieldOf(row->itemAt(i)); edit && edit->maximumWidth() == QWIDGETSIZE_MAX)
            return true;
    return false;
}

int horizontalMargins(const QLayout* layout)
{
    const QMargins m = layout->contentsMargins();
    return m.left() + m.right();
}

// A text field in one column still shows a short name in full; the rest scrolls inside it.
int narrowFieldWidth(const QLineEdit* edit, int wideMinimum)
{
    return std::min(wideMinimum, edit->fontMetrics().averageCharWidth() * 18);
}

} // namespace

FormReflow::FormReflow(QWidget* window, QScrollArea* scroll, QBoxLayout* column,
                       std::function<int()> besideWidth, QObject* parent)
    : QObject(parent),
      m_window(window),
      m_scroll(scroll),
      m_column(column),
      m_besideWidth(std::move(besideWidth))
{
    splitRows();
    m_window->installEventFilter(this);
}

void FormReflow::splitRows()
{
    for (int i = 0; i < m_column->count(); ++i) {
        auto* row = qobject_cast<QBoxLayout*>(m_column->itemAt(i)->layout());
        if (!row || row->direction() != QBoxLayout::LeftToRight)
            continue;
        if (holdsField(row)) {
            m_fieldRows << row;
            for (int j = 0; j < row->count(); ++j)
                if (QLineEdit* edit = fieldOf(row->itemAt(j));
                    edit && edit->minimumWidth() > 0 && edit->maximumWidth() == QWIDGETSIZE_MAX)
                    m_fields.append({edit, edit->minimumWidth()});
            continue;
        }
        if (row->count() < 2)
            continue;

        // The halves meet where their natural widths are closest to equal, so the columns
        // line up as well as the rows allow and neither half is much wider than the other.
        QList<QLayoutItem*> items;
        while (row->count() > 0) {
            // A combo box measures its items once, whenever it is first asked, which may be
            // before its item texts are set; it is measured whenever its items change instead.
            if (auto* combo = qobject_cast<QComboBox*>(row->itemAt(0)->widget()))
                combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            items << row->takeAt(0);
        }
        QList<int> widths;
        int total = 0;
        for (QLayoutItem* item : items) {
            widths << item->sizeHint().width();
            total += widths.last();
        }
        int split = 1;
        int best = -1;
        int leftWidth = 0;
        for (int k = 1; k < items.size(); ++k) {
            leftWidth += widths[k - 1];
            const int imbalance = std::abs(total - 2 * leftWidth);
            if (best < 0 || imbalance < best) {
                best = imbalance;
                split = k;
            }
        }

        SplitRow halves{row, new QHBoxLayout, new QHBoxLayout};
        halves.left->setObjectName(row->objectName() + QLatin1String("Left"));
        halves.right->setObjectName(row->objectName() + QLatin1String("Right"));
        for (QHBoxLayout* half : {halves.left, halves.right}) {
            half->setContentsMargins(0, 0, 0, 0);
            half->setSpacing(row->spacing());
        }
        for (int k = 0; k < items.size(); ++k)
            (k < split ? halves.left : halves.right)->addItem(items[k]);
        // Controls keep their natural width at the start of their column.
        halves.left->addStretch(1);
        halves.right->addStretch(1);
        row->addLayout(halves.left, 1);
        row->addLayout(halves.right, 1);
        m_rows << halves;
    }
}

int FormReflow::columnWidth(bool wide) const
{
    int widest = 0;
    for (int i = 0; i < m_column->count(); ++i) {
        QLayoutItem* item = m_column->itemAt(i);
        int width = item->minimumSize().width();
        if (QLayout* layout = item->layout()) {
            const auto split = std::find_if(m_rows.cbegin(), m_rows.cend(),
                                            [layout](const SplitRow& r) { return r.row == layout; });
            if (split != m_rows.cend()) {
                // The halves' own widths hold whichever way the row stands. Two columns are
                // wide enough for what their controls ask for, so none is squeezed; one column
                // is the least the window can be, the controls' minimum.
                split->left->invalidate();
                split->right->invalidate();
                const int left = wide ? split->left->sizeHint().width()
                                      : split->left->minimumSize().width();
                const int right = wide ? split->right->sizeHint().width()
                                       : split->right->minimumSize().width();
                width = (wide ? left + split->row->spacing() + right : std::max(left, right))
                        + horizontalMargins(layout);
            } else if (m_fieldRows.contains(layout)) {
                // The row as it stands, with each field at its minimum for that many columns.
                layout->invalidate();
                width = layout->minimumSize().width();
                for (int j = 0; j < layout->count(); ++j)
                    for (const Field& field : m_fields)
                        if (field.edit && fieldOf(layout->itemAt(j)) == field.edit)
                            width += (wide ? field.wideMinimum
                                           : narrowFieldWidth(field.edit, field.wideMinimum))
                                     - layout->itemAt(j)->minimumSize().width();
            }
        }
        widest = std::max(widest, width);
    }
    // Room for the vertical scroll bar too: the form is taller than a small screen.
    return widest + horizontalMargins(m_column) + m_scroll->frameWidth() * 2
           + m_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll);
}

int FormReflow::roomForForm() const
{
    return m_window->width() - (m_besideWidth ? m_besideWidth() : 0);
}

void FormReflow::reflow()
{
    setWide(roomForForm() >= wideWidth());
}

void FormReflow::setWide(bool wide)
{
    // The scroll area asks for the width of the form as it stands; only a change of columns
    // moves the rows (and restarts nothing that watches their sizes).
    if (wide == m_wide && m_applied) {
        m_scroll->setMinimumWidth(std::min(columnWidth(wide), m_largestWidth));
        return;
    }
    m_applied = true;
    for (const SplitRow& r : m_rows)
        r.row->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    for (const Field& field : m_fields)
        if (field.edit)
            field.edit->setMinimumWidth(wide ? field.wideMinimum
                                             : narrowFieldWidth(field.edit, field.wideMinimum));
    m_wide = wide;
    m_scroll->setMinimumWidth(std::min(columnWidth(wide), m_largestWidth));
}

bool FormReflow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Resize)
        reflow();
    return QObject::eventFilter(watched, event);
}
