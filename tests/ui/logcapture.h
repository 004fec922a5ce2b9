#pragma once

// Collects the program's status log lines ("[Rotoloop] ...") written through Qt's message log
// while the object lives, and the warnings; other messages, and the warnings too, pass on to the
// handler that was installed before.

#include <QMessageLogContext>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handle))
    {
        lines().clear();
        warned().clear();
        previous() = m_previous;
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        previous() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The debug lines that start with "[Rotoloop]", in the order written.
    QStringList statusLines() const { return lines(); }
    // Warnings and critical messages, in the order written.
    QStringList warnings() const { return warned(); }

private:
    static QStringList& lines()
    {
        static QStringList collected;
        return collected;
    }
    static QStringList& warned()
    {
        static QStringList collected;
        return collected;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtDebugMsg && message.startsWith(QStringLiteral("[Rotoloop]"))) {
            lines().append(message);
            return;
        }
        if (type == QtWarningMsg || type == QtCriticalMsg)
            warned().append(message);
        if (previous())
            previous()(type, context, message);
    }

    QtMessageHandler m_previous;
};
