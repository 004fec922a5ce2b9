#include "output/webp/webpencoder.h"

#include "output/encoder.h"
#include "output/errortext.h"

namespace {

class WebpEncoder : public FrameEncoder
{
public:
    bool begin(const EncoderSetup&, const FrameSampler&, QByteArray*, QString* error) override
    {
        return failWith(error, QStringLiteral("The WebP encoder is not built yet."));
    }
    bool encodeFrame(int, QImage, QByteArray*, QString* error) override
    {
        return failWith(error, QStringLiteral("The WebP encoder is not built yet."));
    }
    qint64 bytesPerFrame() const override { return 0; }
    bool finish(qint64, QByteArray*, QList<FilePatch>*, QString* error) override
    {
        return failWith(error, QStringLiteral("The WebP encoder is not built yet."));
    }
};

} // namespace

std::unique_ptr<FrameEncoder> makeWebpEncoder()
{
    return std::make_unique<WebpEncoder>();
}
