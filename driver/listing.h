// The listing rules: which entries of the recording folder are the source
// movie and its audio files. The tool and prorescue-card choose alike.
#pragma once

#include <string>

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
