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

// The form as it was left, restored when the window is made. A key that is missing or holds a
// value the form cannot take leaves that control at its default.
inline const QString frontImage = QStringLiteral("frontImage");   // absolute path of the picture
inline const QString backImage = QStringLiteral("backImage");     // absolute path, or empty
inline const QString outputDir = QStringLiteral("outputDir");     // folder of the output chosen by
                                                                  // hand, or empty: beside the picture
inline const QString outputFormat = QStringLiteral("outputFormat"); // "gif" or "webp"
inline const QString background = QStringLiteral("background");   // "transparent", "black", "white",
                                                                  // "custom"
inline const QString backgroundColour = QStringLiteral("backgroundColour"); // "#rrggbb", for "custom"
inline const QString encoder = QStringLiteral("encoder");         // "builtin" or "imagemagick"
inline const QString fps = QStringLiteral("fps");                 // int
inline const QString size = QStringLiteral("size");               // int, pixels
inline const QString quality = QStringLiteral("quality");         // int, 0 to 100
inline const QString fitUnder = QStringLiteral("fitUnder");       // the size limit as typed
                                                                  // ("256k"), or empty
inline const QString loopCount = QStringLiteral("loopCount");     // int, plays (0: for ever)
inline const QString crop = QStringLiteral("cropToContent");      // bool
inline const QString motions = QStringLiteral("motions");         // "spin,yaw,flip,oscillate,globe"
                                                                  // (those ticked; empty: none)
inline const QString duration = QStringLiteral("duration");       // double, seconds
inline const QString amplitude = QStringLiteral("amplitude");     // int, degrees
inline const QString flipCycles = QStringLiteral("flipCycles");   // double
inline const QString yawTurns = QStringLiteral("yawTurns");       // double
inline const QString globeTurns = QStringLiteral("globeTurns");   // double
inline const QString globeZoom = QStringLiteral("globeZoom");     // double, percent
inline const QString globeAxis = QStringLiteral("globeAxis");     // "horizontal", "vertical", "both"
inline const QString reverse = QStringLiteral("reverse");         // bool
inline const QString boomerang = QStringLiteral("boomerang");     // bool
inline const QString easing = QStringLiteral("easing");           // "linear", "ease"
inline const QString hold = QStringLiteral("hold");               // double, seconds
inline const QString startAngle = QStringLiteral("startAngle");   // int, degrees
inline const QString fitTurn = QStringLiteral("fitTurn");         // bool
inline const QString windowGeometry = QStringLiteral("windowGeometry"); // QWidget::saveGeometry
} // namespace settingskeys

QVariant readSetting(const QString& key, const QVariant& fallback = QVariant());
// Every key of the store at once, read in one opening.
QVariantMap readAllSettings();
void writeSetting(const QString& key, const QVariant& value);
