#pragma once

#include <QByteArray>
#include <QString>

// ImageMagick's GIF writer gives a frame a transparent colour index only when the frame has a
// transparent pixel. Its frame optimisation, though, relies on the canvas before frame 0 and every
// "restore to background" being transparent, which a decoder reads from the transparent index of
// the frame being disposed of (Qt, Pillow, ffmpeg) or from the screen's background index. So an
// animation whose first frame is opaque (a photo spinning on a transparent background) shows its
// corners filled with an opaque palette colour in most viewers.
//
// The fix marks the one transparent index the other frames use as transparent on the frames that
// lack one (after checking, by decoding their pixels, that they never use that index), and makes
// it the screen's background index. When no frame has a transparent index at all (every frame
// opaque within its own rectangle, the screen around it left to the background), the index is
// one no frame uses. Only a frame that uses every entry of its colour table must give one up:
// the entry whose pixels lose least is moved to its nearest colour and that frame's pixels are
// coded again; everything else keeps its bytes. A GIF where no frame can show the background,
// or whose structure does not allow the fix, is left exactly as it is.

class OutputFile;

// Fixes the GIF held in `gif`; true when it changed anything.
bool giveGifTransparentBackground(QByteArray* gif);

// The same on the GIF written so far into `output` (in place when only a few bytes change,
// rewritten when a frame is coded again). False only when the file could not be written, with the
// reason; `changed` says whether anything changed.
bool giveGifFileTransparentBackground(OutputFile& output, bool* changed, QString* error);
