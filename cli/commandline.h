#pragma once

#include <QString>
#include <QStringList>

#include "render/generaterequest.h"

// What rotoloop-cli was asked to do.
struct CommandLine
{
    enum class Action { Run, Help, Version, UsageError };
    // --progress: in the order of its words (bar, lines, none).
    enum class Progress { Bar, Lines, None };

    Action action = Action::UsageError;
    GenerateRequest request; // for Run: the form's values, clamped as the window clamps them
    bool timings = false;    // print where the run's time went to standard error
    bool quiet = false;      // print nothing but errors (and the timings, when asked for)
    bool noClobber = false;  // refuse an output file that is there already
    Progress progress = Progress::Bar; // as --progress says; see progressGiven
    bool progressGiven = false;        // false: a bar on a terminal, nothing elsewhere
    bool frontFromStdin = false; // FRONT was "-": request.frontPath is "-" until the run reads it
    bool outputToStdout = false; // OUTPUT was "-": request.outputPath is "-" until the run sets it
    QString text;            // Help, Version: what to print; UsageError: the one-line reason
};

// The usage text --help prints.
QString commandLineHelp();

// Reads `arguments` (the program name first, as QCoreApplication::arguments() has it). Every form
// value has one option with the window's default and range; a value outside the range, a value
// with more decimals than the form keeps, an unknown word or option, or not exactly two file
// arguments is a usage error. The request is filled as the window fills it from its form. The
// output's format comes from its ending (.gif or .webp, any case) or from --format; "-" as FRONT
// means standard input, as OUTPUT standard output.
CommandLine parseCommandLine(const QStringList& arguments);
