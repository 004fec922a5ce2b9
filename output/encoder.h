#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include "output/animation.h"

// What an encoder is told before the first frame.
struct EncoderSetup
{
    int frameSize = 0;  // every frame is frameSize x frameSize
    int frameCount = 0; // frames of the whole loop
    int fps = 0;        // the rate it plays at (timeline.h turns it into per-frame delays)
    LoopTimeline timeline; // when the frames do not follow each other evenly at fps
    int quality = 0;    // 0 .. 100, as OutputOptions::quality
    int loopCount = 0;  // plays in all, 0 forever, as OutputOptions::loopCount
    QColor background = Qt::transparent; // Animation::background
    // Workers of the run: a codec with threads of its own takes about as many.
    int threads = 1;
    // Asked before an encoder starts a thread of its own for its set-up, as the run's own
    // workers are (FrameStreamOptions::mayStartThread). May be empty.
    std::function<bool(int started)> mayStartThread;
    // Called (from any thread, once is enough) by an encoder whose set-up goes on in one thread
    // for a while, its samples drawn (choosing a palette): the run's other workers then draw the
    // first frames meanwhile, and the frame stage only encodes them. May be empty.
    std::function<void()> drawAhead;
    // True once the run is cancelled: long steps inside an encoder look at it and give up
    // (with "Cancelled."), so a cancel is not held up by a large frame. May be empty.
    std::function<bool()> cancelled;
    // False when only some frames are encoded, in any order (the size estimate): an encoder that
    // lays a frame over its neighbours then draws them through the sampler rather than wait.
    bool everyFrame = true;
};

// The video formats put a key frame at least this often.
constexpr int kVideoKeyFrameInterval = 250;

// What an encoder of `animation` is told at `quality`, playing `loopCount` times.
EncoderSetup encoderSetup(const Animation& animation, int quality, int loopCount = kLoopForever);

// The delays of the frames `setup` describes, in units of 1 / unitsPerSecond seconds.
QList<int> frameDelays(const EncoderSetup& setup, int unitsPerSecond);

// Draws the frames at `indices` (on the run's workers, in parallel) and hands them back in the
// same order; false with the reason when one could not be drawn or the run was cancelled.
using FrameSampler = std::function<bool(const QList<int>& indices, QList<QImage>* frames, QString* error)>;

// Bytes to put at `offset` of the finished file over what was written there before (a container
// whose header holds the file's length learns it only at the end).
struct FilePatch
{
    qint64 offset = 0;
    QByteArray bytes;
};

// One file format's encoder as the streaming output stage drives it. The stage calls begin()
// once, then encodeFrame() for every frame, from several worker threads at once and in any
// order, and writes each frame's bytes into the output's temporary file in index order as soon
// as all before it are there; then finish() once. Only a few frames are ever alive at once, so an
// encoder keeps no frame beyond the call that encodes it (a palette or other small state made in
// begin() is shared read-only by the workers).
class FrameEncoder
{
public:
    virtual ~FrameEncoder() = default;

    // The file's opening bytes. May draw a few frames through `sample` first (to choose a
    // palette from, for example).
    virtual bool begin(const EncoderSetup& setup, const FrameSampler& sample, QByteArray* head,
                       QString* error) = 0;

    // Called before begin() when only a part of a loop is encoded (the size estimate), `whole`
    // describing the whole loop and `sample` drawing its frames: an encoder that decides how to
    // code from the samples it draws decides it here from the whole loop's, so that the part is
    // coded the way the run codes it.
    virtual bool followWholeLoop(const EncoderSetup& /*whole*/, const FrameSampler& /*sample*/,
                                 QString* /*error*/)
    {
        return true;
    }

    // The bytes of frame `index`, drawn as `frame`, which the encoder may use up (convert in
    // place). Thread-safe.
    virtual bool encodeFrame(int index, QImage frame, QByteArray* bytes, QString* error) = 0;

    // About how many bytes encoding one frame takes at its peak, the drawn frame included; the
    // output stage runs only as many encodings at once as its memory budget holds.
    virtual qint64 bytesPerFrame() const = 0;

    // The closing bytes, once every frame is written; `bytesSoFar` is the length of the file up
    // to there. `patches` receives any bytes to change in what was written before.
    virtual bool finish(qint64 bytesSoFar, QByteArray* tail, QList<FilePatch>* patches,
                        QString* error) = 0;

    // The formats whose frames depend on the ones before (video codecs) code them one after the
    // other: encodeFrame() then only prepares frame `index` (colour conversion, on the workers in
    // parallel), and takeInOrder() is called once per frame, in index order and never two at
    // once, with what it prepared, just before those bytes would be written; it codes the frame
    // and leaves in `bytes` what goes into the file (nothing while the encoder keeps its own).
    virtual bool encodesInOrder() const { return false; }
    virtual bool takeInOrder(int /*index*/, QByteArray* /*bytes*/, QString* /*error*/) { return true; }

    // After finish(): bytes the encoder kept in a file of its own until the end (a container
    // that moves its index in front of the frames once they are all in), handed to `append` in
    // order. Nothing for the encoders that stream.
    using Append = std::function<bool(const char* data, qint64 size, QString* error)>;
    virtual bool drainInto(const Append& /*append*/, QString* /*error*/) { return true; }
};

// The built-in encoder of `format`.
std::unique_ptr<FrameEncoder> makeFrameEncoder(OutputFormat format);
