// An offload's journal: the card it copies and each file verified so far,
// a line each, flushed as each copy gets its real name. A run killed
// before it sealed its generation leaves it in the history's folder, so
// that the next run knows the folder is this card's and which copies are
// verified; a run that seals its generation removes it. The format's
// reference implementation reads only .mhl files there and passes it over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/mhl.h"
#include "platform/file.h"

struct JournalRecord {
  std::string path;  // from the copy's root, '/' between names
  uint64_t size = 0;
  int64_t modified = 0;  // the card file's, in nanoseconds since 1970 UTC
  std::string format;    // hashKindName
  std::string hash;
  MhlTime hashed;
  // The verified copy as it stood on its disk once named. A later run
  // skips the copy only while it still is so; a line without them (an
  // older version's, or a look that failed) has the copy verified again.
  bool hasCopy = false;
  EntryFacts copy;
};

struct Journal {
  std::string sourcePath;
  std::string sourceVolume;
  std::vector<JournalRecord> records;
};

// "prorescue-card-<16 hex digits>.journal", drawn anew by each run.
bool isJournalName(const std::string& name);
std::string journalName(uint64_t draw);

// The journal's first lines, and a line for one record. Names and hashes
// are written in hex, so that any byte of a name reads back.
std::string journalHeader(const std::string& sourcePath, const std::string& sourceVolume);
std::string journalLine(const JournalRecord& record);
// False when text is not a journal; a last line cut short (the run killed
// while writing it) is passed over.
bool parseJournal(const std::string& text, Journal& journal);

// The record a sealed offload leaves in the history's folder for the next
// run: each copy it vouches for, with the facts of the copy, as journal
// lines. The journals go once sealed, and ASC MHL has no place for these.
extern const char kCopiesRecordName[];
std::string copiesRecord(const std::vector<JournalRecord>& records);
// False when text is not such a record, whole (it is published whole).
bool parseCopiesRecord(const std::string& text, std::vector<JournalRecord>& records);
