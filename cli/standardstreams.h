#pragma once

#include <QByteArray>
#include <QString>

// The program's three standard streams, as the shell handed them over.

// Names the standard streams that are closed ("standard input", "standard output and standard
// error"), empty when all three are open. A closed one is opened on /dev/null at once, so that the
// next descriptor the program makes (Qt's own event descriptor, a picture, the output) does not
// take its number and get read or written as that stream. Called first thing in main(), before
// anything opens a file.
QString claimClosedStandardStreams();

// Writes `bytes` to standard error, whatever becomes of them: a reader that went away (EPIPE) or
// a closed or full stream loses the text, but never ends the program with SIGPIPE or changes
// what it does next. False when not everything was written.
bool writeStandardError(const QByteArray& bytes);

// Routes Qt's own warnings through writeStandardError, so a library's warning after the file was
// written cannot end the program either.
void installStandardErrorMessageHandler();
