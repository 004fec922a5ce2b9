/*
 * Answers reads from one cached stretch of the file: m_window holds m_length valid bytes that
 * begin at file position m_start. The lookups test whether their position lies in that stretch and
 * have fill() reload it from there when it does not. fill() also lowers m_size when the file ends
 * early, which stops later lookups at the new end.
 */
#include "base/filewindow.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {
constexpr qint64 kWindow = 1 << 20;
}

FileWindow::FileWindow(int fd, qint64 size) : m_fd(fd), m_size(qMax<qint64>(size, 0)) {}

bool FileWindow::fill(qint64 pos)
{
    if (m_window.isEmpty())
        m_window = QByteArray(int(qMin(kWindow, qMax<qint64>(m_size, 1))), Qt::Uninitialized);
    m_start = pos;
    m_length = 0;
    const qint64 wanted = qMin<qint64>(m_window.size(), m_size - pos);
    // pread may return fewer bytes than asked, so the rest is requested until the window is full.
    while (m_length < wanted) {
        const ssize_t n = ::pread(m_fd, m_window.data() + m_length, size_t(wanted - m_length),
                                  off_t(pos + m_length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_error = errno;
            break;
        }
        if (n == 0) {
            // Everything from here on is gone: later reads need not ask again.
            m_shortened = true;
            m_size = pos + m_length;
            break;
        }
        m_length += n;
    }
    // Bytes read before an error or early end still count as success; m_length tells how many.
    return m_length > 0;
}

uchar FileWindow::at(qint64 pos)
{
    if (pos < 0 || pos >= m_size)
        return 0;
    if ((pos < m_start || pos >= m_start + m_length) && !fill(pos))
        return 0;
    return pos < m_start + m_length ? uchar(m_window[int(pos - m_start)]) : 0;
}

qint64 FileWindow::find(uchar byte, qint64 from)
{
    for (qint64 pos = qMax<qint64>(from, 0); pos < m_size;) {
        if ((pos < m_start || pos >= m_start + m_length) && !fill(pos))
            return -1;
        const char* begin = m_window.constData() + (pos - m_start);
        const qint64 left = m_start + m_length - pos;
        if (const void* hit = std::memchr(begin, byte, size_t(left)))
            return pos + (static_cast<const char*>(hit) - begin);
        // Now just past the window, so the next turn refills or ends.
        pos += left;
    }
    return -1;
}

bool FileWindow::read(qint64 pos, qint64 length, uchar* out)
{
    if (pos < 0 || length < 0 || pos + length > m_size)
        return false;
    for (qint64 done = 0; done < length;) {
        const qint64 at = pos + done;
        if ((at < m_start || at >= m_start + m_length) && !fill(at))
            return false;
        // With 10 bytes left in the window, a read of 100 copies 10, refills, then copies 90.
        const qint64 part = qMin(length - done, m_start + m_length - at);
        std::memcpy(out + done, m_window.constData() + (at - m_start), size_t(part));
        done += part;
    }
    return true;
}
