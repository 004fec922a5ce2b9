#pragma once

#include <QImage>

#include <atomic>

#include "output/animation.h"
#include "render/motiontiming.h"
class RunControl;
class QColor;
class QString;

// The "Oscillate" motion: the picture swings back and forth in its own plane about its centre,
// one full sine period over the loop.

// The frame edge for a requested size: at least 32 pixels.
int oscillationFrameSize(int size);

// Angle of frame `index` of `frameCount`, in degrees (clockwise on screen):
// sin(index / frameCount * 2 pi) * amplitude.
double oscillationAngle(int index, int frameCount, double amplitude);

// The same with a timing: sin(start + direction * progress * 2 pi) * amplitude, the start being the
// swing's phase in degrees (90 starts at the far right). The swing has no turns, so rests and
// easing leave it as it is; its own sine already slows it at either end.
double oscillationAngle(const MotionTiming& timing, int index, int frameCount, double amplitude);

// `canvas` turned by `angleDegrees` about its centre on a fresh canvas-sized frame filled with
// `background`, as Format_ARGB32_Premultiplied; null when the frame cannot be allocated.
// Pure and thread-safe.
QImage renderOscillationFrame(const QImage& canvas, const QColor& background, double angleDegrees);

// Loads the picture and describes the swing. Fails with "Failed to load source image." or
// "Too many frames (FPS × duration).".
bool prepareOscillationAnimation(const QString& sourcePath, int fps, int seconds, int size,
                                 double amplitude, const QColor& background, Animation* animation,
                                 QString* error, const std::atomic<bool>* cancelled = nullptr,
                                 const MotionTiming& timing = MotionTiming(), int pictureBound = 0);

// Writes the oscillation GIF of the picture at `sourcePath` to `outputPath`; false with the
// reason in `error` (when not null) on failure, and nothing written at `outputPath`.
bool generateOscillationGif(const QString& sourcePath, const QString& outputPath, int fps,
                            int seconds, int size, double amplitude, const QColor& background,
                            QString* error, RunControl* control = nullptr,
                            const OutputOptions& output = {},
                            const MotionTiming& timing = MotionTiming());
