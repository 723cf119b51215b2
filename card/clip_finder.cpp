// The walk through a card's folders, without a depth limit: it keeps its
// own stack, so a deep card needs no deep recursion, and it stops at links
// and at folders it has already entered on the way down.
#include "card/clip_finder.h"

#include <algorithm>

#include "card/paths.h"
#include "driver/listing.h"
#include "platform/file.h"

namespace {

struct Listing {
  std::vector<std::string> names;
};

void collectName(const char* name, void* context) {
  static_cast<Listing*>(context)->names.emplace_back(name);
}

// The folder's name as its row shows it.
std::string shownName(const std::string& path) {
  std::string trimmed = path;
  // Every separator goes: a clip at a drive's root is shown as "E:".
  while (trimmed.size() > 1 && separatesFolders(trimmed.back())) trimmed.pop_back();
  const size_t separator = trimmed.find_last_of(kFolderSeparators);
  return separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
}

// Whether the listing rule takes name as a movie or as a WAV: asked of the
// tool's own rule, one name at a time.
bool takenAsMovie(const std::string& name) {
  SourceFiles one;
  considerEntry(one, name);
  return !one.movieName.empty();
}

bool takenAsWav(const std::string& name) {
  SourceFiles one;
  considerEntry(one, name);
  return !one.firstWavName.empty();
}

ClipFolder folderOf(FolderKind kind, const std::string& path) {
  ClipFolder folder;
  folder.kind = kind;
  folder.path = path;
  folder.name = shownName(path);
  return folder;
}

// A folder on the way down: where it is, and what identifies it.
struct Visit {
  std::string path;
  FileIdentity identity;
  bool identified = false;
};

bool sameFolder(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.fileId == b.fileId;
}

// Looks at one folder: adds its row when it holds camera files, and the
// folders inside it that are still to be walked.
void lookAt(const std::string& path, std::vector<ClipFolder>& found,
            std::vector<std::string>& inside) {
  Listing listing;
  if (!forEachFolderEntry(path, collectName, &listing)) {
    found.push_back(folderOf(FolderKind::NotListed, path));
    return;
  }
  std::sort(listing.names.begin(), listing.names.end());
  const auto has = [&](const char* name) {
    return std::binary_search(listing.names.begin(), listing.names.end(), std::string(name));
  };
  ClipFolder folder = folderOf(FolderKind::Clip, path);
  bool hasMovie = false;
  for (const std::string& name : listing.names) {
    hasMovie = hasMovie || takenAsMovie(name);
    if (takenAsWav(name)) folder.wavNames.push_back(name);
  }
  const bool hasMeta = has("0.mt") && inspectEntry(joinPath(path, "0.mt")).isFile;
  if (hasMeta || hasMovie || !folder.wavNames.empty()) {
    // The tool's own choice, in the order its listing yields the names.
    SourceFiles files;
    if (findSourceFiles(files, path) != ListingOutcome::Listed) {
      found.push_back(folderOf(FolderKind::NotListed, path));
      return;
    }
    folder.movieName = files.movieName;
    folder.firstWavName = files.firstWavName;
    folder.secondWavName = files.secondWavName;
    folder.kind = !hasMeta                  ? FolderKind::NoMeta
                  : files.movieName.empty() ? FolderKind::MovieMissing
                                            : FolderKind::Clip;
    found.push_back(folder);
  }
  for (const std::string& name : listing.names) {
    if (name == "." || name == "..") continue;
    const std::string entry = joinPath(path, name);
    const EntryInfo info = inspectEntry(entry);
    if (info.lookFailed) found.push_back(folderOf(FolderKind::NotLookedAt, entry));
    if (info.isFolder) inside.push_back(entry);
  }
}

}  // namespace

bool findFolders(const std::string& root, std::vector<ClipFolder>& found) {
  if (!isFolder(root)) return false;
  // Depth first, in name order: each entry of the stack is a folder still to
  // be entered, with how many of the folders above it are its ancestors.
  std::vector<std::pair<std::string, size_t>> toEnter = {{root, 0}};
  std::vector<Visit> ancestors;
  while (!toEnter.empty()) {
    const std::string path = toEnter.back().first;
    ancestors.resize(toEnter.back().second);
    toEnter.pop_back();
    Visit visit;
    visit.path = path;
    visit.identified = identifyEntry(path, visit.identity);
    bool loops = false;
    for (const Visit& above : ancestors) {
      loops = loops ||
              (visit.identified && above.identified && sameFolder(visit.identity, above.identity));
    }
    if (loops) continue;
    std::vector<std::string> inside;
    lookAt(path, found, inside);
    ancestors.push_back(visit);
    for (auto folder = inside.rbegin(); folder != inside.rend(); ++folder) {
      toEnter.push_back({*folder, ancestors.size()});
    }
  }
  return true;
}
