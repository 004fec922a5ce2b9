#pragma once

#include <QString>

#include <functional>

#include "output/animation.h"

class FrameEncoder;
class OutputFile;
class RunControl;

// What the frames being encoded at once may take: with the rest of the program the whole run
// stays well under a gigabyte even at the largest frames.
constexpr qint64 kDefaultEncodingBudget = qint64(512) * 1024 * 1024;

// What the pictures kept for a later frame that shows them again (Animation::samePicture, a
// boomerang's way back) may take: beyond it such a frame is drawn again, to the same pixels.
constexpr qint64 kDefaultRepeatBudget = qint64(128) * 1024 * 1024;

// What the frames drawn ahead while an encoder's set-up goes on in one thread (choosing a GIF's
// palette) may take, and how many they are at most (and never more than two per worker): the
// frame stage then only encodes them.
constexpr qint64 kDrawAheadBytes = qint64(32) * 1024 * 1024;
constexpr int kDrawAheadFrames = 64;

struct FrameStreamOptions
{
    // Workers, the calling thread included; 0 means one per core (QThread::idealThreadCount()).
    int threads = 0;
    // Frames in flight (drawn or encoded but not yet written) at most; 0 means two per worker.
    int window = 0;
    // Asked before each extra thread is started, with the number already started; false makes
    // that start fail as when the system refuses a thread. Lets tests provoke a thread limit.
    std::function<bool(int started)> mayStartThread;
    // Bytes the encodings running at once may take together (FrameEncoder::bytesPerFrame each).
    qint64 memoryBudget = kDefaultEncodingBudget;
    qint64 repeatBudget = kDefaultRepeatBudget;
    int quality = kDefaultQuality;
    int loopCount = kLoopForever;
    // Progress (frames written) and cancel; may be null.
    RunControl* control = nullptr;
};

// Draws every frame of `animation`, encodes it with `encoder` and appends the bytes to `file`
// (already open) in index order: the encoder's opening bytes, frame 0, frame 1, ..., its closing
// bytes, then its patches. Drawing and encoding run on a pool of workers (the calling thread is
// one; when the system refuses further threads the run goes on with those it got); a worker takes
// frame i only while i is within `window` frames of the next one to be written, so at most that
// many frames and their bytes are alive whatever the frame count. The first frame that cannot be
// drawn or encoded, a write that fails, or a cancel ("Cancelled.") stops the run with its message;
// the file is then incomplete and must not be committed.
bool streamFrames(const Animation& animation, FrameEncoder& encoder, OutputFile& file,
                  QString* error, const FrameStreamOptions& options = {});

// Calls body(k) for k = 0 .. count-1 on up to `threads` threads (the calling thread one of them),
// each k once, in no set order; gives out no further k once `stop` says so.
void parallelFor(int count, int threads, const std::function<void(int k)>& body,
                 const std::function<bool()>& stop = {},
                 const std::function<bool(int started)>& mayStartThread = {});

// Runs `work` on up to `threads` threads (the calling thread one of them) and returns when every
// one has returned; `work` gets the worker's number. Threads the system refuses are done without.
void runOnWorkers(int threads, const std::function<void(int worker)>& work,
                  const std::function<bool(int started)>& mayStartThread = {});
