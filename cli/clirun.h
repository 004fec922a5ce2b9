#pragma once

struct GenerateRequest;

// How a command-line run reports itself on standard error.
struct CliRunOptions
{
    bool progress = false; // redraw one line with the stage and frames done (for a terminal)
    bool progressLines = false; // one line "STAGE DONE TOTAL" each time the progress moves
    bool noClobber = false; // refuse an output file that is there already, before any work
    bool timings = false;  // print the time each stage took once the run ends
    bool quiet = false;    // print errors only: no warnings, no line about the file written
    bool frontFromStdin = false; // read the front picture from standard input
    bool outputToStdout = false; // write the file to standard output
};

// Makes the file with generateRequestedGif on a worker thread while this thread watches it:
// progress and warnings go to standard error, and SIGINT, SIGTERM or SIGHUP cancel the run cleanly
// (its workers stop, ImageMagick is ended, its workspace removed, an earlier file left as it was).
// A written run ends with the line "Saved <output>: <frames> frames, <size> × <size>, <bytes>".
//
// With frontFromStdin the picture is first copied from standard input into a private temporary
// file (at most kMaxPictureMegabytes: a larger input is refused, so endless input cannot fill the
// disk); with outputToStdout the file is written into a private temporary file and copied to
// standard output only once the run has succeeded, so a failed run writes nothing there. Both
// temporaries are removed before returning.
//
// With progressLines, standard error gets "preparing 0 0", then "drawing", "assembling" (the two
// stages of ImageMagick) or "writing" (the built-in encoders) with the frames done and the frame
// count, a line each time one of them moves, even with quiet.
//
// Returns the exit status: 0 written, 1 failed with the generator's reason printed (an existing
// output with noClobber is such a failure). A run ended by
// a signal returns 128 + the signal's number after the program has restored the signal's default
// action, so main() can end the way the signal would have ended it.
int runGeneration(const GenerateRequest& request, const CliRunOptions& options,
                  int* cancelledBySignal);
