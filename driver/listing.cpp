// The listing rules, applied entry by entry as the folder is read, in room
// taken before the listing starts.
#include "driver/listing.h"

#include <cstring>
#include <initializer_list>

#include "platform/file.h"
#include "platform/memory.h"

namespace {

// Room for any name a file system holds in one entry: 255 bytes on Linux,
// 255 UTF-16 units (at most 765 bytes of UTF-8) on Windows and macOS. It is
// taken before the listing starts, so that no listed name needs memory.
constexpr size_t kLongestEntryName = 1023;

bool endsWithIgnoringCase(const std::string& name, const char* extension) {
  const size_t tail = name.size() - 4;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[tail + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i]) return false;
  }
  return true;
}

// Outputs of an earlier run ("r_...") and our temporary files are never
// taken as inputs.
bool isCandidateName(const std::string& name) {
  return name.size() >= 5 && !isIgnoredByListing(name);
}

// The state the listing fills: the names chosen so far, and the entry being
// considered, both in room taken before the listing began.
struct ListingState {
  SourceFiles* files;
  std::string entry;
};

void considerListedEntry(const char* name, void* context) {
  ListingState& state = *static_cast<ListingState*>(context);
  const size_t length = std::strlen(name);
  if (length > kLongestEntryName) return;  // longer than any file system's name: not a file
  state.entry.assign(name, length);
  considerEntry(*state.files, state.entry);
}

void clearSourceFiles(SourceFiles& files) {
  files.movieName.clear();
  files.firstWavName.clear();
  files.secondWavName.clear();
}

}  // namespace

void considerEntry(SourceFiles& files, const std::string& name) {
  if (!isCandidateName(name)) return;
  if (endsWithIgnoringCase(name, ".mov")) {
    files.movieName = name;
  } else if (endsWithIgnoringCase(name, ".wav")) {
    if (files.firstWavName.empty()) {
      files.firstWavName = name;
    } else {
      files.secondWavName = name;
    }
  }
}

ListingOutcome findSourceFiles(SourceFiles& files, const std::string& folder) {
  clearSourceFiles(files);
  ListingState state{&files, {}};
  for (std::string* room :
       {&files.movieName, &files.firstWavName, &files.secondWavName, &state.entry}) {
    if (!reserveNothrow(*room, kLongestEntryName)) return ListingOutcome::OutOfMemory;
  }
  if (!forEachFolderEntry(folder, considerListedEntry, &state)) {
    // What a part of the listing chose may not be what the whole would.
    clearSourceFiles(files);
    return ListingOutcome::Failed;
  }
  return ListingOutcome::Listed;
}
