// The walk through a card's folders. Links are not followed, so that a
// loop of links cannot hold the walk, and a folder is never visited twice.
#include "card/clip_finder.h"

#include <algorithm>

#include "driver/listing.h"
#include "platform/file.h"

namespace {

// Deeper than any card's layout (DCIM/<reel>/<clip>) by far.
constexpr int kDeepestFolder = 16;

struct Listing {
  std::vector<std::string> names;
};

void collectName(const char* name, void* context) {
  static_cast<Listing*>(context)->names.emplace_back(name);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && std::string(kFolderSeparators).find(folder.back()) != std::string::npos) {
    return folder + name;
  }
  return folder + kPathSeparator + name;
}

std::string lastName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 &&
         std::string(kFolderSeparators).find(trimmed.back()) != std::string::npos) {
    trimmed.pop_back();
  }
  const size_t separator = trimmed.find_last_of(kFolderSeparators);
  return separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
}

bool search(const std::string& folder, int depth, std::vector<ClipFolder>& clips) {
  Listing listing;
  if (!forEachFolderEntry(folder, collectName, &listing)) return false;
  std::sort(listing.names.begin(), listing.names.end());
  const auto has = [&](const char* name) {
    return std::binary_search(listing.names.begin(), listing.names.end(), std::string(name));
  };
  if (has(kCopyMarkerName)) return true;
  bool complete = true;
  if (has("0.mt") && inspectEntry(joined(folder, "0.mt")).isFile) {
    SourceFiles files;
    const ListingOutcome listed = findSourceFiles(files, folder);
    if (listed != ListingOutcome::Listed) complete = false;
    if (listed == ListingOutcome::Listed && !files.movieName.empty()) {
      clips.push_back(ClipFolder{folder, lastName(folder), files.movieName, files.firstWavName,
                                 files.secondWavName});
    }
  }
  if (depth == kDeepestFolder) return complete;
  for (const std::string& name : listing.names) {
    if (name == "." || name == "..") continue;
    const std::string path = joined(folder, name);
    if (!inspectEntry(path).isFolder) continue;
    complete = search(path, depth + 1, clips) && complete;
  }
  return complete;
}

}  // namespace

SearchOutcome findClips(const std::string& root, std::vector<ClipFolder>& clips) {
  if (!isFolder(root)) return SearchOutcome::Missing;
  return search(root, 0, clips) ? SearchOutcome::Searched : SearchOutcome::Incomplete;
}
