#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QIODevice;

// Files of the program's own in the shared temporary location. Anyone may create names there, so
// nothing is written to a predictable path: each file is made exclusively, with a random name, in
// a folder that only this user can enter.

// This user's folder in the temporary location: "rotoloop-<uid>" (mode 0700), used only when it is
// a real directory (not a link) owned by this user; a looser mode on a folder of ours is
// tightened. When anything else holds that name (another user's folder, a file, a link), a fresh
// folder made by mkdtemp beside it ("rotoloop-<uid>-XXXXXX") serves instead. Empty when the
// temporary location cannot be used at all (a missing one is not made), with errno saying why.
QString privateTempFolder();

// Makes a new file from `nameTemplate` (six X right before the suffix: "rotoloop_stdout-XXXXXX.gif")
// in privateTempFolder(), exclusively and with mode 0600, and hands it to `write` (unbuffered: a
// failed write sets errno). The process's mark (ownermark.h) goes before the six X
// ("rotoloop_stdout-<pid>-<start>-Ab12Cd.gif"), so the next run of any kind removes the file when
// this process was killed before it could (clearStalePrivateTemporaries). Returns the file's
// path; empty when it could not be made or `write` failed (a partly written file is removed).
// `attemptedPath`, when not null, receives the path tried (the template itself, unmarked, when no file was
// made), for messages; `systemReason` the system's reason for the failure ("No space left on
// device"), as errno stood when the folder, the file or the write failed.
QString writePrivateTempFile(const QString& nameTemplate, const std::function<bool(QIODevice*)>& write,
                             QString* attemptedPath = nullptr, QString* systemReason = nullptr);

// Removes a file that writePrivateTempFile made, and its folder when that was a fallback folder
// now left empty. Anything else (a path outside this user's private folders, a link, a folder) is
// left alone.
void removePrivateTempFile(const QString& path);

// This user's private folders as they are now, the shared one and any fallback ones; none is made.
QStringList existingPrivateTempFolders();

// Removes `folder`, a folder privateTempFolder() gave, when it is a fallback folder now left
// empty; the shared one, and anything else, stays.
void releasePrivateTempFolder(const QString& folder);

// A file in privateTempFolder() without any name (O_TMPFILE), mode 0600, open read-write: nobody
// can open it by a name, and it goes with its last descriptor however the program ends. The
// program itself reaches it again as /proc/self/fd/<descriptor>. -1 where the system or the file
// system cannot make one; the caller then falls back to writePrivateTempFile.
int createUnnamedPrivateTempFile();

// Removes the files that writePrivateTempFile made for processes of this user that have since
// ended (killed before they could remove them), the generated back faces earlier versions of the
// program left there (a regular file of this user named as they named it, untouched for ten
// minutes and open in no process), and the fallback folders they leave empty. A file whose
// process may still be running, or that is not such a file, is left alone.
void clearStalePrivateTemporaries();
