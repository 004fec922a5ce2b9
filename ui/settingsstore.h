#pragma once

#include <QString>
#include <QVariant>

// The program's settings store ("MyCompany" / "LoopForge", user scope, Qt's default format).
// Every call opens the store, reads or writes one key and closes it again, which writes a change
// back at once; no settings object outlives its use.

namespace settingskeys {
inline const QString backfaceMode = QStringLiteral("backfaceMode");   // int, a BacksideMode
inline const QString lastImageDir = QStringLiteral("lastImageDir");   // absolute directory
inline const QString lastOutputDir = QStringLiteral("lastOutputDir"); // absolute directory
} // namespace settingskeys

QVariant readSetting(const QString& key, const QVariant& fallback = QVariant());
void writeSetting(const QString& key, const QVariant& value);
