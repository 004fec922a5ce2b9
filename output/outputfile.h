#pragma once

#include <QString>

// Whether a GIF could be written to `outputPath` (a symbolic link is followed, except one of another
// user's in a sticky folder that others may write to, the links the kernel's fs.protected_symlinks
// keeps from being followed, which is refused): the file exists as
// a regular file the user may write, or it does not exist and its folder lets the user create a
// file. Meant to be asked before any frame is drawn, so a run that could never be saved stops at
// once; the same check runs again when the GIF is written. Messages start "Could not write <path>: ".
bool checkOutputTarget(const QString& outputPath, QString* error);

// The file a run's GIF goes to, and the temporary file that holds the GIF until the run succeeded.
//
// open() makes the temporary file exclusively and keeps it open; the GIF is appended to it with
// write(), so nobody ever reopens it by name. commit() then puts it in place the way a careful
// editor saves: by renaming it over the output when that cannot be told apart from writing the file
// itself (no file yet, or a regular file with one link, owned by the user, whose group the new file
// can keep, in a folder the user may write); otherwise by writing the finished GIF into the existing
// file, so its owner, mode and other hard links stay. The temporary file has no name (O_TMPFILE)
// until commit() links it beside the output, just before the rename; where the file system
// cannot make such a file it has a hidden name from the start (".<name>.rotoloop-<pid>-<start>-
// XXXXXX"), which a later run in that folder removes once the process it names is gone. A run that
// is not committed leaves the old output untouched and no temporary file behind, even when it is
// killed outright.
class OutputFile
{
public:
    explicit OutputFile(const QString& outputPath);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether a file already at the output is kept rather than replaced: open() then refuses an
    // output that is there, and commit() one that appeared meanwhile, without a moment in which
    // the other file could be overwritten (the final rename is made only where nothing is).
    void setKeepExisting(bool keep) { m_keepExisting = keep; }

    // checkOutputTarget(), then makes the temporary file (mode 0600).
    bool open(QString* error);
    // Appends `size` bytes to the temporary file.
    bool write(const char* data, qint64 size, QString* error);
    // Writes `size` bytes at `offset` over what is there (within what was written).
    bool writeAt(qint64 offset, const char* data, qint64 size, QString* error);
    // Cuts what was written back to its first `size` bytes (a fix-up that makes the file shorter).
    bool truncate(qint64 size, QString* error);
    // Bytes written so far.
    qint64 size() const { return m_size; }

    // The temporary file's descriptor (read-write), for a last fix-up of what was written.
    int descriptor() const { return m_fd; }
    // Flushes the temporary file to disk and puts it in place; at most once.
    bool commit(QString* error);

    // The output path as given.
    QString outputPath() const { return m_outputPath; }
    // The file that receives the GIF: the output path made absolute, links followed.
    QString destination() const { return m_destination; }
    // The hidden file beside the destination; empty when the temporary file has no name.
    QString temporaryPath() const { return m_temporaryPath; }

private:
    bool stillOurs() const;
    bool copyIntoPlace(bool replacing, QString* error);

    QString m_outputPath;
    QString m_destination;
    QString m_temporaryPath;
    int m_fd = -1;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    qint64 m_size = 0;
    bool m_committed = false;
    bool m_linkOnCommit = false; // made without a name in the destination's folder
    bool m_keepExisting = false;
};
