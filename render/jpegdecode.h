#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>

#include "render/picturedecode.h"

class QIODevice;

// A JPEG decoded through libjpeg directly, with the settings Qt's own JPEG reader uses (the same
// library, accurate integer DCT, fancy upsampling, the same scale factor for a scaled read and the
// same smooth scaling to the exact size after it), so the pixels are the ones Qt's reader gives.
// What Qt's reader cannot do is stop part way: this one looks at `cancelled` between blocks of
// rows and, for a progressive file, while libjpeg takes in its scans, and ends within
// milliseconds of a cancel instead of decoding the rest of a 48-megapixel photo.
//
// Decodes the JPEG `device` holds, from its start. `scaledSize`, when valid, is the size wanted
// (in the stored orientation), as QImageReader::setScaledSize gives it. Done: `image` holds the
// picture as stored (the orientation tag is not applied); NotHandled: a colour model left to
// Qt's reader (CMYK, YCCK).
PictureDecode decodeJpeg(QIODevice* device, const QSize& scaledSize,
                      const std::atomic<bool>* cancelled, QImage* image, QString* message);
