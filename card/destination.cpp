// Real paths are compared as strings and, to see through bind mounts,
// junctions and letter case, by the device and inode of every folder on
// the way up to the root.
#include "card/destination.h"

#include <chrono>

#include "card/paths.h"
#include "platform/file.h"
#include "platform/publish.h"

#ifndef PRORESCUE_VERSION
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

// Names tried for a card's folder before a destination gives up: far more
// cards of one name than meet on one drive.
constexpr int kMostNames = 99;
// A journal longer than this is not one of ours.
constexpr uint64_t kLargestJournal = uint64_t{1} << 30;

bool sameEntry(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.fileId == b.fileId;
}

// A folder as it really is: its real name, and the identity of it (when it
// exists) and of every folder above it.
struct Place {
  std::string real;
  bool exists = false;
  FileIdentity identity;
  std::vector<FileIdentity> above;  // from its parent (or itself, when missing) up
};

Place placeOf(const std::string& path) {
  Place place;
  place.real = realFolder(path);
  place.exists = isFolder(path) && identifyEntry(place.real, place.identity);
  for (std::string at = parentOf(place.real); !at.empty(); at = parentOf(at)) {
    FileIdentity identity;
    if (identifyEntry(at, identity)) place.above.push_back(identity);
  }
  return place;
}

// Whether inner is outer or lies inside it, by name or by identity.
bool placeLiesWithin(const Place& inner, const Place& outer) {
  if (nameLiesWithin(inner.real, outer.real)) return true;
  if (!outer.exists) return false;
  if (inner.exists && sameEntry(inner.identity, outer.identity)) return true;
  for (const FileIdentity& above : inner.above) {
    if (sameEntry(above, outer.identity)) return true;
  }
  return false;
}

const char kAnotherDisk[] = ": the card would be written; choose a folder on another disk";

std::string destProblem(const std::string& dest, const Place& to, const std::string& path,
                        const Place& card) {
  if (placeLiesWithin(to, card) && placeLiesWithin(card, to)) {
    return "--to " + dest + " is " + path + kAnotherDisk;
  }
  if (placeLiesWithin(to, card)) return "--to " + dest + " lies inside " + path + kAnotherDisk;
  if (placeLiesWithin(card, to)) {
    return "--to " + dest + " holds " + path +
           ": the card's copy could be the card itself; choose a folder on another disk";
  }
  return "";
}

void collectName(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(name);
}

bool holdsNothing(const std::string& folder, bool exceptHistory) {
  std::vector<std::string> names;
  if (!forEachFolderEntry(folder, collectName, &names)) return false;
  for (const std::string& name : names) {
    if (name == "." || name == ".." || (exceptHistory && name == kMhlFolder)) continue;
    return false;
  }
  return true;
}

enum class Whole { Read, Failed, Unfit };
Whole readWholeFile(const std::string& path, std::string& text) {
  File file;
  uint64_t size = 0;
  if (!file.openForReading(path) || !file.seekToEnd(size) || !file.seek(0)) return Whole::Failed;
  if (size > kLargestJournal) return Whole::Unfit;
  std::string bytes(static_cast<size_t>(size), '\0');
  const ReadResult got = file.read(&bytes[0], bytes.size());
  if (got.failed || got.count != bytes.size()) return Whole::Failed;
  text.swap(bytes);
  return Whole::Read;
}

const char kToolName[] = "prorescue-card";

// The hash a record keeps of the file, in the kinds we write, best first.
bool ourHash(const MhlFile& file, std::string& format, std::string& value) {
  for (const HashKind kind : {HashKind::Xxh64, HashKind::Xxh3, HashKind::Xxh128}) {
    if (const MhlHash* hash = hashOfKind(file, kind)) {
      format = hash->format;
      value = hash->value;
      return true;
    }
  }
  return false;
}

// The card's file of that path as it is now matches what was recorded.
bool unchangedOnCard(const CardOffload& card, const std::string& path, const EarlierCopy& record) {
  const std::string onCard = entryPath(card.real, path);
  FileIdentity now;
  return inspectEntry(onCard).isFile && identifyEntry(onCard, now) && now.size == record.size &&
         modifiedSinceEpoch(now) == record.modified;
}

// The copies' facts a sealed run recorded, each given to the earlier
// record it was kept with; one that does not agree with the history (a
// generation written since, by a run whose record of the copies did not
// make it) gives none. A record that cannot be read gives none at all:
// every copy is then verified again, never lost.
void takeCopyFacts(const std::string& history, const std::vector<std::string>& names,
                   std::map<std::string, EarlierCopy>& earlier) {
  bool present = false;
  for (const std::string& name : names) present = present || name == kCopiesRecordName;
  std::string text;
  std::vector<JournalRecord> records;
  if (!present || readWholeFile(joinPath(history, kCopiesRecordName), text) != Whole::Read ||
      !parseCopiesRecord(text, records)) {
    return;
  }
  for (const JournalRecord& line : records) {
    const auto found = earlier.find(line.path);
    if (!line.hasCopy || found == earlier.end()) continue;
    EarlierCopy& record = found->second;
    if (record.size == line.size && record.modified == line.modified &&
        record.format == line.format && record.hash == line.hash) {
      record.hasCopy = true;
      record.copy = line.copy;
    }
  }
}

uint64_t drawNumber() {
  static uint64_t drawn = 0;
  uint64_t value =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (currentProcessId() << 32) ^ (++drawn * 0x9e3779b97f4a7c15ull);
  value ^= value >> 31;
  value *= 0xbf58476d1ce4e5b9ull;
  return value ^ (value >> 29);
}

// ascmhl/ and this run's journal in it, on the disk before any copy is
// named, so that a run killed at any point leaves a folder the next run
// knows for this card's. False, with what it made taken away, when it
// cannot be.
bool beginJournal(const CardOffload& card, DestinationCopy& copy) {
  const std::string history = joinPath(copy.folder, kMhlFolder);
  bool madeHistory = false;
  if (!isFolder(history)) {
    if (makeFolder(history) != CreateOutcome::Created) return false;
    madeHistory = true;
  }
  for (int draw = 0; draw < 16 && copy.journalName.empty(); ++draw) {
    const std::string name = journalName(drawNumber());
    switch (copy.journal.createNew(joinPath(history, name))) {
      case CreateOutcome::Created:
        copy.journalName = name;
        break;
      case CreateOutcome::NameTaken:
        continue;
      case CreateOutcome::Refused:
      case CreateOutcome::Failed:
        draw = 16;
        break;
    }
  }
  const std::string header = journalHeader(card.real, card.volume.id);
  if (!copy.journalName.empty() && copy.journal.writeAt(0, header.data(), header.size()) &&
      copy.journal.flush() && flushFolder(history) && flushFolder(copy.folder) &&
      flushFolder(copy.to)) {
    copy.journalEnd = header.size();
    return true;
  }
  if (copy.journal.isOpen()) copy.journal.close();
  if (!copy.journalName.empty()) removeFile(joinPath(history, copy.journalName));
  copy.journalName.clear();
  if (madeHistory) removeEmptyFolder(history);
  return false;
}

}  // namespace

std::string cardFolderName(const std::string& realPath, const std::string& volumeLabel) {
  const std::string name = lastName(realPath);
  if (!name.empty() && name.find_first_of(kFolderSeparators) == std::string::npos &&
      name.back() != ':') {
    return name;
  }
  return volumeLabel.empty() ? "card" : volumeLabel;
}

std::string offloadPlaceProblem(const std::vector<std::string>& paths,
                                const std::vector<std::string>& dests, const std::string& json) {
  for (const std::string& dest : dests) {
    const EntryInfo info = inspectEntry(dest);
    if (info.exists && !isFolder(dest)) return dest + ": not a folder";
    const std::string parent = parentOf(dest);
    if (!info.exists && !isFolder(parent.empty() ? "." : parent)) {
      return dest + ": no folder can be made there (its parent is missing)";
    }
  }
  std::vector<Place> cards;
  for (const std::string& path : paths) cards.push_back(placeOf(path));
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < paths.size(); ++j) {
      if (i != j && placeLiesWithin(cards[j], cards[i]) &&
          (j > i || !placeLiesWithin(cards[i], cards[j]))) {
        return paths[j] + " is " + paths[i] + " or lies inside it: give each card once";
      }
    }
  }
  std::vector<Place> tos;
  for (const std::string& dest : dests) tos.push_back(placeOf(dest));
  for (size_t d = 0; d < dests.size(); ++d) {
    for (size_t p = 0; p < paths.size(); ++p) {
      const std::string problem = destProblem(dests[d], tos[d], paths[p], cards[p]);
      if (!problem.empty()) return problem;
    }
    for (size_t e = 0; e < d; ++e) {
      if (placeLiesWithin(tos[d], tos[e]) || placeLiesWithin(tos[e], tos[d])) {
        return "--to " + dests[d] + " and --to " + dests[e] +
               " are one folder, or one lies inside the other: give each drive once";
      }
    }
  }
  if (!json.empty() && json != "-") {
    const Place summary = placeOf(json);
    for (size_t p = 0; p < paths.size(); ++p) {
      if (placeLiesWithin(summary, cards[p])) {
        return "--json " + json + " lies inside " + paths[p] + kAnotherDisk;
      }
    }
  }
  return "";
}

EarlierOffload judgeFolder(const CardOffload& card, const std::string& folder,
                           DestinationCopy& copy) {
  MhlHistory history;
  switch (readHistory(folder, history)) {
    case MhlRead::Read:
      break;
    case MhlRead::NoHistory:
      return holdsNothing(folder, false) ? EarlierOffload::Nothing : EarlierOffload::NotOurs;
    case MhlRead::ReadFailed:
    case MhlRead::Malformed:
    case MhlRead::Altered:
      return EarlierOffload::NotOurs;
  }
  std::vector<std::string> names;
  if (!forEachFolderEntry(joinPath(folder, kMhlFolder), collectName, &names)) {
    return EarlierOffload::NotOurs;
  }
  std::vector<Journal> journals;
  std::vector<std::string> journalNames;
  for (const std::string& name : names) {
    if (!isJournalName(name)) continue;
    std::string text;
    Journal journal;
    if (readWholeFile(joinPath(joinPath(folder, kMhlFolder), name), text) != Whole::Read ||
        !parseJournal(text, journal)) {
      return EarlierOffload::NotOurs;
    }
    journals.push_back(journal);
    journalNames.push_back(name);
  }
  bool ours = !journals.empty();
  std::string volume;
  std::map<std::string, EarlierCopy> earlier;
  for (const MhlGeneration& generation : history.generations) {
    if (generation.process != MhlProcess::Transfer) continue;
    const bool mine = generation.toolName == kToolName &&
                      (!generation.sourcePath.empty() || !generation.sourceVolume.empty());
    ours = ours || mine;
    if (mine && !generation.sourceVolume.empty()) volume = generation.sourceVolume;
    for (const MhlFile& file : generation.files) {
      EarlierCopy record;
      record.size = file.size;
      record.modified = nanosecondsOf(file.modified);
      record.sealed = true;
      if (!ourHash(file, record.format, record.hash)) continue;
      earlier[file.path] = record;
    }
  }
  if (!ours) return EarlierOffload::NotOurs;
  takeCopyFacts(joinPath(folder, kMhlFolder), names, earlier);
  for (const Journal& journal : journals) {
    if (!journal.sourceVolume.empty()) volume = journal.sourceVolume;
    for (const JournalRecord& line : journal.records) {
      EarlierCopy record;
      record.size = line.size;
      record.modified = line.modified;
      record.format = line.format;
      record.hash = line.hash;
      record.hashed = line.hashed;
      record.hasCopy = line.hasCopy;
      record.copy = line.copy;
      earlier[line.path] = record;
    }
  }
  if (!volume.empty() && !card.volume.id.empty() && volume != card.volume.id) {
    return EarlierOffload::OtherCard;
  }
  for (const auto& record : earlier) {
    if (!unchangedOnCard(card, record.first, record.second)) return EarlierOffload::OtherCard;
  }
  // Nothing recorded and no volume to go by: only a folder that holds
  // nothing but its history can be nobody else's.
  if (earlier.empty() && (volume.empty() || card.volume.id.empty()) &&
      !holdsNothing(folder, true)) {
    return EarlierOffload::OtherCard;
  }
  copy.history = history;
  copy.earlier = earlier;
  copy.earlierJournals = journalNames;
  return EarlierOffload::ThisCard;
}

void chooseCopyFolder(CardOffload& card, DestinationCopy& copy, std::set<std::string>& claimed) {
  if (!isFolder(copy.to)) {
    const CreateOutcome made = makeFolder(copy.to);
    if (made != CreateOutcome::Created &&
        !(made == CreateOutcome::NameTaken && isFolder(copy.to))) {
      copy.problem = DestinationProblem::NotMade;
      return;
    }
  }
  for (int n = 1; n <= kMostNames && copy.folder.empty(); ++n) {
    const std::string name = n == 1 ? card.name : card.name + "-" + std::to_string(n);
    const std::string folder = joinPath(copy.to, name);
    const std::string key = realFolder(folder);
    if (claimed.count(key) != 0) continue;
    const EntryInfo info = inspectEntry(folder);
    if (info.lookFailed) continue;
    bool fresh = false;
    if (!info.exists) {
      switch (makeFolder(folder)) {
        case CreateOutcome::Created:
          fresh = true;
          break;
        case CreateOutcome::NameTaken:  // made meanwhile: looked at as any other
          break;
        case CreateOutcome::Refused:
        case CreateOutcome::Failed:
          copy.problem = DestinationProblem::NotMade;
          return;
      }
    } else if (!info.isFolder) {
      continue;
    }
    if (!fresh) {
      switch (judgeFolder(card, folder, copy)) {
        case EarlierOffload::ThisCard:
          copy.resumed = true;
          break;
        case EarlierOffload::Nothing:
          break;
        case EarlierOffload::OtherCard:
        case EarlierOffload::NotOurs:
          if (copy.passedOver.empty()) copy.passedOver = folder;
          continue;
      }
    }
    copy.folder = folder;
    copy.rootName = name;
    claimed.insert(key);
  }
  if (copy.folder.empty()) {
    copy.problem = DestinationProblem::NoNameLeft;
    return;
  }
  copy.lock.reset(new FolderLock);
  if (lockFolder(*copy.lock, copy.folder) == FolderLockOutcome::HeldByAnotherRun) {
    copy.problem = DestinationProblem::AnotherRun;
    return;
  }
  removeStaleTemporaries(copy.folder);
  if (!beginJournal(card, copy)) copy.problem = DestinationProblem::NotBegun;
}
