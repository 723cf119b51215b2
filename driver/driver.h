// The recovery driver: one run from the metadata to the finished movie, and
// the exit code that names where it stopped.
#pragma once

enum ExitCode : int {
  kExitRecovered = 0,
  kExitMetaFailed = 1,
  kExitListingFailed = 2,
  kExitNoMovie = 3,
  kExitMovieFailed = 4,
  kExitSourceUnreadable = 5,
  kExitNoFrame = 6,
  kExitLinesLost = 7,
  kExitSourceChanged = 8,
  kExitWindowSeekFailed = 13,
  kExitFrameSeekFailed = 15,
};

// Runs one recovery in the working folder and returns the process exit code.
int runRecovery();
// The run's code once its last line is out: a run that would end with 0
// but could not write all of its lines to standard output ends with
// kExitLinesLost, since those lines are the only record of what was skipped.
int exitCodeAfterLines(int code);
