#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include <atomic>

#include "output/animation.h"

// The rendered frames of one run, frame 0 first; each an S x S Format_ARGB32_Premultiplied image.
using FrameList = QList<QImage>;

// "frame_0000.png", "frame_0037.png", "frame_12345.png": at least four digits.
QString frameFileName(int index);

// Writes every frame of `frames` as frameFileName(i) into `framesDir` (created with its parents).
// Stops at the first file that cannot be written with "Failed saving <full path>" (a null image
// in the list is such a file). It is the frame pipeline below run over the list.
bool saveFrameSequence(const FrameList& frames, const QString& framesDir, QString* error);

class RunControl;

struct FramePipelineOptions
{
    // Workers, the calling thread included; 0 means one per core (QThread::idealThreadCount()).
    int threads = 0;
    // Asked before each extra thread is started, with the number already started; false makes
    // that start fail as when the system refuses a thread. Lets tests provoke a thread limit.
    std::function<bool(int started)> mayStartThread;
    // When set, every frame written is counted there, and once it is cancelled no further frame
    // is started and the run ends with "Cancelled.".
    RunControl* control = nullptr;
    // When set, no further frame is started once it is, and the run ends with "Cancelled.".
    const std::atomic<bool>* cancelled = nullptr;
};

// Renders frames 0 .. frameCount-1 with `frame` on a thread pool and writes each one into
// `framesDir` as soon as it is drawn, keeping at most one frame per worker in memory. The calling
// thread is one of the workers; when the system refuses further threads (a process or thread
// limit) the run goes on with those it got, down to the calling thread alone, and writes the same
// files. A frame function that throws (std::bad_alloc) counts as a frame that cannot be drawn. Leaves
// exactly the files, byte for byte, that the plain sequential loop would leave: on the first frame
// that cannot be drawn ("Could not draw frame <i> (<file name>): ...") or written ("Failed saving
// <full path>") it stops with that frame's message, every earlier frame is still written and no
// later frame file remains. frameCount <= 0 only makes the folder. Returns when all is done.
bool renderFrameSequence(int frameCount, const FrameFunction& frame, const QString& framesDir,
                         QString* error, const FramePipelineOptions& options = {});
