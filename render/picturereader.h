#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// Every source picture the program reads - the generators' front and back pictures, the back-face
// simulation, the picker's preview and the window's preview - goes through this module, so that
// all of them agree on what is a picture.
//
// A file is refused (a null image) when:
// - Qt cannot read it as a picture (no file, a folder, an empty or unknown file);
// - its header claims more than kMaxPictureMegabytes decoded at 4 bytes a pixel (refused before
//   decoding);
// - it is cut short: a JPEG whose marker stream ends before its end-of-image marker (data after
//   that marker is allowed), a GIF whose block structure ends before its trailer, or any file the
//   decoder fails on, which includes a PNG cut before its IEND chunk.
// The format is detected from the content and the orientation tag is applied.

constexpr int kMaxPictureMegabytes = 1024;
constexpr qint64 kMaxPictureBytes = qint64(kMaxPictureMegabytes) * 1024 * 1024;

// Raises the process-wide QImageReader allocation limit to kMaxPictureMegabytes (once; later
// calls do nothing). Every function below does it first.
void allowLargePictures();

// What one run may decode in total, at 4 bytes a pixel, across all the pictures it loads: without
// it, a front and a back picture each just within the bound would together take twice the bound.
class PictureBudget
{
public:
    explicit PictureBudget(qint64 bytes = kMaxPictureBytes) : m_remaining(bytes) {}
    qint64 remaining() const { return m_remaining; }
    bool fits(qint64 bytes) const { return bytes <= m_remaining; }
    void take(qint64 bytes) { m_remaining -= bytes; }

private:
    qint64 m_remaining;
};

// Why a picture was not read.
enum class PictureRefusal {
    None,
    Unreadable, // no picture Qt can read, or the decoder failed on it
    TooLarge,   // more than kMaxPictureMegabytes decoded
    Incomplete, // a JPEG or GIF cut short
    OverBudget  // within the bound, but more than the run's budget has left
};

// What the header says about a picture, after the refusal rules that need no decoding.
struct PictureInfo
{
    QSize size;          // as shown, the orientation tag applied; invalid when unknown
    QSize storedSize;    // as stored in the file
    bool turned = false; // the orientation tag turns it by a quarter
    qint64 decodedBytes = -1; // at 4 bytes a pixel; -1 when the size is unknown
    PictureRefusal refusal = PictureRefusal::None;
};
PictureInfo inspectPicture(const QString& path);

// Reads a source picture whole. With a budget, a picture that does not fit what is left of it is
// refused before decoding (OverBudget) and one that is read is taken from it. `refusal`, when not
// null, receives the reason of a null result (None on success).
QImage loadPicture(const QString& path, PictureBudget* budget = nullptr,
                   PictureRefusal* refusal = nullptr);

// Reads a picture for showing at most `bound` (device pixels): scaled while decoding where the
// format allows it, aspect kept, never enlarged, by the same refusal rules as loadPicture.
// `fullSize`, when not null, receives the picture's own size as shown (orientation applied).
QImage loadPicturePreview(const QString& path, const QSize& bound, QSize* fullSize = nullptr);

// The completeness checks on the raw bytes, for tests and for any caller holding the bytes.
bool jpegReachesEnd(const uchar* data, qint64 size);
bool gifReachesTrailer(const uchar* data, qint64 size, QSize* canvas = nullptr);
