// The copy goes file by file in the card's order: the card is read once
// into the one buffer, every destination written from it; then each copy
// is flushed, named with a temporary name of our own, read back past the
// cache and, only when equal, given its real name and a line in the
// journal. While a copy is read back, the card's next file is already
// opened and asked for, so that the card and the destination work at once
// without a thread. The history's generation is sealed at the end,
// whatever ended the run, with what was verified.
#include "card/offload.h"

#include <chrono>
#include <cstdint>

#include "card/destination.h"
#include "card/mhl_xml.h"
#include "card/paths.h"
#include "card/progress.h"
#include "card/text.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/publish.h"

#ifndef PRORESCUE_VERSION
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

MhlTime now() {
  return mhlTimeOf(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

bool usable(const DestinationCopy& copy) {
  return copy.problem == DestinationProblem::None && !copy.folder.empty();
}

// Progress as the pieces go by: the bytes of this file so far, over what
// was done before it.
struct PieceCount {
  OffloadProgress* progress;
  uint64_t before;
  bool fromCard;
};

void countPiece(uint64_t bytesDone, void* context) {
  auto& count = *static_cast<PieceCount*>(context);
  const uint64_t step = count.before + bytesDone - count.progress->done;
  count.progress->done = count.before + bytesDone;
  if (count.fromCard) {
    count.progress->cardDone += step;
    count.progress->cardRead += step;
  }
  showOffloadProgress(*count.progress);
}

FileCopyState writeFailure(const File& file) {
  switch (file.roomShortage()) {
    case RoomShortage::DiskFull:
      return FileCopyState::DiskFull;
    case RoomShortage::FileTooLarge:
      return FileCopyState::FileTooLarge;
    case RoomShortage::None:
      return FileCopyState::WriteFailed;
  }
  return FileCopyState::WriteFailed;
}

// The state a folder gives what lies in it, per destination: a file whose
// folder could not be made there has nowhere to go.
bool folderMade(const CardOffload& card, size_t destination, const std::string& path,
                const std::map<std::string, size_t>& folders) {
  const std::string folder = entryFolder(path);
  if (folder.empty()) return true;
  const auto found = folders.find(folder);
  return found != folders.end() &&
         card.destinations[destination].states[found->second] == FileCopyState::Verified;
}

void makeCopyFolders(CardOffload& card, size_t index) {
  const CardEntry& entry = card.entries[index];
  for (size_t d = 0; d < card.destinations.size(); ++d) {
    DestinationCopy& copy = card.destinations[d];
    if (!usable(copy) || copy.states[index] != FileCopyState::Pending) continue;
    const std::string folder = copyPathOf(card, d, entry.path);
    const CreateOutcome made = makeFolder(folder);
    if (made == CreateOutcome::Created) {
      copy.foldersWritten.insert(entryFolder(entry.path));
      copy.states[index] = FileCopyState::Verified;
    } else if (made == CreateOutcome::NameTaken && isFolder(folder)) {
      // An earlier run's: temporaries a killed run left there go, while
      // no other run can be working in it.
      FolderLock lock;
      if (lockFolder(lock, folder) == FolderLockOutcome::Held) removeStaleTemporaries(folder);
      copy.states[index] = FileCopyState::Verified;
    } else {
      copy.states[index] = FileCopyState::NoFolder;
    }
  }
}

void addToJournal(DestinationCopy& copy, const JournalRecord& record) {
  if (copy.journalBroken) return;
  const std::string line = journalLine(record);
  if (copy.journal.writeAt(copy.journalEnd, line.data(), line.size()) && copy.journal.flush()) {
    copy.journalEnd += line.size();
  } else {
    // The generation still records the copy; only a killed run's successor
    // will not know of it, and makes it again.
    copy.journalBroken = true;
  }
}

// After the card file was read whole into output: its time, its bytes on
// the disk, read back equal, then its real name.
FileCopyState finishCopy(CardOffload& card, size_t destination, size_t index, PendingOutput& output,
                         const HashedCopy& copied, int64_t modified, HashKind kind,
                         OffloadBuffer& buffer, OffloadProgress& progress, ReadAhead& ahead) {
  DestinationCopy& copy = card.destinations[destination];
  const CardEntry& entry = card.entries[index];
  if (!output.file.setModified(modified)) {
    abandonOutput(output);
    return FileCopyState::WriteFailed;
  }
  if (!settleOutput(output)) return writeFailure(output.file);
  PieceCount count{&progress, progress.done, false};
  const StorageCheckResult check =
      checkFromStorage(output.file, output.tempPath, copied.bytesRead, copied.hash, kind, buffer,
                       countPiece, &count, &ahead);
  switch (check.outcome) {
    case StorageCheck::Matches:
      break;
    case StorageCheck::Differs:
      abandonOutput(output);
      return FileCopyState::Mismatch;
    case StorageCheck::OpenFailed:
    case StorageCheck::ReadFailed:
      abandonOutput(output);
      return FileCopyState::ReadBackFailed;
    case StorageCheck::Interrupted:
      abandonOutput(output);
      return FileCopyState::Interrupted;
  }
  const auto earlier = copy.earlier.find(entry.path);
  if (earlier != copy.earlier.end() && earlier->second.format == hashKindName(kind) &&
      earlier->second.hash != copied.hash) {
    abandonOutput(output);
    return FileCopyState::ChangedOnCard;
  }
  switch (placeSettledOutput(output)) {
    case CommitOutcome::Published:
    case CommitOutcome::NotFlushed:
      break;
    case CommitOutcome::NameRefused:
      return FileCopyState::NameRefused;
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
    case CommitOutcome::KeptExisting:
    case CommitOutcome::Interrupted:
      return FileCopyState::WriteFailed;
  }
  const MhlTime hashed = now();
  MhlFile record;
  record.path = entry.path;
  record.size = copied.bytesRead;
  record.modified = mhlTimeOf(modified);
  record.hashes.push_back(MhlHash{hashKindName(kind), copied.hash, MhlAction::Original, hashed});
  copy.records.push_back(record);
  copy.foldersWritten.insert(entryFolder(entry.path));
  copy.bytesVerified += copied.bytesRead;
  JournalRecord line{entry.path,  copied.bytesRead, modified, hashKindName(kind),
                     copied.hash, hashed,           false,    EntryFacts{}};
  // Looked at once named: the rename itself moves the status change.
  line.hasCopy = examineEntry(copyPathOf(card, destination, entry.path), line.copy);
  if (line.hasCopy) copy.vouched[entry.path] = line;
  // A journal line must never name a copy whose name a power cut could
  // still take away; without it, the next run only makes the copy again.
  if (flushFolder(copyPathOf(card, destination, entryFolder(entry.path)))) {
    addToJournal(copy, line);
  }
  return FileCopyState::Verified;
}

// The card's next file to copy, opened while the one before it is read
// back (see ReadAhead), then copied from that same opening.
struct NextSource {
  size_t index = SIZE_MAX;
  File file;  // not open when the opening failed
};

// The first file after index that some destination still takes, or SIZE_MAX.
size_t nextFileToCopy(const CardOffload& card, size_t index) {
  for (size_t i = index + 1; i < card.entries.size(); ++i) {
    if (card.entries[i].kind != CardEntryKind::File) continue;
    for (const DestinationCopy& copy : card.destinations) {
      if (usable(copy) && copy.states[i] == FileCopyState::Pending) return i;
    }
  }
  return SIZE_MAX;
}

void setAll(CardOffload& card, size_t index, const std::vector<size_t>& destinations,
            FileCopyState state) {
  for (const size_t d : destinations) card.destinations[d].states[index] = state;
}

void copyEntry(CardOffload& card, size_t index, const std::map<std::string, size_t>& folders,
               HashKind kind, OffloadBuffer& buffer, OffloadProgress& progress, NextSource& next) {
  const CardEntry& entry = card.entries[index];
  // Opened once, whether here or while the file before was read back.
  File file;
  const bool openedBefore = next.index == index;
  if (openedBefore) {
    file = std::move(next.file);
    next.index = SIZE_MAX;
  }
  std::vector<size_t> wanted;
  for (size_t d = 0; d < card.destinations.size(); ++d) {
    DestinationCopy& copy = card.destinations[d];
    if (!usable(copy) || copy.states[index] != FileCopyState::Pending) continue;
    if (!folderMade(card, d, entry.path, folders)) {
      copy.states[index] = FileCopyState::NoFolder;
      continue;
    }
    wanted.push_back(d);
  }
  if (wanted.empty()) return;
  // What this file adds to the work, as planned: the progress goes on from
  // there whatever happens to it.
  const uint64_t planned = card.sizes[index] * (1 + wanted.size());
  const uint64_t plannedCard = card.sizes[index];
  const uint64_t doneBefore = progress.done;
  const uint64_t cardBefore = progress.cardDone;
  const auto settleProgress = [&] {
    progress.done = doneBefore + planned;
    progress.cardDone = cardBefore + plannedCard;
  };
  progress.current = entry.path;
  const std::string source = entryPath(card.path, entry.path);
  FileIdentity opened;
  if (!openedBefore) file.openForReading(source);
  if (!file.isOpen() || !file.identify(opened)) {
    setAll(card, index, wanted, FileCopyState::ReadFailed);
    settleProgress();
    return;
  }
  std::vector<PendingOutput> outputs(wanted.size());
  std::vector<CopyTarget> targets;
  std::vector<size_t> targetOutput;
  for (size_t k = 0; k < wanted.size(); ++k) {
    FileCopyState& state = card.destinations[wanted[k]].states[index];
    switch (beginOutput(outputs[k], copyPathOf(card, wanted[k], entry.path))) {
      case BeginOutcome::Begun:
        targets.push_back(CopyTarget{&outputs[k].file, false});
        targetOutput.push_back(k);
        break;
      case BeginOutcome::NameRefused:
        state = FileCopyState::NameRefused;
        break;
      case BeginOutcome::Refused:
      case BeginOutcome::Failed:
        state = FileCopyState::WriteFailed;
        break;
    }
  }
  if (targets.empty()) {
    settleProgress();
    return;
  }
  PieceCount count{&progress, progress.done, true};
  const HashedCopy copied = copyHashed(file, targets, kind, buffer, countPiece, &count);
  const bool changed = changedSince(opened, file, source) || copied.bytesRead != opened.size;
  ReadAhead ahead;
  const size_t following = nextFileToCopy(card, index);
  if (copied.outcome == HashedCopyOutcome::Copied && following != SIZE_MAX) {
    next.index = following;
    next.file.openForReading(entryPath(card.path, card.entries[following].path));
    if (next.file.isOpen()) ahead = ReadAhead{&next.file, card.sizes[following], 0};
  }
  for (size_t t = 0; t < targets.size(); ++t) {
    const size_t k = targetOutput[t];
    FileCopyState& state = card.destinations[wanted[k]].states[index];
    switch (copied.outcome) {
      case HashedCopyOutcome::ReadFailed:
        state = FileCopyState::ReadFailed;
        break;
      case HashedCopyOutcome::Interrupted:
        state = FileCopyState::Interrupted;
        break;
      case HashedCopyOutcome::Copied:
      case HashedCopyOutcome::NoTarget:
        if (targets[t].failed) {
          state = writeFailure(outputs[k].file);
        } else if (changed) {
          state = FileCopyState::ChangedOnCard;
        } else {
          state = finishCopy(card, wanted[k], index, outputs[k], copied, modifiedSinceEpoch(opened),
                             kind, buffer, progress, ahead);
        }
        break;
    }
    if (state != FileCopyState::Verified) abandonOutput(outputs[k]);
  }
  settleProgress();
}

// The records this run's generation lists: those it verified, and those
// a killed run verified and only its journal holds.
void addJournalledRecords(const CardOffload& card, DestinationCopy& copy) {
  for (size_t i = 0; i < card.entries.size(); ++i) {
    if (copy.states[i] != FileCopyState::Skipped) continue;
    const auto earlier = copy.earlier.find(card.entries[i].path);
    if (earlier == copy.earlier.end() || earlier->second.sealed) continue;
    MhlFile record;
    record.path = earlier->first;
    record.size = earlier->second.size;
    record.modified = mhlTimeOf(earlier->second.modified);
    record.hashes.push_back(MhlHash{earlier->second.format, earlier->second.hash,
                                    MhlAction::Original, earlier->second.hashed});
    copy.records.push_back(record);
  }
}

bool publishWhole(const std::string& path, const std::string& bytes) {
  PendingOutput output;
  if (beginOutput(output, path) != BeginOutcome::Begun) return false;
  if (!output.file.writeAt(0, bytes.data(), bytes.size())) {
    abandonOutput(output);
    return false;
  }
  switch (commitRecord(output)) {
    case CommitOutcome::Published:
      return true;
    case CommitOutcome::NotFlushed:
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
    case CommitOutcome::NameRefused:
    case CommitOutcome::KeptExisting:
    case CommitOutcome::Interrupted:
      return false;
  }
  return false;
}

// The journals a sealed generation makes needless.
void removeJournals(DestinationCopy& copy) {
  const std::string history = joinPath(copy.folder, kMhlFolder);
  if (copy.journal.isOpen()) copy.journal.close();
  if (!copy.journalName.empty()) removeFile(joinPath(history, copy.journalName));
  for (const std::string& name : copy.earlierJournals) removeFile(joinPath(history, name));
  flushFolder(history);
}

// What the next run may skip, once the history vouches for it: the copies
// safe now, as they stand. One that cannot be written leaves the last one,
// whose facts for a copy made again no longer agree; either way the next
// run verifies again whatever it cannot tell unchanged.
void publishCopiesRecord(const CardOffload& card, const DestinationCopy& copy) {
  std::vector<JournalRecord> records;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    if (!isSafe(copy.states[i])) continue;
    const auto found = copy.vouched.find(card.entries[i].path);
    if (found != copy.vouched.end()) records.push_back(found->second);
  }
  publishWhole(joinPath(joinPath(copy.folder, kMhlFolder), kCopiesRecordName),
               copiesRecord(records));
}

void sealDestination(const CardOffload& card, DestinationCopy& copy) {
  addJournalledRecords(card, copy);
  // Records ASC MHL cannot hold (a name that is not UTF-8) stay out; their
  // files are copied and verified, but not recorded.
  std::vector<MhlFile> listed;
  for (const MhlFile& record : copy.records) {
    if (mhlCanList(record.path)) {
      listed.push_back(record);
    } else {
      copy.states[card.indexOf.at(record.path)] = FileCopyState::NotRecordable;
    }
  }
  if (listed.empty()) {
    if (copy.records.empty()) removeJournals(copy);
    return;
  }
  // The names the generation vouches for must survive a power cut with it.
  for (const std::string& folder : copy.foldersWritten) {
    if (!flushFolder(entryPath(copy.folder, folder))) {
      copy.recordFailed = true;
      return;
    }
  }
  MhlGeneration generation;
  generation.created = now();
  generation.hostName = machineName();
  generation.toolName = "prorescue-card";
  generation.toolVersion = PRORESCUE_VERSION;
  generation.process = MhlProcess::Transfer;
  generation.sourcePath = card.real;
  generation.sourceVolume = card.volume.id;
  generation.files = listed;
  if (!xmlCanHold(generation.hostName)) generation.hostName.clear();
  if (!xmlCanHold(generation.sourcePath)) generation.sourcePath = hexBytes(card.real);
  MhlNextGeneration next;
  const std::string history = joinPath(copy.folder, kMhlFolder);
  if (!prepareNextGeneration(copy.history, generation, copy.rootName, next) ||
      !publishWhole(joinPath(history, next.fileName), next.bytes) ||
      !publishWhole(joinPath(history, kMhlChainName), next.chainBytes)) {
    copy.recordFailed = true;
    return;
  }
  copy.generation = next.fileName;
  MhlHistory sealed;
  if (readHistory(copy.folder, sealed) == MhlRead::Read) copy.history = sealed;
  publishCopiesRecord(card, copy);
  removeJournals(copy);
}

}  // namespace

bool isSafe(FileCopyState state) {
  return state == FileCopyState::Verified || state == FileCopyState::Skipped;
}

std::string copyPathOf(const CardOffload& card, size_t destination, const std::string& entry) {
  return entryPath(card.destinations[destination].folder, entry);
}

bool entryOfFolder(const CardOffload& card, const std::string& folder, std::string& entry) {
  const std::string& root = card.path;
  if (folder == root) {
    entry.clear();
    return true;
  }
  const std::string prefix = joinPath(root, "");
  if (folder.compare(0, prefix.size(), prefix) != 0) return false;
  entry = folder.substr(prefix.size());
  for (char& c : entry) c = separatesFolders(c) ? '/' : c;
  return true;
}

void planOffload(CardOffload& card, const std::vector<std::string>& dests,
                 std::set<std::string>& claimed) {
  card.real = realFolder(card.path);
  describeVolume(card.real, card.volume);
  card.name = cardFolderName(card.real, card.volume.label);
  card.rootKnown = identifyEntry(card.path, card.root);
  card.walked = walkCard(card.path, card.entries);
  for (size_t i = 0; i < card.entries.size(); ++i) card.indexOf[card.entries[i].path] = i;
  card.sizes.assign(card.entries.size(), 0);
  card.modified.assign(card.entries.size(), 0);
  for (size_t i = 0; i < card.entries.size(); ++i) {
    FileIdentity identity;
    if (card.entries[i].kind == CardEntryKind::File &&
        identifyEntry(entryPath(card.path, card.entries[i].path), identity)) {
      card.sizes[i] = identity.size;
      card.modified[i] = modifiedSinceEpoch(identity);
    }
  }
  card.destinations.resize(dests.size());
  for (size_t d = 0; d < dests.size(); ++d) {
    DestinationCopy& copy = card.destinations[d];
    copy.to = dests[d];
    copy.states.assign(card.entries.size(), FileCopyState::Pending);
    if (!card.walked) continue;
    chooseCopyFolder(card, copy, claimed);
    for (size_t i = 0; i < card.entries.size(); ++i) {
      const CardEntry& entry = card.entries[i];
      FileCopyState& state = copy.states[i];
      if (!isCopied(entry.kind)) {
        state = FileCopyState::NotCopied;
      } else if (!usable(copy)) {
        state = FileCopyState::NoFolder;
      } else if (entry.kind == CardEntryKind::File) {
        const auto earlier = copy.earlier.find(entry.path);
        uint64_t size = 0;
        const std::string there = copyPathOf(card, d, entry.path);
        EntryFacts facts;
        if (earlier != copy.earlier.end() && earlier->second.size == card.sizes[i] &&
            earlier->second.modified == card.modified[i] && inspectEntry(there).isFile &&
            fileSize(there, size) && size == card.sizes[i] && earlier->second.hasCopy &&
            examineEntry(there, facts) && facts == earlier->second.copy) {
          state = FileCopyState::Skipped;
          const EarlierCopy& was = earlier->second;
          copy.vouched[entry.path] = JournalRecord{entry.path, was.size,   was.modified, was.format,
                                                   was.hash,   was.hashed, true,         facts};
        }
      }
    }
  }
}

uint64_t workOf(const CardOffload& card) {
  uint64_t work = 0;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    if (card.entries[i].kind != CardEntryKind::File) continue;
    uint64_t copies = 0;
    for (const DestinationCopy& copy : card.destinations) {
      copies += usable(copy) && copy.states[i] == FileCopyState::Pending;
    }
    if (copies > 0) work += card.sizes[i] * (1 + copies);
  }
  return work;
}

uint64_t cardBytesToRead(const CardOffload& card) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    if (card.entries[i].kind != CardEntryKind::File) continue;
    for (const DestinationCopy& copy : card.destinations) {
      if (usable(copy) && copy.states[i] == FileCopyState::Pending) {
        bytes += card.sizes[i];
        break;
      }
    }
  }
  return bytes;
}

// Whether the card's folder is the one planned: a card pulled or unmounted
// leaves nothing there, or the folder it was mounted on.
bool cardStillThere(const CardOffload& card) {
  // With nothing to compare, only a folder gone tells.
  if (!card.rootKnown) return isFolder(card.path);
  FileIdentity now;
  return identifyEntry(card.path, now) && now.device == card.root.device &&
         now.fileId == card.root.fileId;
}

bool lostWithCard(const CardOffload& card, FileCopyState state) {
  return card.wentAway &&
         (state == FileCopyState::ReadFailed || state == FileCopyState::ChangedOnCard);
}

void copyCard(CardOffload& card, HashKind kind, OffloadBuffer& buffer, OffloadProgress& progress) {
  std::map<std::string, size_t> folders;
  NextSource next;
  bool mayBeGone = false;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    if (pendingInterruption() != 0) break;  // what is left stays pending
    switch (card.entries[i].kind) {
      case CardEntryKind::Folder:
        folders[card.entries[i].path] = i;
        makeCopyFolders(card, i);
        break;
      case CardEntryKind::File:
        copyEntry(card, i, folders, kind, buffer, progress, next);
        for (const DestinationCopy& copy : card.destinations) {
          mayBeGone = mayBeGone || copy.states[i] == FileCopyState::ReadFailed ||
                      copy.states[i] == FileCopyState::ChangedOnCard;
        }
        break;
      case CardEntryKind::NotAFile:
      case CardEntryKind::NotListed:
      case CardEntryKind::NotLookedAt:
      case CardEntryKind::FolderAgain:
      case CardEntryKind::History:
      case CardEntryKind::LeftOut:
        break;
    }
  }
  card.wentAway = mayBeGone && !cardStillThere(card);
}

void sealOffload(CardOffload& card) {
  for (DestinationCopy& copy : card.destinations) {
    if (usable(copy)) sealDestination(card, copy);
    if (copy.journal.isOpen()) copy.journal.close();
    copy.lock.reset();
  }
}
