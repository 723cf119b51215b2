// The rescue's generation is "in-place": its files were made where they
// lie, after the card's files were copied there.
#include "card/rescue_record.h"

#include <chrono>
#include <map>

#include "card/mhl_xml.h"
#include "card/movie_shape.h"
#include "card/paths.h"
#include "card/run_clip.h"
#include "card/tool_lines.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/publish.h"

#ifndef PRORESCUE_VERSION
// The build may give the version. Otherwise records say "unknown".
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

// A log longer than this is no log of the tool's.
constexpr uint64_t kLargestLog = uint64_t{1} << 30;

// Takes the system clock in nanoseconds since the epoch, the unit mhlTimeOf takes here.
MhlTime now() {
  return mhlTimeOf(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

// Feeds the whole log through the same line parser as live tool output, 64 KiB at a time. It fails
// on an open, seek or read error, or a file over kLargestLog.
bool readLog(const std::string& path, ToolLines& lines) {
  File log;
  uint64_t size = 0;
  // The size is measured by seeking to the end, so the file must be rewound before reading.
  if (!log.openForReading(path) || !log.seekToEnd(size) || size > kLargestLog || !log.seek(0)) {
    return false;
  }
  char buffer[64 * 1024];
  for (uint64_t at = 0; at < size;) {
    const ReadResult got = log.read(buffer, sizeof buffer);
    if (got.failed) return false;
    // A zero read before the measured size means the file got shorter. What was read is still
    // parsed.
    if (got.count == 0) break;
    takeToolOutput(lines, buffer, got.count);
    at += got.count;
  }
  finishToolOutput(lines);
  return true;
}

// A folder-walk callback whose context must be a vector of strings, to which each name is
// appended.
void collectName(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(name);
}

// Writes all bytes at offset 0 and then commits. A failed write abandons the pending output, so
// nothing is committed in a partial state.
bool publishWhole(const std::string& path, const std::string& bytes) {
  PendingOutput output;
  if (beginOutput(output, path) != BeginOutcome::Begun) return false;
  if (!output.file.writeAt(0, bytes.data(), bytes.size())) {
    abandonOutput(output);
    return false;
  }
  return commitRecord(output) == CommitOutcome::Published;
}

// The hash of the file at path as it lies, and its identity.
bool hashWhereItLies(const std::string& path, HashKind kind, OffloadBuffer& buffer,
                     FileIdentity& identity, std::string& hash) {
  File file;
  if (!file.openForReading(path) || !file.identify(identity)) return false;
  std::vector<CopyTarget> none;
  // With no copy targets, copyHashed only reads and hashes. A read shorter or longer than the size
  // found when opening fails, so a file that changed meanwhile is not recorded.
  const HashedCopy hashed = copyHashed(file, none, kind, buffer);
  if (hashed.outcome != HashedCopyOutcome::Copied || hashed.bytesRead != identity.size) {
    return false;
  }
  hash = hashed.hash;
  return true;
}

}  // namespace

// The latest rescue recorded for this folder must have recovered and named a log. The report is
// replaced only if that log, read again, and the frames and audio found now still make the clip
// complete.
bool earlierRescue(const DestinationCopy& copy, const std::string& entry, const ClipFolder& clip,
                   ClipReport& report) {
  const MhlRescue* latest = nullptr;
  for (const MhlGeneration& generation : copy.history.generations) {
    for (const MhlRescue& rescue : generation.rescues) {
      // Generations are walked in order and later matches overwrite earlier ones, so the last
      // recorded rescue wins.
      if (rescue.folder == entry) latest = &rescue;
    }
  }
  if (latest == nullptr || latest->exitCode != kExitRecovered || latest->log.empty()) return false;
  // Works on a copy so a failure at any later step leaves the caller's report untouched.
  ClipReport earlier = report;
  earlier.state = ClipState::Ran;
  earlier.exitCode = latest->exitCode;
  earlier.ranIn = clip.path;
  earlier.movieName = clip.movieName;
  earlier.earlierRun = true;
  earlier.logPath = joinPath(clip.path, latest->log);
  fileSize(joinPath(clip.path, clip.movieName), earlier.sourceSize);
  earlier.lines = ToolLines();
  earlier.lines.sourceSize = earlier.sourceSize;
  if (!readLog(earlier.logPath, earlier.lines)) return false;
  earlier.framesKnown =
      countMovieFrames(joinPath(clip.path, "r_" + clip.movieName), earlier.frames);
  countRepairedAudio(clip, earlier);
  if (!isComplete(earlier)) return false;
  report = earlier;
  return true;
}

// Adds one in-place generation holding the files the rescues made and the rescues themselves. It
// returns false when the history cannot be locked, read or published. It also returns false when
// some file could not be listed, hashed or flushed, even though the generation was written.
bool recordRescues(CardOffload& card, size_t destination, const std::vector<RescueMade>& rescues,
                   HashKind kind, OffloadBuffer& buffer) {
  DestinationCopy& copy = card.destinations[destination];
  if (rescues.empty()) return true;
  FolderLock lock;
  if (lockFolder(lock, copy.folder) == FolderLockOutcome::HeldByAnotherRun) return false;
  MhlHistory history;
  // Without a readable history no generation is written; latestRecords then gives the newest entry
  // for each listed path.
  if (readHistory(copy.folder, history) != MhlRead::Read) return false;
  const auto recorded = latestRecords(history);
  MhlGeneration generation;
  generation.created = now();
  generation.hostName = machineName();
  generation.toolName = "prorescue-card";
  generation.toolVersion = PRORESCUE_VERSION;
  generation.process = MhlProcess::InPlace;
  bool whole = true;
  for (const RescueMade& rescue : rescues) {
    std::vector<std::string> names;
    if (!forEachFolderEntry(rescue.clip.path, collectName, &names)) {
      whole = false;
      continue;
    }
    for (const std::string& name : names) {
      const std::string path = joinPath(rescue.clip.path, name);
      const std::string listed = joinEntry(rescue.entry, name);
      // Skips subfolders, temporary files and names the hash list cannot hold.
      if (!inspectEntry(path).isFile || isTemporaryName(name) || !mhlCanList(listed)) continue;
      const auto found = recorded.find(listed);
      FileIdentity identity;
      // A card file's copy keeps what the card's generation says of it;
      // only what the rescue made is hashed.
      const bool made = isIgnoredByListing(name);
      if (found != recorded.end() && !made) continue;
      std::string hash;
      if (!hashWhereItLies(path, kind, buffer, identity, hash)) {
        whole = false;
        continue;
      }
      if (found != recorded.end()) {
        const MhlHash* earlier = hashOfKind(*found->second, kind);
        // A made file whose recorded hash of this kind still matches adds nothing, so running
        // again does not repeat entries.
        if (earlier != nullptr && earlier->value == hash) continue;
      }
      MhlFile file;
      file.path = listed;
      file.size = identity.size;
      file.modified = mhlTimeOf(modifiedSinceEpoch(identity));
      file.hashes.push_back(MhlHash{hashKindName(kind), hash, MhlAction::Original, now()});
      generation.files.push_back(file);
    }
    const PathParts log = splitPath(rescue.log);
    if (xmlCanHold(rescue.entry)) {
      generation.rescues.push_back(MhlRescue{rescue.entry, log.name, rescue.exitCode});
    }
    // The log's name, made beside the outputs, must last as they do.
    whole = flushFolder(rescue.clip.path) && whole;
  }
  MhlNextGeneration next;
  const std::string folder = joinPath(copy.folder, kMhlFolder);
  // The chain file is published only after the generation file succeeds. On any failure,
  // copy.history and rescueGeneration keep their old values.
  if (!prepareNextGeneration(history, generation, copy.rootName, next) ||
      !publishWhole(joinPath(folder, next.fileName), next.bytes) ||
      !publishWhole(joinPath(folder, kMhlChainName), next.chainBytes)) {
    return false;
  }
  copy.history = history;
  copy.rescueGeneration = next.fileName;
  // true only when every rescue folder was listed, and every file hashed and flushed.
  return whole;
}
