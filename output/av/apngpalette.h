#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// The one palette an APNG's frames share (APNG has a single PLTE and tRNS for all its frames):
// up to 256 colours with alpha, so soft edges keep their in-between transparency, chosen by
// libimagequant from a spread of sampled frames with the same quality scale as the GIF's.
class ApngPalette
{
public:
    // Chooses the palette from `samples` at `quality` (0 to 100).
    bool choose(const QList<QImage>& samples, int quality, QString* error);

    // `frame` as palette indices, one byte a pixel, rows packed, dithered as the quality says.
    // Thread-safe (each call remaps on a state of its own).
    bool remap(const QImage& frame, QByteArray* indices, QString* error) const;

    // The palette as FFmpeg's PAL8 frames carry it: 256 entries of 0xAARRGGBB.
    const std::array<std::uint32_t, 256>& entries() const { return m_entries; }
    int size() const { return m_size; }

private:
    std::array<std::uint32_t, 256> m_entries{};
    int m_size = 0;
    int m_quality = 100;
};
