#include "render/jpegdecode.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <memory>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

namespace {

constexpr int kInputChunk = 64 * 1024;
// Rows asked of libjpeg at once, between two looks at the cancel flag: a few milliseconds of a
// wide photo.
constexpr int kRowsPerStep = 16;

// Everything one decode touches lives here, on the heap and created before the jump point, so a
// jump back out of libjpeg (an error, or a cancel seen inside it) leaves nothing half-made on
// the stack.
struct Decoder
{
    struct ErrorManager : jpeg_error_mgr
    {
        std::jmp_buf jump;
        Decoder* owner = nullptr;
    };
    struct Source : jpeg_source_mgr
    {
        Decoder* owner = nullptr;
    };
    struct Progress : jpeg_progress_mgr
    {
        Decoder* owner = nullptr;
    };

    jpeg_decompress_struct info{};
    ErrorManager errors;
    Source source;
    Progress progress;
    QIODevice* device = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    bool wasCancelled = false;
    bool outOfMemory = false;
    bool created = false;
    char message[JMSG_LENGTH_MAX] = {};
    QImage image;
    JOCTET buffer[kInputChunk];

    bool cancelSeen()
    {
        if (cancelled && cancelled->load(std::memory_order_relaxed))
            wasCancelled = true;
        return wasCancelled;
    }
    [[noreturn]] void stop() { std::longjmp(errors.jump, 1); }
};

extern "C" {

void errorExit(j_common_ptr info)
{
    auto* errors = static_cast<Decoder::ErrorManager*>(info->err);
    Decoder* decoder = errors->owner;
    decoder->outOfMemory = errors->msg_code == JERR_OUT_OF_MEMORY;
    errors->format_message(info, decoder->message);
    decoder->stop();
}

// Warnings about damaged data are libjpeg's to count, not to print: the picture is still made,
// as Qt's reader makes it.
void quietMessage(j_common_ptr) {}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr info)
{
    auto* source = static_cast<Decoder::Source*>(info->src);
    Decoder* decoder = source->owner;
    if (decoder->cancelSeen())
        decoder->stop();
    const qint64 got = decoder->device->read(reinterpret_cast<char*>(decoder->buffer), kInputChunk);
    if (got <= 0) {
        if (decoder->cancelSeen())
            decoder->stop();
        // The end of the data (or a file cut meanwhile, which the reader's caller finds): an end
        // marker in its place, as libjpeg asks of a source that has no more.
        decoder->buffer[0] = 0xFF;
        decoder->buffer[1] = JPEG_EOI;
        source->next_input_byte = decoder->buffer;
        source->bytes_in_buffer = 2;
        return TRUE;
    }
    source->next_input_byte = decoder->buffer;
    source->bytes_in_buffer = size_t(got);
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count)
{
    auto* source = static_cast<Decoder::Source*>(info->src);
    while (count > long(source->bytes_in_buffer)) {
        count -= long(source->bytes_in_buffer);
        fillInput(info);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= size_t(count);
    }
}

void termSource(j_decompress_ptr) {}

// Called by libjpeg as it takes in each row of blocks of a scan (a progressive file's scans are
// all taken in before the first row comes out) and for each call that reads rows.
void progressMonitor(j_common_ptr info)
{
    Decoder* decoder = static_cast<Decoder::Progress*>(info->progress)->owner;
    if (decoder->cancelSeen())
        decoder->stop();
}

} // extern "C"

// The part that runs under the jump point: no object with a destructor is made here.
PictureDecode runDecoder(Decoder* d, const QSize& scaledSize)
{
    if (setjmp(d->errors.jump)) {
        if (d->created)
            jpeg_destroy_decompress(&d->info);
        d->image = QImage();
        if (d->wasCancelled)
            return PictureDecode::Cancelled;
        return d->outOfMemory ? PictureDecode::NoMemory : PictureDecode::Failed;
    }
    jpeg_create_decompress(&d->info);
    d->created = true;
    d->info.src = &d->source;
    d->info.progress = &d->progress;
    jpeg_read_header(&d->info, TRUE);

    QImage::Format format = QImage::Format_RGB32;
    if (d->info.num_components == 1 && d->info.jpeg_color_space == JCS_GRAYSCALE) {
        d->info.out_color_space = JCS_GRAYSCALE;
        format = QImage::Format_Grayscale8;
    } else if (d->info.num_components == 3
               && (d->info.jpeg_color_space == JCS_YCbCr || d->info.jpeg_color_space == JCS_RGB)) {
        // Straight into the image's 0xffRRGGBB words (little-endian B, G, R, A bytes): the same
        // colour conversion as to packed RGB, the filler byte set to 0xFF.
        d->info.out_color_space = JCS_EXT_BGRA;
    } else {
        jpeg_destroy_decompress(&d->info);
        d->created = false;
        return PictureDecode::NotHandled;
    }

    // The scale Qt's reader asks of libjpeg: the smallest M/8 at least as large as the size
    // wanted, the exact size then made by smooth scaling.
    if (!scaledSize.isEmpty() && d->info.image_width && d->info.image_height) {
        const double factor = std::min(double(d->info.image_width) / scaledSize.width(),
                                       double(d->info.image_height) / scaledSize.height());
        d->info.scale_num = unsigned(std::clamp(int(std::ceil(8 / factor)), 1, 8));
        d->info.scale_denom = 8;
    }
    jpeg_calc_output_dimensions(&d->info);
    d->image = QImage(int(d->info.output_width), int(d->info.output_height), format);
    if (d->image.isNull()) {
        d->outOfMemory = true;
        std::snprintf(d->message, sizeof d->message, "not enough memory");
        d->stop();
    }

    jpeg_start_decompress(&d->info);
    while (d->info.output_scanline < d->info.output_height) {
        if (d->cancelSeen())
            d->stop();
        JSAMPROW rows[kRowsPerStep];
        const int first = int(d->info.output_scanline);
        const int count = std::min<int>(kRowsPerStep, int(d->info.output_height) - first);
        for (int i = 0; i < count; ++i)
            rows[i] = d->image.scanLine(first + i);
        if (jpeg_read_scanlines(&d->info, rows, JDIMENSION(count)) == 0)
            break; // never with a source that does not suspend; no endless loop all the same
    }
    if (d->info.output_scanline == d->info.output_height)
        jpeg_finish_decompress(&d->info);

    if (d->info.density_unit == 1) {
        d->image.setDotsPerMeterX(int(100. * d->info.X_density / 2.54));
        d->image.setDotsPerMeterY(int(100. * d->info.Y_density / 2.54));
    } else if (d->info.density_unit == 2) {
        d->image.setDotsPerMeterX(int(100. * d->info.X_density));
        d->image.setDotsPerMeterY(int(100. * d->info.Y_density));
    }
    jpeg_destroy_decompress(&d->info);
    d->created = false;
    return PictureDecode::Done;
}

} // namespace

PictureDecode decodeJpeg(QIODevice* device, const QSize& scaledSize,
                      const std::atomic<bool>* cancelled, QImage* image, QString* message)
{
    std::unique_ptr<Decoder> d(new (std::nothrow) Decoder);
    if (!d)
        return PictureDecode::NoMemory;
    d->device = device;
    d->cancelled = cancelled;
    d->info.err = jpeg_std_error(&d->errors);
    d->errors.error_exit = errorExit;
    d->errors.output_message = quietMessage;
    d->errors.owner = d.get();
    d->source.init_source = initSource;
    d->source.fill_input_buffer = fillInput;
    d->source.skip_input_data = skipInput;
    d->source.resync_to_restart = jpeg_resync_to_restart;
    d->source.term_source = termSource;
    d->source.next_input_byte = d->buffer;
    d->source.bytes_in_buffer = 0;
    d->source.owner = d.get();
    d->progress.progress_monitor = progressMonitor;
    d->progress.owner = d.get();

    const qint64 position = device->pos();
    if (!device->seek(0))
        return PictureDecode::Failed;
    const PictureDecode result = runDecoder(d.get(), scaledSize);
    if (result == PictureDecode::NotHandled) {
        device->seek(position);
        return result;
    }
    if (result == PictureDecode::Done && scaledSize.isValid() && scaledSize != d->image.size()) {
        d->image = d->image.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (d->image.isNull())
            return PictureDecode::NoMemory;
    }
    if (message)
        *message = QString::fromLatin1(d->message);
    if (result == PictureDecode::Done)
        *image = std::move(d->image);
    return result;
}
