// --to: the whole card offloaded once to every destination. Each file of
// the card is read once, hashed as it is read, written to each
// destination under a temporary name of our own, flushed, read back from
// the destination's storage past the cache, and named only when its hash
// is the card's. Each destination's copy lies in DEST/<card name>/ with an
// ASC MHL history (ascmhl/) recording every verified file; a rerun takes
// up the same folder only when its history says it is this card's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card/card_tree.h"
#include "card/hashed_copy.h"
#include "card/hashing.h"
#include "card/mhl.h"
#include "card/offload_journal.h"
#include "platform/file.h"

// What became of one card file in one destination.
enum class FileCopyState {
  Pending,         // not reached (the run was interrupted first)
  Verified,        // copied by this run, read back from the disk equal, named
  Skipped,         // verified and recorded by an earlier run, unchanged since
  NotCopied,       // not a plain file or folder, or not listed (CardEntryKind)
  ReadFailed,      // the card could not be read
  ChangedOnCard,   // changed while it was read, or since an earlier run recorded it
  DiskFull,        // the destination ran out of room
  FileTooLarge,    // larger than the destination's file system takes (FAT32)
  NameRefused,     // a name the destination's file system will not hold
  WriteFailed,     // another failure writing the destination
  Mismatch,        // read back from the destination's storage, it differs
  ReadBackFailed,  // it could not be read back
  NoFolder,        // its folder could not be made, or no copy folder was had
  NotRecordable,   // copied and verified, but ASC MHL cannot hold its name (not UTF-8)
  Interrupted,     // stopped in the middle of it
};
// Whether the file is safe in that destination: copied and verified, now
// or by an earlier run.
bool isSafe(FileCopyState state);

// Why a destination takes no copy of the card at all.
enum class DestinationProblem {
  None,
  NotMade,     // DEST, or its folder for the card, could not be made
  AnotherRun,  // another prorescue-card run is offloading into that folder
  NoNameLeft,  // every name for the card's folder holds another card's copy
  NotBegun,    // its journal could not be begun (a full or read-only disk?)
};

// The record of what the earlier runs verified, by path from the copy's root.
struct EarlierCopy {
  uint64_t size = 0;
  int64_t modified = 0;
  std::string format;
  std::string hash;
  MhlTime hashed;
  bool sealed = false;  // in a generation (else only in a journal)
  // The copy as the run that verified it left it (see JournalRecord):
  // without them, or when the copy is no longer so, it is verified again.
  bool hasCopy = false;
  EntryFacts copy;
};

struct DestinationCopy {
  std::string to;        // DEST as given
  std::string folder;    // DEST/<name> chosen; "" when none
  std::string rootName;  // its own name
  DestinationProblem problem = DestinationProblem::None;
  bool resumed = false;    // an earlier offload of this card was taken up
  std::string passedOver;  // the first folder of the card's name that held another card
  MhlHistory history;
  std::vector<std::string> earlierJournals;  // names in ascmhl/, removed once sealed
  std::map<std::string, EarlierCopy> earlier;
  std::vector<FileCopyState> states;  // one per entry of the card
  std::vector<MhlFile> records;       // what this run's generation lists
  // Each copy verified by this run or skipped as an earlier run's, with
  // its facts, for the record the next run reads (kCopiesRecordName).
  std::map<std::string, JournalRecord> vouched;
  // This run's journal, open for appending while the copy goes on.
  File journal;
  std::string journalName;
  uint64_t journalEnd = 0;
  bool journalBroken = false;
  std::set<std::string> foldersWritten;  // entry folders ("" for the root)
  std::unique_ptr<FolderLock> lock;
  // The generations this run sealed: the card's files, and the rescues'
  // outputs ("" when it had nothing new, or failed).
  std::string generation;
  std::string rescueGeneration;
  bool rescueRecordFailed = false;
  bool recordFailed = false;
  uint64_t bytesVerified = 0;  // this run
};

struct CardOffload {
  std::string path;  // as given
  std::string real;  // its real path
  std::string name;  // of its folders in each DEST
  VolumeInfo volume;
  bool walked = false;
  std::vector<CardEntry> entries;
  std::map<std::string, size_t> indexOf;      // of each entry, by its path
  std::vector<uint64_t> sizes;                // per entry: a file's size when planned
  std::vector<int64_t> modified;              // and its modification, ns since 1970
  std::vector<DestinationCopy> destinations;  // one per --to, in order
  // The card's folder as it was planned, and whether it went away while
  // it was copied (pulled, unmounted): then a read that failed is no
  // failing card, and the files not read wait for it to come back.
  bool rootKnown = false;
  FileIdentity root;
  bool wentAway = false;
};

// Whether a file's state comes of its card going away: a read that
// failed, or a file that could no longer be found by its name once read.
bool lostWithCard(const CardOffload& card, FileCopyState state);

struct OffloadProgress;

// Walks the card, names it, and chooses and begins its folder in each
// destination (taking up an earlier offload of the same card, else a new
// folder), deciding which files earlier runs already verified.
void planOffload(CardOffload& card, const std::vector<std::string>& dests,
                 std::set<std::string>& claimed);
// The bytes still to read from the card and from the destinations, and
// of those from the card.
uint64_t workOf(const CardOffload& card);
uint64_t cardBytesToRead(const CardOffload& card);
// Copies and verifies every file that still needs it.
void copyCard(CardOffload& card, HashKind kind, OffloadBuffer& buffer, OffloadProgress& progress);
// Seals what was verified as a generation of each destination's history,
// and lets the folders go (even when the run was interrupted).
void sealOffload(CardOffload& card);

// How a card path maps into one destination's copy.
std::string copyPathOf(const CardOffload& card, size_t destination, const std::string& entry);
// The entry's path from the card's root for a folder found under card.path
// ("" for the root itself); false when folder does not lie there.
bool entryOfFolder(const CardOffload& card, const std::string& folder, std::string& entry);
