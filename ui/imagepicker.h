#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>

class QEvent;
class QFileDialog;
class QImage;
class QLabel;
class QWidget;

// The image picker's two helpers (MainWindow::pickImageWithPreview lives in imagepicker.cpp).

// Shows a picture in a label at the label's size, aspect kept. The full-size pixmap stays stored,
// so every resize of the label scales again from it and shrinking loses no quality.
class AspectPreview : public QObject
{
public:
    AspectPreview(QLabel* label, QObject* parent);
    ~AspectPreview() override;

    // Rescales on every resize of the label; always lets the event through.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // A null picture empties the label.
    void setImage(const QImage& image);
    void rescale();

private:
    QPointer<QLabel> m_label; // not owned
    QPixmap m_pixmap;
};

// Answers 0 to SH_ItemView_ActivateItemOnSingleClick, so that a single click in an item view only
// selects, whatever the desktop prefers; every other answer is the wrapped style's. Like any
// QProxyStyle it takes over the style it wraps (null: QProxyStyle picks the desktop style).
class NoSingleClickProxyStyle : public QProxyStyle
{
public:
    explicit NoSingleClickProxyStyle(QStyle* wrapped = nullptr);
    ~NoSingleClickProxyStyle() override;

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

// Sets a new NoSingleClickProxyStyle on `widget`, owned by the widget. It wraps the widget's own
// earlier wrapper when there is one; a style shared with other widgets (the application's) is
// never taken over: the wrapper then stands on a new instance of the application's style.
NoSingleClickProxyStyle* installNoSingleClickStyle(QWidget* widget);

// Every item view of `dialog`, depth first: a new NoSingleClickProxyStyle, single row selection,
// no in-place editing; the first view gets the focus and, when its model has a top-level row,
// that row's first index as current.
void configureItemViews(QFileDialog* dialog);
