#pragma once

#include <QImage>
#include <QString>

#include <functional>

// The back of the card as seen through it: `front` mirrored left to right, 15 % desaturated toward
// its own luma and darkened by 10 %. Null (with "Front image is empty.") for a null picture, and
// (with "Not enough memory to simulate the back face.") when the copy cannot be allocated.
QImage simulateBackside(const QImage& front, bool* ok, QString* message);

// The colour change of the back face on one premultiplied pixel (alpha kept).
QRgb simulateBacksidePixel(QRgb premultiplied);

// Chooses the picture for the back face and returns its path, or empty for none (the reason in
// `error`): the user's back picture, or with `simulate` a back face simulated from the front
// picture and written to a new file of this run's own, "rotoloop_back_sim-XXXXXX.png" in this
// user's private folder of the temporary location (see output/privatetemp.h). The caller removes
// that file with removeSimulatedBackside once the run is done with it.
QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error);

// Told why a back face could not be simulated; the run goes on with the front face on both sides.
using BacksideFailureHandler = std::function<void(const QString& reason)>;

// resolveBacksideImage for a run that goes on whatever happens: a failed simulation is told to
// `onFailed` (when set and simulation is on), a back path that names nothing passes in silence,
// and the result is the back picture to use or empty.
QString resolveBackFace(const QString& frontPath, const QString& backPath, bool simulate,
                        const BacksideFailureHandler& onFailed);

// Removes a simulated back face that resolveBacksideImage wrote. Any other path (the user's own
// back picture, an empty path) is left alone, so the result of resolveBacksideImage can be passed
// whatever it was.
void removeSimulatedBackside(const QString& path);
