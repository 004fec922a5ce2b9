#include "output/gif/gifencoder.h"

#include "output/encoder.h"
#include "output/errortext.h"

namespace {

class GifEncoder : public FrameEncoder
{
public:
    bool begin(const EncoderSetup&, const FrameSampler&, QByteArray*, QString* error) override
    {
        return failWith(error, QStringLiteral("The built-in GIF encoder is not built yet."));
    }
    bool encodeFrame(int, const QImage&, QByteArray*, QString* error) override
    {
        return failWith(error, QStringLiteral("The built-in GIF encoder is not built yet."));
    }
    bool finish(qint64, QByteArray*, QList<FilePatch>*, QString* error) override
    {
        return failWith(error, QStringLiteral("The built-in GIF encoder is not built yet."));
    }
};

} // namespace

std::unique_ptr<FrameEncoder> makeGifEncoder()
{
    return std::make_unique<GifEncoder>();
}
