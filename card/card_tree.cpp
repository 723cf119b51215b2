// The walk keeps its own stack, as clip_finder's does, so a deep card
// needs no deep recursion; each folder is listed once.
#include "card/card_tree.h"

#include <algorithm>

#include "card/mhl.h"
#include "card/paths.h"
#include "platform/file.h"

// Matched exactly, with case, by isLeftOutName, and only against folders: a plain file with one of
// these names is still recorded as a File.
const char* const kLeftOutNames[] = {".Spotlight-V100", ".Trashes",
                                     ".fseventsd",      ".TemporaryItems",
                                     "$RECYCLE.BIN",    "System Volume Information"};
// Derived from the array itself, so a name added there needs no other change.
const size_t kLeftOutCount = sizeof kLeftOutNames / sizeof kLeftOutNames[0];

namespace {

// The callback for forEachFolderEntry: context is the vector of names being filled.
void collectName(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(name);
}

bool isLeftOutName(const std::string& name) {
  for (size_t i = 0; i < kLeftOutCount; ++i) {
    if (name == kLeftOutNames[i]) return true;
  }
  return false;
}

// One folder waiting on the stack; depth lets it drop the identities of folders that were walked
// since it was pushed.
struct Visit {
  std::string path;  // from the root
  size_t depth = 0;  // how many of the ancestors above are its own
};

}  // namespace

bool isCopied(CardEntryKind kind) {
  return kind == CardEntryKind::File || kind == CardEntryKind::Folder;
}

bool isLeftOutOnPurpose(CardEntryKind kind) {
  return kind == CardEntryKind::LeftOut;
}

std::string entryPath(const std::string& root, const std::string& path) {
  std::string native = path;
  for (char& c : native) c = c == '/' ? kPathSeparator : c;
  if (native.empty()) return root;
  return joinPath(root, native);
}

std::string entryFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool walkCard(const std::string& root, std::vector<CardEntry>& entries) {
  if (!isFolder(root)) return false;
  std::vector<Visit> toEnter = {Visit{"", 0}};
  std::vector<FileIdentity> ancestors;
  bool rootListed = false;
  while (!toEnter.empty()) {
    const Visit visit = toEnter.back();
    toEnter.pop_back();
    // Cuts the ancestors back to this folder's own chain. For example, root's children are pushed
    // with depth 1, so each one keeps only root's identity, whatever siblings were walked before
    // it.
    ancestors.resize(visit.depth);
    const std::string here = entryPath(root, visit.path);
    FileIdentity identity;
    const bool identified = identifyEntry(here, identity);
    // A folder whose device and file id match an ancestor's is recorded and not listed, which ends
    // a loop through a bind mount; a folder that could not be identified never matches.
    const bool again =
        identified && std::any_of(ancestors.begin(), ancestors.end(), [&](const FileIdentity& a) {
          return a.device == identity.device && a.fileId == identity.fileId;
        });
    if (again) {
      entries.push_back(CardEntry{visit.path, CardEntryKind::FolderAgain});
      continue;
    }
    std::vector<std::string> names;
    if (!forEachFolderEntry(here, collectName, &names)) {
      // Only the root failing to list fails the whole walk; a deeper folder is recorded as
      // NotListed, and the walk goes on.
      if (visit.path.empty()) return false;
      entries.push_back(CardEntry{visit.path, CardEntryKind::NotListed});
      continue;
    }
    if (visit.path.empty()) {
      rootListed = true;
    } else {
      entries.push_back(CardEntry{visit.path, CardEntryKind::Folder});
    }
    // An empty identity is pushed even when none was read, so the stack's depth still counts this
    // folder.
    ancestors.push_back(identified ? identity : FileIdentity{});
    // Sorted, so the order does not depend on the order the system lists in.
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders;
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      const std::string path = joinEntry(visit.path, name);
      const EntryInfo info = inspectEntry(entryPath(root, path));
      if (info.lookFailed || !info.exists) {
        entries.push_back(CardEntry{path, CardEntryKind::NotLookedAt});
      } else if (info.isFolder && name == kMhlFolder) {
        entries.push_back(CardEntry{path, CardEntryKind::History});
      } else if (info.isFolder && isLeftOutName(name)) {
        entries.push_back(CardEntry{path, CardEntryKind::LeftOut});
      } else if (info.isFolder) {
        folders.push_back(path);
      } else if (info.isFile) {
        entries.push_back(CardEntry{path, CardEntryKind::File});
      } else {
        entries.push_back(CardEntry{path, CardEntryKind::NotAFile});
      }
    }
    // Files of a folder come before its folders; the folders go on the
    // stack in reverse, so that they are entered in name order.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      // Each child gets the current count as its depth, which keeps this folder and all above it.
      toEnter.push_back(Visit{*folder, ancestors.size()});
    }
  }
  return rootListed;
}
