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

struct JournalRecord {
  std::string path;  // from the copy's root, '/' between names
  uint64_t size = 0;
  int64_t modified = 0;  // the card file's, in nanoseconds since 1970 UTC
  std::string format;    // hashKindName
  std::string hash;
  MhlTime hashed;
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
