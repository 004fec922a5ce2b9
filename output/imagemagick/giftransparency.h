#pragma once

#include <QtGlobal>

// ImageMagick's GIF writer gives a frame a transparent colour index only when the frame has a
// transparent pixel. Its frame optimisation, though, relies on the canvas before frame 0 and every
// "restore to background" being transparent, which a decoder reads from the transparent index of
// the frame being disposed of (Qt, Pillow, ffmpeg) or from the screen's background index. So an
// animation whose first frame is opaque (a photo spinning on a transparent background) shows its
// corners filled with an opaque palette colour in most viewers.
//
// The fix touches no pixel and changes no size: it marks the one transparent index the other
// frames use as transparent on the frames that lack one (after checking, by decoding their
// pixels, that they never use that index), and makes it the screen's background index. A GIF
// where no frame can show the background, or whose structure does not allow the fix, is left
// exactly as it is.

// Patches the GIF held in `data` in place; true when it changed anything.
bool giveGifTransparentBackground(uchar* data, qint64 size);

// The same on the first `size` bytes of the open file `fd` (read-write), mapped into memory.
bool giveGifFileTransparentBackground(int fd, qint64 size);
