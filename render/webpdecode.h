#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>

#include "render/picturedecode.h"

class QIODevice;

// A still WebP decoded as Qt's WebP reader decodes it (libwebp into 0xAARRGGBB words, ARGB32
// when the file says it has alpha, else RGB32; a scaled read scaled afterwards, as QImageReader
// scales for a reader that cannot), but through libwebp's incremental decoder, fed the file's
// data a block at a time: `cancelled` is looked at between blocks, where Qt's reader decodes
// the whole picture in one call whatever a cancel says.
//
// Decodes the WebP `device` holds, from its start; `scaledSize`, when valid, is the size wanted.
// NotHandled: an animation, left to Qt's reader; Failed also when the file could not be read
// whole.
PictureDecode decodeWebp(QIODevice* device, const QSize& scaledSize,
                      const std::atomic<bool>* cancelled, QImage* image, QString* message);
