#pragma once

struct GenerateRequest;

// How a command-line run reports itself on standard error.
struct CliRunOptions
{
    bool progress = false; // redraw one line with the stage and frames done (for a terminal)
    bool timings = false;  // print the time each stage took once the run ends
};

// Makes the GIF with generateRequestedGif on a worker thread while this thread watches it:
// progress and warnings go to standard error, and SIGINT, SIGTERM or SIGHUP cancel the run cleanly
// (its workers stop, ImageMagick is ended, its workspace removed, an earlier GIF left as it was).
// Returns the exit status: 0 written, 1 failed with the generator's reason printed. A run ended by
// a signal returns 128 + the signal's number after the program has restored the signal's default
// action, so main() can end the way the signal would have ended it.
int runGeneration(const GenerateRequest& request, const CliRunOptions& options,
                  int* cancelledBySignal);
