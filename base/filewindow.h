#pragma once

#include <QByteArray>
#include <QtGlobal>

// The first `size` bytes of an open file, read forwards through a window of at most 1 MB by
// position (pread), so the descriptor's own position is untouched. Walking a file of gigabytes
// holds no more than the window; and a file that shrinks while it is walked reads as ended,
// where a mapping of it would kill the process (SIGBUS) on the first page that is gone.
class FileWindow
{
public:
    FileWindow(int fd, qint64 size);

    // The size given, or where the file turned out to end when it is shorter.
    qint64 size() const { return m_size; }
    // The byte at `pos` (0 <= pos < size()); 0 when the file no longer holds it, which
    // shortened() or error() then report.
    uchar at(qint64 pos);
    // The position of the first `byte` at or after `from`, or -1 when there is none before size().
    qint64 find(uchar byte, qint64 from);
    // Copies `length` bytes from `pos` into `out`; false when the file does not hold them all.
    bool read(qint64 pos, qint64 length, uchar* out);

    // The file held fewer than size() bytes when it was read.
    bool shortened() const { return m_shortened; }
    // The system's error of a failed read (errno), or 0.
    int error() const { return m_error; }

private:
    bool fill(qint64 pos);

    int m_fd;
    qint64 m_size;
    QByteArray m_window;
    qint64 m_start = 0;
    qint64 m_length = 0;
    bool m_shortened = false;
    int m_error = 0;
};
