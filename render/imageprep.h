#pragma once

#include <QImage>

class QColor;
class QString;

// A size x size Format_ARGB32_Premultiplied canvas filled with `background`, with `source` scaled
// to fit (aspect kept, integer sizes) and centred on it. Null for a null source, or when the
// canvas cannot be allocated.
QImage fitToSquareCanvas(const QImage& source, int size, const QColor& background);

// The bounding box of the pixels with alpha >= 9, as Format_ARGB32; the whole converted picture
// when nothing is visible; null in, null out.
QImage cropToContent(const QImage& source);

// Trims a plain border: the colour of the top-left pixel, matched within 2 per channel (alpha
// ignored). A picture that is all border comes back whole.
QImage cropBorderColour(const QImage& source);

// True when every pixel of `image` is fully opaque (also for formats without alpha).
bool isFullyOpaque(const QImage& image);

// What "Crop to Content" does to a face picture: the alpha crop for pictures with transparency,
// the border-colour crop for fully opaque ones.
QImage cropFacePicture(const QImage& source);
