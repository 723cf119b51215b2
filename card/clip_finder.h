// Finding what a card holds: every folder under the paths given that holds
// a camera file (a "0.mt", a movie or a WAV the tool's listing would take),
// each said for what it is, and every folder the walk could not look into.
#pragma once

#include <string>
#include <vector>

enum class FolderKind {
  Clip,          // a "0.mt" and a movie: the tool's work
  MovieMissing,  // a "0.mt" without a movie the tool would take
  NoMeta,        // a movie or WAV files without a "0.mt"
  NotListed,     // a folder that could not be listed: what it holds is unknown
  NotLookedAt,   // an entry the system would not say was a folder or not
};

struct ClipFolder {
  FolderKind kind = FolderKind::Clip;
  std::string path;  // the folder, as reached from the path given
  std::string name;  // its own name
  // What the tool's own listing chooses there: the movie, and up to two
  // audio files ("" where none).
  std::string movieName;
  std::string firstWavName;
  std::string secondWavName;
  // Every WAV the listing's rule takes for one, sorted: the tool repairs
  // the first two it lists, and no more.
  std::vector<std::string> wavNames;
};

// Adds what root holds (root itself included) to found, folders sorted by
// name at each level, a folder before those inside it. Links are not
// followed; a folder that is one of its own ancestors (a bind mount of a
// parent) is not entered again, so no walk can go round for ever. False
// when root is not a folder.
bool findFolders(const std::string& root, std::vector<ClipFolder>& found);
