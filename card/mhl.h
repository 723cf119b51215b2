// The ASC MHL v2.0 record of an offload: a history in <root>/ascmhl/ of
// numbered generation files, each listing files (path from the root, size,
// last modification, hashes with what was done), sealed by the chain file
// ascmhl_chain.xml, which names every generation with its C4 ID.
//
// The writer makes bytes in memory, so that writing a record cannot fail
// halfway: the caller publishes the generation file, then the chain, each
// whole or absent (platform/publish.h). A run stopped between the two
// leaves a generation the chain does not seal, which the reader reports
// and never trusts. The reader reads our own histories, and the reference
// implementation's, back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "card/hashing.h"

constexpr const char* kMhlFolder = "ascmhl";
constexpr const char* kMhlChainName = "ascmhl_chain.xml";

// A moment in UTC.
struct MhlTime {
  int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
  uint32_t nanoseconds = 0;  // within that second
  bool operator==(const MhlTime& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
  bool operator!=(const MhlTime& other) const { return !(*this == other); }
};
// A time from nanoseconds since 1970 UTC (modifiedSinceEpoch of a file's
// identity), and back.
MhlTime mhlTimeOf(int64_t nanosecondsSinceEpoch);
int64_t nanosecondsOf(const MhlTime& time);
// The time as XML writes it, in UTC: "2026-12-14T00:09:47Z", with the
// fraction of a second (up to nine digits, trailing zeros dropped) when it
// has one. Years are kept within 0001 to 9999.
std::string mhlDateText(const MhlTime& time);
// Reads a date as ASC MHL tools write it, with "Z", an offset from UTC or
// no zone (taken as UTC); false for anything else.
bool parseMhlDate(const std::string& text, MhlTime& time);

// Transfer: the files were copied into the root from elsewhere (an
// offload). InPlace: they were hashed where they lie (the rescue's outputs
// added beside the copy).
enum class MhlProcess { Transfer, InPlace };
// Original: hashed for the first time in this history. Verified: hashed
// again and equal to an earlier generation's hash. Failed: hashed again and
// different.
enum class MhlAction { Original, Verified, Failed };

struct MhlHash {
  // The format's element name: "xxh64", "xxh3", "xxh128" (hashKindName), or
  // another kind read from a history ("md5", "sha1", "c4").
  std::string format;
  std::string value;  // as written: lowercase hexadecimal, or a C4 ID
  MhlAction action = MhlAction::Original;
  MhlTime date;  // when it was hashed
};

struct MhlFile {
  std::string path;  // from the history's root, '/' between names, UTF-8
  uint64_t size = 0;
  MhlTime modified;
  std::vector<MhlHash> hashes;  // at least one
};

struct MhlRescue {
  std::string folder;  // "" for the root itself
  std::string log;     // the log's name in folder
  int exitCode = -1;
};

struct MhlGeneration {
  uint32_t number = 0;   // 1 for the first; from the file name when read
  std::string fileName;  // in ascmhl/, generationFileName's form
  // Who wrote it: the creator information every generation carries.
  MhlTime created;
  std::string hostName;
  std::string toolName;
  std::string toolVersion;
  MhlProcess process = MhlProcess::Transfer;
  // Patterns (gitignore's form, as the reference implementation reads
  // them) of names the history does not list. The ascmhl folder is always
  // among them, whether or not given here.
  std::vector<std::string> ignore;
  std::vector<MhlFile> files;
  // Where the files came from (an offload's card folder as the run named
  // it, and whatever else the caller knows of the card, such as its
  // volume's serial), in metadata of our own; empty when not said.
  std::string sourcePath;
  std::string sourceVolume;
  // The rescues whose outputs this generation records, in the same
  // metadata: each clip folder (from the root, as paths are), its log and
  // the tool's exit code, so that a later run knows what is done.
  std::vector<MhlRescue> rescues;
};

// One generation as the chain seals it.
struct MhlLink {
  uint32_t number = 0;
  std::string fileName;  // in ascmhl/
  std::string c4;        // the C4 ID of the generation file's bytes
};

// "NNNN_<root name>_YYYY-MM-DD_HHMMSSZ.mhl", created in UTC. Characters of
// rootName that a file name or XML cannot hold on every system become '_'.
std::string generationFileName(uint32_t number, const std::string& rootName,
                               const MhlTime& created);
// The generation file's bytes; false, with bytes untouched, when a text
// (a path, the host name, the tool's name) is not one XML can hold
// (xmlCanHold), a file has no hash, or a hash is of a format the record
// has no element for.
bool writeGeneration(const MhlGeneration& generation, std::string& bytes);
// The chain file's bytes, listing links in order.
std::string writeChain(const std::vector<MhlLink>& links);

// Reading our own records back: false when bytes are not a generation (or
// a chain) this reader understands. Directory hashes and references of
// other tools' records are passed over.
bool parseGeneration(const std::string& bytes, MhlGeneration& generation);
bool parseChain(const std::string& bytes, std::vector<MhlLink>& links);

struct MhlHistory {
  std::vector<MhlLink> chain;
  // The generations the chain seals, in its order, each read and equal to
  // its C4 ID.
  std::vector<MhlGeneration> generations;
  // Generation files in ascmhl/ that the chain does not name: written by
  // a run that stopped before it sealed them. Never trusted, but their
  // numbers are not given again.
  std::vector<std::string> unsealed;
  // The number the next generation takes.
  uint32_t nextNumber() const;
};

enum class MhlRead {
  Read,        // history holds it (an ascmhl folder without a chain reads as no generation)
  NoHistory,   // root has no ascmhl folder
  ReadFailed,  // a file of the history could not be read (an I/O error)
  Malformed,   // a file is not a record this reader understands
  Altered,     // a generation the chain names is missing or differs from its C4 ID
};
// Reads the history of the folder root through the file layer.
MhlRead readHistory(const std::string& root, MhlHistory& history);

// Whether a generation can list a file of that path (from the root, '/'
// between names): UTF-8 that XML holds, and no name "ascmhl" in it.
bool mhlCanList(const std::string& path);

// Each path's record in the latest generation that lists it.
std::map<std::string, const MhlFile*> latestRecords(const MhlHistory& history);
// The file's hash of that kind, or null.
const MhlHash* hashOfKind(const MhlFile& file, HashKind kind);

// The next generation of a history, ready to publish: its file (in
// ascmhl/) and the chain that seals it after the earlier ones.
struct MhlNextGeneration {
  std::string fileName;
  std::string bytes;
  std::string chainBytes;
};
// Numbers and names generation (rootName: the history root's own name) as
// history's next, and writes it and the chain; false as writeGeneration.
bool prepareNextGeneration(const MhlHistory& history, MhlGeneration generation,
                           const std::string& rootName, MhlNextGeneration& next);
