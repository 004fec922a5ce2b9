#pragma once

#include <QString>

#include <functional>
#include <memory>

struct AVFormatContext;
struct AVIOContext;

// Where libavformat writes and reads the files of this room: through descriptors the program
// holds, never by name. A muxer that goes back over what it wrote (MP4 moves its index in front of
// the frames once they are all in) reopens "its file" through the context's io_open, which hands
// it a reader of the same descriptor.

// A file of the encoder's own, without a name (made in the program's private temporary folder and
// never linked there), so nothing is left behind however the run ends.
class AvScratchFile
{
public:
    AvScratchFile() = default;
    ~AvScratchFile();
    AvScratchFile(const AvScratchFile&) = delete;
    AvScratchFile& operator=(const AvScratchFile&) = delete;

    bool open(QString* error);
    int descriptor() const { return m_fd; }
    // The folder the file was made in.
    QString folder() const { return m_folder; }
    // Bytes the file holds.
    qint64 size() const;
    // Hands the whole file to `append` in pieces, in order.
    bool copyOut(const std::function<bool(const char* data, qint64 size, QString* error)>& append,
                 QString* error) const;

private:
    int m_fd = -1;
    QString m_folder;
};

// An AVIOContext over the open descriptor `fd`, reading from offset 0 (and writing when
// `writable`); freed with closeAvio(). `failure`, when not null, receives the system's reason for
// the first read or write that failed.
AVIOContext* openAvio(int fd, bool writable, QString* failure = nullptr);
void closeAvio(AVIOContext** io);

// Lets `context` reopen its own file for reading (what libavformat's io_open is asked for) as
// another reader of `fd`; `fd` must outlive the context.
void letReopen(AVFormatContext* context, int fd);

// libavformat's or libavcodec's text for `code`.
QString avErrorText(int code);
