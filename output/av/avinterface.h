#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <libimagequant.h>

#include "output/animation.h"

class FrameEncoder;
struct EncoderSetup;

// The encoders of this folder (APNG, MP4, WebM) are a module of their own, rotoloop-av.so, that
// the program loads only when it makes or estimates one of those files: FFmpeg and the codecs it
// brings take some 25 MB and a good part of the start-up time, which every GIF and WebP run would
// otherwise pay. These two tables are all that crosses between the program and the module.

// The program's own services the module's code calls. They keep state of the process (the
// private temporary folder, libimagequant's reserve and its count of refused allocations), so the
// module uses the program's, never copies of its own.
struct AvHostServices
{
    QString (*privateTempFolder)();
    bool (*canStartThreads)(int count, QString* error);
    qint64 (*addressSpaceLeft)(qint64* limit);
    // createLiqAttr(), released from its owner.
    liq_attr* (*createLiqAttr)(qint64 pixels);
    // liqRefusalCount() of the calling thread.
    quint64 (*liqRefusalCount)();
    QList<int> (*frameDelays)(const EncoderSetup& setup, int unitsPerSecond);
    QString (*formatName)(OutputFormat format);
    int (*storedFrameSize)(OutputFormat format, int frameSize);
};

// What the module offers: makeAvEncoder() and checkAvFile() of av/avencoder.h and av/avcheck.h.
struct AvModuleFunctions
{
    // A new encoder, owned by the caller (deleted through its virtual destructor).
    FrameEncoder* (*makeEncoder)(OutputFormat format);
    bool (*checkFile)(int fd, OutputFormat format, int width, int height, int frameCount,
                      QString* error);
};

// Changed with either table, so that a module of another build is refused instead of called
// with the wrong layout.
constexpr int kAvInterfaceVersion = 1;

// The module's one exported function: its table, once it has taken `host` (which must live as
// long as the process); null when `version` or the tables' sizes are not its own.
using AvModuleEntry = const AvModuleFunctions* (*)(int version, size_t hostSize, size_t functionsSize,
                                                   const AvHostServices* host);
#define ROTOLOOP_AV_MODULE_ENTRY "rotoloopAvModule"
