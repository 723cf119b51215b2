// Publishing outputs, the run's temporary files, and the naming rules the
// listing and the temporary files share. Portable: everything
// platform-bound is a call of file.h.
#include "platform/publish.h"

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/interruption.h"
#include "platform/memory.h"

namespace {

constexpr char kTemporaryPrefix[] = "p_prorescue-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr size_t kTemporaryDigits = 16;
// Two runs that draw the same name meet at the exclusive create; the later
// one draws again. Far more draws than can ever collide.
constexpr int kNameDraws = 64;

uint64_t mixBits(uint64_t value) {  // splitmix64's finaliser
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

// Unique to the run in practice (its process and the moment), and never
// the same twice within it; the exclusive create makes it certain.
std::string drawTemporaryName() {
  static uint64_t drawn = 0;
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const uint64_t tick =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t value =
      mixBits(currentProcessId() * 0x9e3779b97f4a7c15ull ^ now) ^ mixBits(tick + ++drawn);
  std::string name = kTemporaryPrefix;
  std::string digits(kTemporaryDigits, '0');
  for (size_t i = kTemporaryDigits; i-- > 0; value >>= 4) {
    digits[i] = "0123456789abcdef"[value & 0xF];
  }
  return name + digits + kTemporarySuffix;
}

// A file of the run's own in folder, under a name drawn anew until one is free.
CreateOutcome createNamedTemporary(PendingOutput& output, const std::string& folder) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    const std::string path = folder + drawTemporaryName();
    const CreateOutcome outcome = output.file.createNew(path);
    if (outcome == CreateOutcome::Created) output.tempPath = path;
    if (outcome != CreateOutcome::NameTaken) return outcome;
  }
  return CreateOutcome::Failed;
}

// Gives a nameless temporary file a name of the run's own beside its final
// name. Nameless files are only made where /proc lets them be named, so a
// refusal here is a failure of this output like any other.
bool nameTemporary(PendingOutput& output, const std::string& folder) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    const std::string path = folder + drawTemporaryName();
    switch (output.file.linkAs(path)) {
      case LinkOutcome::Linked:
        output.tempPath = path;
        return output.file.close();
      case LinkOutcome::NameTaken:
        break;
      case LinkOutcome::Unsupported:
      case LinkOutcome::Failed:
        return false;
    }
  }
  return false;
}

// Its bytes on the disk, under a temporary name of the run's own, closed
// (Windows renames no open file): all that is left is the rename.
bool prepareOutput(PendingOutput& output) {
  if (!output.file.isOpen() || !output.file.flush()) return false;
  if (!output.tempPath.empty()) return output.file.close();
  return nameTemporary(output, splitPath(output.finalPath).folder);
}

CommitOutcome placeOutput(PendingOutput& output, bool replaceExisting) {
  if (!replaceExisting) {
    const EntryInfo standing = inspectEntry(output.finalPath);
    if (standing.exists || standing.lookFailed) {
      abandonOutput(output);
      // What stands there, if anything, is kept; a look that failed cannot say what.
      return standing.exists ? CommitOutcome::KeptExisting : CommitOutcome::RenameFailed;
    }
  }
  const RenameOutcome renamed = renameReplacing(output.tempPath, output.finalPath);
  if (renamed == RenameOutcome::Renamed) {
    output.tempPath.clear();
    return CommitOutcome::Published;
  }
  abandonOutput(output);
  return renamed == RenameOutcome::NameRefused ? CommitOutcome::NameRefused
                                               : CommitOutcome::RenameFailed;
}

}  // namespace

PendingOutput::~PendingOutput() {
  abandonOutput(*this);
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : file(std::move(other.file)),
      finalPath(std::move(other.finalPath)),
      tempPath(std::move(other.tempPath)) {
  other.tempPath.clear();
}

PendingOutput& PendingOutput::operator=(PendingOutput&& other) noexcept {
  if (this != &other) {
    abandonOutput(*this);
    file = std::move(other.file);
    finalPath = std::move(other.finalPath);
    tempPath = std::move(other.tempPath);
    other.tempPath.clear();
  }
  return *this;
}

PathParts splitPath(const std::string& path) {
  const size_t cut = path.find_last_of(kFolderSeparators);
  if (cut == std::string::npos) return {"", path};
  return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

bool isIgnoredByListing(const std::string& name) {
  return name.size() >= 2 && name[1] == '_';
}

namespace {

constexpr size_t kTemporaryNameLength =
    sizeof kTemporaryPrefix - 1 + kTemporaryDigits + sizeof kTemporarySuffix - 1;

bool isTemporaryText(const char* name, size_t length) {
  const size_t prefix = sizeof kTemporaryPrefix - 1;
  const size_t suffix = sizeof kTemporarySuffix - 1;
  if (length != kTemporaryNameLength) return false;
  if (std::memcmp(name, kTemporaryPrefix, prefix) != 0) return false;
  if (std::memcmp(name + prefix + kTemporaryDigits, kTemporarySuffix, suffix) != 0) return false;
  for (size_t i = prefix; i < prefix + kTemporaryDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Names of our pattern met in a listing. Each has the pattern's fixed
// length, so that holding one needs no memory of its own.
struct StaleTemporaries {
  std::vector<std::array<char, kTemporaryNameLength + 1>> names;
};

void collectStale(const char* name, void* context) {
  auto& stale = *static_cast<StaleTemporaries*>(context);
  const size_t length = std::strlen(name);
  // One that cannot be held is left for a later run.
  if (!isTemporaryText(name, length) || !reserveMore(stale.names, 1)) return;
  stale.names.emplace_back();
  std::memcpy(stale.names.back().data(), name, length + 1);
}

}  // namespace

bool isTemporaryName(const std::string& name) {
  return isTemporaryText(name.c_str(), name.size());
}

void removeStaleTemporaries(const std::string& folder) {
  StaleTemporaries stale;
  if (!forEachFolderEntry(folder.empty() ? "." : folder, collectStale, &stale)) return;
  const bool needsSeparator =
      !folder.empty() && folder.find_last_of(kFolderSeparators) != folder.size() - 1;
  std::string path;
  if (!reserveNothrow(path, folder.size() + 1 + kTemporaryNameLength)) return;
  for (const auto& name : stale.names) {
    path.assign(folder);
    if (needsSeparator) path.append(1, kPathSeparator);
    path.append(name.data());
    if (inspectEntry(path).isFile) removeFile(path);
  }
}

// No final name is looked up by a guess of its length: the file system is
// asked, and its refusal is the answer.
BeginOutcome beginOutput(PendingOutput& output, const std::string& finalPath) {
  if (output.isBegun()) return BeginOutcome::Refused;
  const EntryInfo standing = inspectEntry(finalPath);
  if (standing.nameRefused) return BeginOutcome::NameRefused;
  // Without a look, a folder or a read-only file there could not be respected.
  if (standing.lookFailed) return BeginOutcome::Failed;
  // A link at the final name is replaced, never followed; a folder or a
  // file its owner made read-only is respected.
  if (standing.isFolder || standing.isReadOnly) return BeginOutcome::Refused;
  output.finalPath = finalPath;
  const std::string folder = splitPath(finalPath).folder;
  if (output.file.createNameless(folder)) return BeginOutcome::Begun;
  switch (createNamedTemporary(output, folder)) {
    case CreateOutcome::Created:
      return BeginOutcome::Begun;
    case CreateOutcome::Refused:
      return BeginOutcome::Refused;
    case CreateOutcome::NameTaken:  // every name drawn was taken
    case CreateOutcome::Failed:
      return BeginOutcome::Failed;
  }
  return BeginOutcome::Failed;
}

namespace {

// The outputs of a group in the order they are flushed and renamed.
// A group of records (evenIfInterrupted) is published whatever comes.
bool publishGroup(RunOutput* const* group, size_t count, const std::string& folder,
                  bool evenIfInterrupted) {
  for (size_t i = 0; i < count; ++i) {
    RunOutput& output = *group[i];
    output.entered = output.pending.isBegun();
    if (!output.entered) continue;
    output.outcome = CommitOutcome::Published;
    if (!prepareOutput(output.pending)) {
      abandonOutput(output.pending);
      output.outcome = CommitOutcome::WriteFailed;
    }
  }
  if (pendingInterruption() != 0 && !evenIfInterrupted) {
    for (size_t i = 0; i < count; ++i) {
      if (!group[i]->entered) continue;
      abandonOutput(group[i]->pending);
      group[i]->outcome = CommitOutcome::Interrupted;
    }
    return false;
  }
  bool placed = false;
  for (size_t i = 0; i < count; ++i) {
    RunOutput& output = *group[i];
    if (!output.entered || output.outcome != CommitOutcome::Published) continue;
    output.outcome = placeOutput(output.pending, output.replaceExisting);
    placed = placed || output.outcome == CommitOutcome::Published;
  }
  if (!placed || flushFolder(folder)) return true;
  for (size_t i = 0; i < count; ++i) {
    RunOutput& output = *group[i];
    if (output.entered && output.outcome == CommitOutcome::Published) {
      output.outcome = CommitOutcome::NotFlushed;
    }
  }
  return true;
}

}  // namespace

bool publishOutputs(RunOutputs& outputs, const std::string& folder) {
  RunOutput* const group[] = {&outputs.movie, &outputs.copies[0], &outputs.copies[1]};
  return publishGroup(group, sizeof group / sizeof group[0], folder, false);
}

void abandonOutputs(RunOutputs& outputs) {
  abandonOutput(outputs.movie.pending);
  for (RunOutput& copy : outputs.copies) abandonOutput(copy.pending);
}

namespace {

// The output is lent to a group of one and handed back with what it holds
// (its file's record of a shortage of room included).
CommitOutcome commitAlone(PendingOutput& output, bool replaceExisting, bool evenIfInterrupted) {
  RunOutput one;
  one.pending = std::move(output);
  one.replaceExisting = replaceExisting;
  RunOutput* const group[] = {&one};
  const std::string folder = splitPath(one.pending.finalPath).folder;
  publishGroup(group, 1, folder, evenIfInterrupted);
  output = std::move(one.pending);
  return one.outcome;
}

}  // namespace

CommitOutcome commitOutput(PendingOutput& output, bool replaceExisting) {
  return commitAlone(output, replaceExisting, false);
}

CommitOutcome commitRecord(PendingOutput& output) {
  return commitAlone(output, true, true);
}

bool settleOutput(PendingOutput& output) {
  if (prepareOutput(output)) return true;
  abandonOutput(output);
  return false;
}

CommitOutcome placeSettledOutput(PendingOutput& output) {
  if (output.file.isOpen() || output.tempPath.empty()) {
    abandonOutput(output);
    return CommitOutcome::WriteFailed;
  }
  return placeOutput(output, true);
}

void abandonOutput(PendingOutput& output) {
  if (output.file.isOpen()) output.file.close();
  if (!output.tempPath.empty()) removeFile(output.tempPath);
  output.tempPath.clear();
}

void sayLine(std::string* text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (text == nullptr) {
    std::vprintf(format, arguments);
    va_end(arguments);
    return;
  }
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  if (length > 0) {
    const size_t at = text->size();
    text->resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(&(*text)[at], static_cast<size_t>(length) + 1, format, again);
    text->resize(at + static_cast<size_t>(length));
  }
  va_end(again);
  va_end(arguments);
}

void printNotFlushed(const std::string& name, std::string* text) {
  sayLine(text,
          "%s is complete, but its folder could not be flushed: it may not survive a power cut!\n",
          name.c_str());
}

void printNameRefused(const std::string& name, std::string* text) {
  sayLine(text,
          "%s: the file system refuses this name (too long for it, or characters it cannot "
          "hold); rename the input and run again.\n",
          name.c_str());
}
