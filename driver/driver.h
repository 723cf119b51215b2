// The recovery driver: one run from the metadata to the finished movie, and
// the exit code that names where it stopped.
#pragma once

#include <string>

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

struct SourceFiles {
  std::string movieName;
  std::string firstWavName;
  std::string secondWavName;
};

// Applies the listing rules to one entry name.
void considerEntry(SourceFiles& files, const std::string& name);

enum class ListingOutcome {
  Listed,       // every entry was considered
  Failed,       // the folder could not be opened, or reading its listing failed part-way
  OutOfMemory,  // no room for the names it could hold
};
// Lists folder and chooses the source movie and up to two audio files. The
// names chosen stand only once the whole listing was read; otherwise every
// slot is left empty.
ListingOutcome findSourceFiles(SourceFiles& files, const std::string& folder = ".");

// Runs one recovery in the working folder and returns the process exit code.
int runRecovery();
// The run's code once its last line is out: a run that would end with 0
// but could not write all of its lines to standard output ends with
// kExitLinesLost, since those lines are the only record of what was skipped.
int exitCodeAfterLines(int code);
