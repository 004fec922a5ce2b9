#pragma once

#include <QString>

class QApplication;
class QLabel;

// The program's look, decided once per process, and its two compiled-in pictures.

QString appIconResource(); // ":/icons/appicon.png", 256 x 256
QString bannerResource();  // ":/icons/rotoloop.png", 164 x 43 (and rotoloop@2x.png, 328 x 86)

// The application-wide style sheet: it only sizes, shapes and colours check box and radio
// indicators. A radio button whose "combines" property is true gets a square indicator.
QString applicationStyleSheet();

// Installs the "Fusion" style, the application style sheet and the default window icon.
void applyApplicationLook(QApplication& app);

// Shows the picture at `picturePath` in `label` centred at its own size, or the centred text
// "Preview" when the picture cannot be loaded. On a screen scaled above 1x the same picture drawn
// at twice the size ("name@2x.png" beside it) is shown instead, at the same size.
void showStartupBanner(QLabel* label, const QString& picturePath);
