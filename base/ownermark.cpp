#include "base/ownermark.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QStringList>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace {

// Field 22 of /proc/<pid>/stat, after the command name in brackets (which may hold spaces).
QByteArray startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return QByteArray();
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields from the state (field 3) on: the start time is field 22.
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

} // namespace

QString processMark()
{
    static const QString mark = QStringLiteral("%1-%2").arg(::getpid()).arg(
        QString::fromLatin1(startTime(::getpid())));
    return mark;
}

bool processMarkAlive(const QString& mark)
{
    const QStringList parts = mark.split(QLatin1Char('-'));
    bool ok = false;
    const qint64 pid = parts.size() == 2 ? parts.at(0).toLongLong(&ok) : 0;
    if (!ok || pid <= 0 || parts.at(1).isEmpty())
        return true;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    const QByteArray started = startTime(pid);
    // Readable and different: the pid now belongs to another process.
    return started.isEmpty() || started == parts.at(1).toLatin1();
}
