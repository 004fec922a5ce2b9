#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>

#include "output/timeline.h"

// Draws frame `index` of a run. Called from several threads at once, so it must be thread-safe
// (pure functions over shared, read-only QImages are). A null image means the frame could not
// be drawn (for example, out of memory).
using FrameFunction = std::function<QImage(int index)>;

// What a generator hands to the output stage once its pictures are prepared: the frame edge,
// how many frames the loop holds, the rate it plays at, and a pure frame(i) that may be called
// from several threads at once. Every frame is frameSize x frameSize, Format_ARGB32_Premultiplied.
struct Animation
{
    int frameSize = 0;
    int frameCount = 0;
    int fps = 0;
    FrameFunction frame;
    // When the frames do not follow each other evenly at fps (see LoopTimeline); even by default.
    LoopTimeline timeline;
    // Frames that show the picture of an earlier one: samePicture[i] == j (j <= i) says frame i is
    // frame j's picture, drawn once. Empty, or one entry a frame; an encoder may write a run of
    // frames with one picture as one frame lasting the whole run (mergeRepeatedFrames).
    QList<int> samePicture;
    // The background the frames are drawn on (transparent, black or white): a format without
    // alpha shows the frames over it, and refuses a transparent one before any frame is drawn.
    QColor background = Qt::transparent;
};

// The delays of `animation`'s frames in units of 1 / unitsPerSecond seconds.
QList<int> animationDelays(const Animation& animation, int unitsPerSecond);

// The animation as a file holds it: each run of neighbouring frames that show one picture becomes
// one frame, drawn once and lasting the whole run, so a rest costs one frame whatever its length.
// Without such runs the animation comes back as it is.
Animation mergeRepeatedFrames(const Animation& animation);


// The file formats the program writes: the two image formats it codes itself, and APNG, MP4
// (H.264) and WebM (VP9) through FFmpeg's libraries.
enum class OutputFormat { Gif, WebP, Apng, Mp4, WebM };

// Every format, in the order the Save To dialog offers them.
constexpr OutputFormat kOutputFormats[] = {OutputFormat::Gif, OutputFormat::WebP, OutputFormat::Apng,
                                           OutputFormat::Mp4, OutputFormat::WebM};

// Whether `format` keeps how many times it plays (a video plays as its player decides).
bool formatHasLoopCount(OutputFormat format);
// Whether `format` can show what lies behind it (MP4 cannot).
bool formatHasAlpha(OutputFormat format);

// The rate an animation in `format` is made at: a GIF's at most kMaxGifFrameRate; the other
// formats keep finer delays (WebP milliseconds, APNG fractions, video its time base) and play
// every rate the form offers, so they take `fps` as asked (at least 1).
int frameRateFor(OutputFormat format, int fps);

// Who writes a GIF: the program itself, straight from memory on every core, or ImageMagick over
// frame files (the older path, kept for those who want ImageMagick's own GIF).
enum class GifEncoder { BuiltIn, ImageMagick };

// The quality scale shared by both formats, 0 to 100: for GIF how closely the colours are matched
// and how much they are dithered, for WebP the lossy quality, 100 being lossless.
constexpr int kMinQuality = 0;
constexpr int kMaxQuality = 100;
constexpr int kDefaultQuality = 80;

// A loop count of 0 plays forever; the largest count every format that keeps one can hold
// (WebP's 16-bit field; a GIF keeps one less than the plays).
constexpr int kLoopForever = 0;
constexpr int kMaxLoopCount = 65535;

// How an animation is written, besides where.
struct OutputOptions
{
    OutputFormat format = OutputFormat::Gif;
    GifEncoder encoder = GifEncoder::BuiltIn;
    int quality = kDefaultQuality;
    // The largest file the run may write, in bytes; 0 for no limit. With a limit the run writes
    // at the highest quality whose file fits (writeAnimationWithin).
    qint64 maxBytes = 0;
    // How many times the animation plays: 0 forever, else that many plays in all (1 plays it
    // once). Formats without a loop count (video) play as their player decides.
    int loopCount = kLoopForever;
    // Workers, the calling thread included; 0 means one per core.
    int threads = 0;
    // Whether a file already at the output is kept: the run then fails rather than replace it,
    // also when the file appeared while the frames were drawn.
    bool keepExisting = false;
    // For the ImageMagick encoder only: the executable the generator found, and the template of
    // the run workspace in the working directory ("gif_combo_XXXXXX", ...).
    QString magick;
    QString workspaceTemplate;

    bool usesImageMagick() const
    {
        return format == OutputFormat::Gif && encoder == GifEncoder::ImageMagick;
    }
};

// ".gif", ".webp", ".png" or ".apng" (APNG), ".mp4", ".webm" (any case) at the end of `path`:
// true with the format; false for any other ending, or none.
bool formatFromPath(const QString& path, OutputFormat* format);

// "gif", "webp", "png", "mp4", "webm": the file ending of a format, without its dot.
QString formatSuffix(OutputFormat format);

// "gif", "webp", "apng", "mp4", "webm": the format's word on the command line.
QString formatWord(OutputFormat format);

// "GIF", "WebP", "APNG", "MP4", "WebM": the format's name in messages.
QString formatName(OutputFormat format);
// The same name as a literal that lives as long as the program (what RunControl keeps).
const char* formatLabel(OutputFormat format);

// The edge of the frames a file of `format` holds for frames drawn `frameSize` wide: MP4's 4:2:0
// video needs an even edge, so an odd one gains a column and a row (repeating the edge).
int storedFrameSize(OutputFormat format, int frameSize);
