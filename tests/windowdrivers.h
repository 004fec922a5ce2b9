#pragma once

// Drivers for tests of the window: a catcher that answers message boxes, a file-dialog driver,
// and helpers to find a dialog's file view and wait for an entry in it.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QPushButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>

#include "fixtures.h"
#include "ui/mainwindow.h"

// Widgets need a QApplication; the test main expands this at the end of the test file.
#undef ROTOLOOP_TEST_APPLICATION
#define ROTOLOOP_TEST_APPLICATION QApplication

namespace testutils {

// Empties the test binary's settings store: the window remembers its values between runs, so
// every test function starts from a first start unless it writes the store itself.
inline void clearSettingsStore()
{
    QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).clear();
}

// Answers every message box that opens while the object lives: records what it showed and
// presses its OK button (or closes it), so a test can click a button whose slot shows a modal
// box. The check runs from a timer, which also fires inside the box's own event loop.
class MessageBoxCatcher
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        const QWidget* parent = nullptr;
        bool overrideCursor = false; // an application override cursor was set while it showed
        QString detailedText;        // what "Show Details..." holds
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QStringList buttonTexts;     // the texts of its buttons, in the box's order
    };

    // Answers every box with `reply` when it has that button, else with OK, else rejects it.
    explicit MessageBoxCatcher(QMessageBox::StandardButton reply = QMessageBox::Ok)
        : m_answer(reply)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { answer(); });
        m_timer.start();
    }
    MessageBoxCatcher(const MessageBoxCatcher&) = delete;
    MessageBoxCatcher& operator=(const MessageBoxCatcher&) = delete;

    const QList<Box>& boxes() const { return m_boxes; }

private:
    void answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        QStringList texts;
        for (QAbstractButton* button : box->buttons())
            texts << button->text();
        m_boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                        box->parentWidget(), QApplication::overrideCursor() != nullptr,
                        box->detailedText(),
                        box->defaultButton() ? box->standardButton(box->defaultButton())
                                             : QMessageBox::NoButton,
                        texts});
        if (QAbstractButton* chosen = box->button(m_answer))
            chosen->click();
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
    QList<Box> m_boxes;
};

} // namespace testutils

namespace testutils {

// Handles the next file dialog that opens while the object lives: once a visible modal
// QFileDialog appears (checked from a timer, which also fires inside the dialog's own event
// loop), `act` runs on it once - it reads what the dialog shows, then accepts or rejects it. A
// dialog that `act` leaves open is rejected, so a failed step cannot hang the test.
class FileDialogDriver
{
public:
    explicit FileDialogDriver(std::function<void(QFileDialog*)> act) : m_act(std::move(act))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { handle(); });
        m_timer.start();
    }
    FileDialogDriver(const FileDialogDriver&) = delete;
    FileDialogDriver& operator=(const FileDialogDriver&) = delete;

    bool seen() const { return m_seen; }
    bool leftOpen() const { return m_leftOpen; } // `act` did not close the dialog

private:
    void handle()
    {
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        m_timer.stop();
        m_seen = true;
        m_act(dialog);
        if (dialog && dialog->isVisible()) {
            m_leftOpen = true;
            dialog->reject();
        }
    }

    std::function<void(QFileDialog*)> m_act;
    QTimer m_timer;
    bool m_seen = false;
    bool m_leftOpen = false;
};

// The file view of a widget-based file dialog that is on show: the detail view, else the list.
inline QAbstractItemView* fileView(QFileDialog* dialog)
{
    auto* tree = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    if (tree && tree->isVisible())
        return tree;
    return dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
}

// The entry called `name` in the folder the view shows, once the file system model has listed it.
inline QModelIndex waitForEntry(QAbstractItemView* view, const QString& name)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        const QAbstractItemModel* model = view->model();
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex index = model->index(row, 0, root);
            if (index.data().toString() == name)
                return index;
        }
        QTest::qWait(10);
    }
    return QModelIndex();
}

// The state a test of the whole window keeps per test function: a sandbox that is also the
// working folder's parent, the temporary location, PATH with the sandbox's stand-in tools first,
// and the window. A test class inherits it next to QObject and sets the parts up in init(); tear()
// takes them down in the right order (the window first, the folders last).
class WindowFixture
{
protected:
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<ScopedCurrentDir> cwd;
    std::unique_ptr<ScopedEnv> tmpdir;
    std::unique_ptr<ScopedEnv> path;
    std::unique_ptr<MainWindow> window;

    template <typename T>
    T* widget(const char* name) const
    {
        return window->findChild<T*>(QLatin1String(name));
    }

    // Puts the sandbox's tool folder (see Sandbox::writeScript) first on PATH.
    void putToolsFirstOnPath()
    {
        path = std::make_unique<ScopedEnv>("PATH",
                                           QFile::encodeName(sandbox->binDir()) + ':' + qgetenv("PATH"));
    }

    void tear()
    {
        window.reset();
        path.reset();
        tmpdir.reset();
        cwd.reset();
        sandbox.reset();
    }
};

} // namespace testutils
