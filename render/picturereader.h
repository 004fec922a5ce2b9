#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>

// Every source picture the program reads - the generators' front and back pictures, the back-face
// simulation, the picker's preview and the window's preview - goes through this module, so that
// all of them agree on what is a picture.
//
// A file is refused (a null image) when:
// - it is not a regular file (a folder, a FIFO, a socket, a device): checked before it is opened
//   and again on the open descriptor, which is opened non-blocking, so no open ever waits;
// - it cannot be opened (permission, a loop of symbolic links), or is empty;
// - Qt cannot read it as a picture (text, an SVG drawing, an unknown format);
// - its header claims more than kMaxPictureMegabytes decoded at 4 bytes a pixel (refused before
//   decoding);
// - it is cut short: a JPEG whose marker stream ends before its end-of-image marker (data after
//   that marker is allowed), a GIF whose block structure ends before its trailer, a PNG that does
//   not end in its IEND chunk, a WebP shorter than its RIFF header says, or any file the decoder
//   fails on;
// - it changed while it was read: it was found shorter than when it was opened, or its size or
//   modification time moved. The file is read by position from the open descriptor, never
//   mapped, so a file cut meanwhile gives this refusal, never a crash or part of a picture.
// Every refusal comes with a reason, one sentence for a person ("The file is empty.").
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
    Incomplete, // a picture cut short
    OverBudget, // within the bound, but more than the run's budget has left
    NotRegular, // a folder, FIFO, socket or device
    NotOpened,  // no permission, a link loop, or another error of the system
    Empty,      // a file of no bytes
    NoMemory,   // the decoded picture did not fit in memory
    Changed,    // the file was cut or rewritten while it was read
    Cancelled   // the cancel flag was set while it was decoded
};

// What the header says about a picture, after the refusal rules that need no decoding.
struct PictureInfo
{
    QSize size;          // as shown, the orientation tag applied; invalid when unknown
    QSize storedSize;    // as stored in the file
    bool turned = false; // the orientation tag turns it by a quarter
    qint64 decodedBytes = -1; // at 4 bytes a pixel; -1 when the size is unknown
    PictureRefusal refusal = PictureRefusal::None;
    QByteArray format;  // as Qt names it ("png", "jpeg"); empty when Qt cannot read the file
    QString reason; // why it is refused ("It is a folder."); empty when it is not
};
PictureInfo inspectPicture(const QString& path);

// Whether `path` names something, as the "does not exist" checks ask it: false only when the
// system says there is no such file (a dangling link included). A path that exists but cannot be
// looked at (a loop of symbolic links, a folder that may not be searched) counts as existing,
// so reading it gives the real reason.
bool picturePathExists(const QString& path);

// Reads a source picture whole. With a budget, a picture that does not fit what is left of it is
// refused before decoding (OverBudget) and one that is read is taken from it. `refusal`, when not
// null, receives the kind of refusal of a null result (None on success), and `reason` the sentence
// that explains it. A set `cancelled` flag stops the decoding within milliseconds, whatever the
// format (refusal Cancelled, the reason cancelledRunText()).
QImage loadPicture(const QString& path, PictureBudget* budget = nullptr,
                   PictureRefusal* refusal = nullptr, QString* reason = nullptr,
                   const std::atomic<bool>* cancelled = nullptr);

// Reads a picture for showing at most `bound` (device pixels): scaled while decoding where the
// format allows it, aspect kept, never enlarged, by the same refusal rules as loadPicture.
// `fullSize`, when not null, receives the picture's own size as shown (orientation applied).
QImage loadPicturePreview(const QString& path, const QSize& bound, QSize* fullSize = nullptr,
                          QString* reason = nullptr, const std::atomic<bool>* cancelled = nullptr);

// The completeness checks on the raw bytes, for tests and for any caller holding the bytes.
bool jpegReachesEnd(const uchar* data, qint64 size);
bool gifReachesTrailer(const uchar* data, qint64 size, QSize* canvas = nullptr);
