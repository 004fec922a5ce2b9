#pragma once

#include <QString>

// Marks that tell whether the process that made a file or folder is still running, so that what a
// run killed outright left behind can be cleared by a later run of the same user, and nothing
// of a run that is still going is touched.

// "<pid>-<start time>" of this process: the start time (in clock ticks since boot) tells a
// process from a later one that got the same pid.
QString processMark();

// Whether `mark` (from processMark()) names a process that is still running. A mark that cannot
// be read counts as alive, so nothing is removed on a guess.
bool processMarkAlive(const QString& mark);
