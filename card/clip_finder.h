// Finding the clips of a card: every folder under the paths given that holds
// a "0.mt" and a movie the tool would take, in a stable order.
#pragma once

#include <string>
#include <vector>

struct ClipFolder {
  std::string path;  // the folder, as reached from the path given
  std::string name;  // its own name
  // What the tool's own listing chooses there: the movie, and up to two
  // audio files ("" where none).
  std::string movieName;
  std::string firstWavName;
  std::string secondWavName;
};

// The marker a --to copy folder holds, which also keeps such folders out of
// a later search.
constexpr char kCopyMarkerName[] = "m_prorescue-card";

enum class SearchOutcome { Searched, Missing, Incomplete };
// Adds the clips under root (root itself included) to clips, folders
// sorted by name at each level. Incomplete: a folder could not be listed;
// the clips found elsewhere are still added. Folders holding the marker
// of a --to copy are left out.
SearchOutcome findClips(const std::string& root, std::vector<ClipFolder>& clips);
