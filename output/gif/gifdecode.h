#pragma once

#include <QString>
#include <QtGlobal>

// Decodes every frame of the GIF in the open file `fd` (its first `size` bytes), from offset 0
// without moving the file position, and holds it to what a GIF writer may write: giflib reads the
// container (screen, colour tables, extensions, image descriptors) and each frame's LZW data is
// decoded in full, strictly, where giflib itself passes over much: every code must be in the
// table built so far, the frame must get exactly its width x height pixels, none of them outside
// its colour table, and the frame must lie on the screen. Memory stays bounded whatever the file:
// a 1 MB read window and one 4096-entry code table, no pixels kept. False with what is wrong and
// the frame it is in, counted from 0 as the frame files are ("frame 17 does not decode: a code
// beyond its table").
bool decodeGifFrames(int fd, qint64 size, QString* reason);
