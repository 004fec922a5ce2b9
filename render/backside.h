#pragma once

#include <QImage>
#include <QString>

#include <atomic>
#include <functional>

// The back of the card as seen through it: `front` mirrored left to right, 15 % desaturated toward
// its own luma and darkened by 10 %. Null (with "Front image is empty.") for a null picture, and
// (with "Not enough memory to simulate the back face.") when the copy cannot be allocated.
QImage simulateBackside(const QImage& front, bool* ok, QString* message);

// The colour change of the back face on one premultiplied pixel (alpha kept).
QRgb simulateBacksidePixel(QRgb premultiplied);

// The back face a run draws from, simulated from the picture `front` as read: simulateBackside
// given back with straight alpha (Format_ARGB32), the form every other picture reaches the
// generators in. It is made in blocks of rows, so it never holds a second premultiplied copy of a
// large picture, and `cancelled` is looked at before each block: a cancel gives a null image with
// the cancelled run's text. Null with simulateBackside's messages otherwise.
QImage simulateBackFace(const QImage& front, const std::atomic<bool>* cancelled, QString* message);

class PictureBudget;

// simulateBackFace within what is left of a run's `budget`: the face takes as much as the front,
// and a front that leaves no room for it gets none, with "The front picture is too large to
// simulate its back face within the 1024 MB a run may decode.".
QImage simulateBackFaceWithin(const QImage& front, const PictureBudget& budget,
                              const std::atomic<bool>* cancelled, QString* message);

// Chooses the picture the back face comes from and returns its path, or empty for none (the
// reason in `error`): the user's back picture, or with `simulate` the front picture itself, from
// which the generator then simulates the back face in memory (simulateBackFace). Nothing is
// written. A front that is missing fails with "Front image not set or missing; cannot simulate
// backside.", one that is no picture the reader takes with "Front image is empty.".
QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error);

// Told why a back face could not be simulated; the run goes on with the front face on both sides.
using BacksideFailureHandler = std::function<void(const QString& reason)>;

// resolveBacksideImage for a run that goes on whatever happens: a failed simulation is told to
// `onFailed` (when set and simulation is on), a back path that names nothing passes in silence,
// and the result is the back picture to use or empty.
QString resolveBackFace(const QString& frontPath, const QString& backPath, bool simulate,
                        const BacksideFailureHandler& onFailed);

// Prepared back faces are kept for the next preparation of the same picture with the same
// settings: the window's preview, its size estimate and the run then simulate a picture once, not
// each on its own. The key names the file's present content as the system tells it (path, device,
// inode, size, modification and change times) and what the face was made for (`use`: the
// generator and the values that shape the face), so a file rewritten since, even within the same
// second, gets a new face. Empty when the file cannot be looked at: nothing is then kept.
QString backFaceKey(const QString& frontPath, const QString& use);
// The face kept under `key`, or null.
QImage keptBackFace(const QString& key);
// Keeps `face` under `key`. Only a few faces, of a bounded size together, are kept; the oldest
// go first, and a face larger than that bound is not kept.
void keepBackFace(const QString& key, const QImage& face);
// Drops every kept face.
void forgetBackFaces();
