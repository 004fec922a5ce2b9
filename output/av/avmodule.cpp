// The entry of rotoloop-av.so, and the program's services the encoders of this folder call, each
// reaching the program's own through the table it hands over when it loads the module (every
// other symbol of the module is hidden, so these never stand in for the program's).

#include "output/av/avinterface.h"

#include "base/imagethreads.h"
#include "base/privatetemp.h"
#include "output/addressspace.h"
#include "output/av/avcheck.h"
#include "output/av/avencoder.h"
#include "output/encoder.h"
#include "output/imagequant.h"

namespace {

const AvHostServices* g_host = nullptr;

FrameEncoder* newEncoder(OutputFormat format)
{
    return makeAvEncoder(format).release();
}

const AvModuleFunctions kFunctions = {newEncoder, checkAvFile};

} // namespace

QString privateTempFolder() { return g_host->privateTempFolder(); }

bool canStartThreads(int count, QString* error) { return g_host->canStartThreads(count, error); }

qint64 addressSpaceLeft(qint64* limit) { return g_host->addressSpaceLeft(limit); }

LiqAttr createLiqAttr(qint64 pixels) { return LiqAttr(g_host->createLiqAttr(pixels)); }

LiqRefusals::LiqRefusals() : m_before(g_host->liqRefusalCount()) {}

bool LiqRefusals::any() const { return g_host->liqRefusalCount() != m_before; }

QList<int> frameDelays(const EncoderSetup& setup, int unitsPerSecond)
{
    return g_host->frameDelays(setup, unitsPerSecond);
}

QString formatName(OutputFormat format) { return g_host->formatName(format); }

int storedFrameSize(OutputFormat format, int frameSize)
{
    return g_host->storedFrameSize(format, frameSize);
}

extern "C" __attribute__((visibility("default"))) const AvModuleFunctions*
rotoloopAvModule(int version, size_t hostSize, size_t functionsSize, const AvHostServices* host)
{
    if (version != kAvInterfaceVersion || hostSize != sizeof(AvHostServices)
        || functionsSize != sizeof(AvModuleFunctions) || !host)
        return nullptr;
    g_host = host;
    return &kFunctions;
}
