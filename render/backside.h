#pragma once

#include <QImage>
#include <QString>

// The back of the card as seen through it: `front` mirrored left to right, 15 % desaturated toward
// its own luma and darkened by 10 %. Null (with "Front image is empty.") for a null picture, and
// (with "Not enough memory to simulate the back face.") when the copy cannot be allocated.
QImage simulateBackside(const QImage& front, bool* ok, QString* message);

// The colour change of the back face on one premultiplied pixel (alpha kept).
QRgb simulateBacksidePixel(QRgb premultiplied);

// Where a simulated back face is written: "rotoloop_back_sim.png" in the folder "rotoloop-<uid>"
// (mode 0700) inside the temporary location.
QString simulatedBacksidePath();

// Chooses the picture for the back face and returns its path, or empty for none (the reason in
// `error`): the user's back picture, or with `simulate` a back face simulated from the front
// picture and written to a private file of this user's in the temporary location.
QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error);
