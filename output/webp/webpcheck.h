#pragma once

#include <QList>
#include <QString>

// Reads back the animated WebP in the open file `fd` (the output's temporary file, before it
// replaces anything) with libwebp's own parser: a whole, well-formed RIFF file whose canvas is
// `frameSize` x `frameSize`, with `frameCount` frames (the first covering the canvas, the others
// lying inside it, each carrying a picture of its own size) that last the loop's timeline at
// `fps` (frameDelaysMs), played `loopCount` times (0 for ever). False with what is wrong
// otherwise. Only the chunk headers are read, so it takes no time nor memory to
// speak of whatever the file's size.
bool checkWebpAnimation(int fd, int frameSize, int frameCount, int fps, QString* error,
                        int loopCount = 0);

// The same for frames that last `delaysMs` each (one entry a frame).
bool checkWebpAnimation(int fd, int frameSize, const QList<int>& delaysMs, QString* error,
                        int loopCount = 0);
