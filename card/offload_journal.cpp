// Plain text, one record a line: a journal is read back only by us.
#include "card/offload_journal.h"

#include <cstdio>
#include <cstring>

#include "card/text.h"

namespace {

// The journal's first line, newline included; parseJournal compares the text's start with it byte
// for byte, so a journal with another version number, or any other file, is refused before its
// lines are read.
constexpr char kFirstLine[] = "prorescue-card offload journal 1\n";
// The copies record's first line, which differs from kFirstLine, so parseJournal and
// parseCopiesRecord each refuse the other's text at its first line.
constexpr char kCopiesFirstLine[] = "prorescue-card verified copies 1\n";
// A line's fields: six of the record, then, when the copy's facts were
// had, "copy" and five of them.
constexpr size_t kRecordFields = 6;
constexpr size_t kCopyFields = 6;
// A journal's name is kPrefix, then kDigits lowercase hex digits, then kSuffix: 15 + 16 + 8 = 39
// characters, which isJournalName checks exactly.
constexpr char kPrefix[] = "prorescue-card-";
constexpr char kSuffix[] = ".journal";
constexpr size_t kDigits = 16;

// Reads two lowercase hex digits per byte, so "0aff" gives the bytes 0x0a and 0xff. An odd length,
// an uppercase digit or any other character is refused, and bytes changes only on success. "-"
// stands for the empty text, and an empty hex string also gives empty bytes.
bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex == "-") {
    bytes.clear();
    return true;
  }
  if (hex.size() % 2 != 0) return false;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value);
  }
  bytes.swap(out);
  return true;
}

// An empty text is written as "-", which fromHex reads back as empty, so an empty volume id still
// leaves a field between the spaces.
std::string hexOrDash(const std::string& text) {
  return text.empty() ? "-" : hexBytes(text);
}

// Splits on every single space and keeps empty fields: "a  b" gives "a", "", "b", and "" gives one
// empty field. parseRecord and parseJournal then count fields exactly, so a doubled or trailing
// space changes the count.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

// Accepts only 1 to 20 decimal digits, with no sign or spaces. value is overwritten even when the
// text is refused.
bool parseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    // A wrap shows up as next / 10 differing from value. For "18446744073709551616", the last step
    // wraps next to 0, and 0 / 10 differs from 1844674407370955161, so the text is refused.
    if (next / 10 != value) return false;
    value = next;
  }
  return true;
}

// A leading '-' is taken off and the rest is read by parseNumber, so "-" alone and "--5" are
// refused. Either sign takes magnitudes up to INT64_MAX.
bool parseSigned(const std::string& text, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parseNumber(negative ? text.substr(1) : text, magnitude) || magnitude > INT64_MAX) {
    return false;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The caller must make sure parts holds at least at + 6 fields. The facts are filled in order, so
// on a refusal some of them may already hold new values.
bool parseCopyFacts(const std::vector<std::string>& parts, size_t at, EntryFacts& facts) {
  return parts[at] == "copy" && parseNumber(parts[at + 1], facts.device) &&
         parseNumber(parts[at + 2], facts.fileId) && parseNumber(parts[at + 3], facts.size) &&
         parseSigned(parts[at + 4], facts.modified) && parseSigned(parts[at + 5], facts.changed);
}

// A record line is "file", size, modified, format:hash, hashed nanoseconds and hex path. It may be
// followed by "copy" and five numbers that give the copy's device, fileId, size, modified and
// changed times.
bool parseRecord(const std::string& line, JournalRecord& record) {
  const std::vector<std::string> parts = fields(line);
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t hashed = 0;
  // Whether the copy's facts are present is decided by the field count alone. With twelve fields,
  // field six must then be "copy", so "kopy" or a bare number there makes the line damage.
  record.hasCopy = parts.size() == kRecordFields + kCopyFields;
  if (record.hasCopy && !parseCopyFacts(parts, kRecordFields, record.copy)) return false;
  // Any field count other than six or twelve is refused here before parts[1] onward is read. An
  // empty path is refused too, since journalLine always writes one.
  if ((parts.size() != kRecordFields && !record.hasCopy) || parts[0] != "file" ||
      !parseNumber(parts[1], size) || !parseSigned(parts[2], modified) ||
      !parseSigned(parts[4], hashed) || !fromHex(parts[5], record.path) || record.path.empty()) {
    return false;
  }
  // The first colon splits format from hash, and both sides must be non-empty: "xxh64:0123" gives
  // "xxh64" and "0123", and any later colon stays in the hash.
  const size_t colon = parts[3].find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == parts[3].size()) return false;
  record.format = parts[3].substr(0, colon);
  record.hash = parts[3].substr(colon + 1);
  record.size = size;
  record.modified = modified;
  record.hashed = mhlTimeOf(hashed);
  return true;
}

}  // namespace

// Uppercase hex, a short digit run or an extra suffix such as ".tmp" all fail. This matches only
// what journalName writes.
bool isJournalName(const std::string& name) {
  const size_t prefix = sizeof kPrefix - 1;
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() != prefix + kDigits + suffix) return false;
  if (name.compare(0, prefix, kPrefix) != 0) return false;
  if (name.compare(prefix + kDigits, suffix, kSuffix) != 0) return false;
  for (size_t i = prefix; i < prefix + kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string journalName(uint64_t draw) {
  char digits[kDigits + 1];
  // %016llx zero-pads to exactly 16 lowercase digits for any 64-bit draw: 0xabcdef becomes
  // "0000000000abcdef". The buffer holds those 16 digits plus the terminator.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(draw));
  return std::string(kPrefix) + digits + kSuffix;
}

std::string journalHeader(const std::string& sourcePath, const std::string& sourceVolume) {
  return std::string(kFirstLine) + "source " + hexOrDash(sourcePath) + " " +
         hexOrDash(sourceVolume) + "\n";
}

// Writes the same field order that parseRecord reads. hashed goes out as nanoseconds, and
// parseRecord turns it back with mhlTimeOf.
std::string journalLine(const JournalRecord& record) {
  std::string line = "file " + std::to_string(record.size) + " " + std::to_string(record.modified) +
                     " " + record.format + ":" + record.hash + " " +
                     std::to_string(nanosecondsOf(record.hashed)) + " " + hexBytes(record.path);
  if (record.hasCopy) {
    const EntryFacts& copy = record.copy;
    line += " copy " + std::to_string(copy.device) + " " + std::to_string(copy.fileId) + " " +
            std::to_string(copy.size) + " " + std::to_string(copy.modified) + " " +
            std::to_string(copy.changed);
  }
  return line + "\n";
}

// journal is replaced only when the whole text reads. On any refusal the caller's Journal is left
// as it was.
bool parseJournal(const std::string& text, Journal& journal) {
  const size_t first = sizeof kFirstLine - 1;
  if (text.compare(0, first, kFirstLine) != 0) return false;
  Journal read;
  size_t at = first;
  bool sourceSeen = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // cut short by a kill: passed over
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The line after the first must be the source line, with exactly three fields, or the text is
    // no journal.
    if (!sourceSeen) {
      const std::vector<std::string> parts = fields(line);
      if (parts.size() != 3 || parts[0] != "source" || !fromHex(parts[1], read.sourcePath) ||
          !fromHex(parts[2], read.sourceVolume)) {
        return false;
      }
      sourceSeen = true;
      continue;
    }
    JournalRecord record;
    if (!parseRecord(line, record)) {
      // Only the last line can be torn; a bad line before it is damage.
      if (at < text.size()) return false;
      break;
    }
    read.records.push_back(record);
  }
  // A text holding only the first line, or one whose second line is unterminated, has no source
  // line and is refused.
  if (!sourceSeen) return false;
  journal = std::move(read);
  return true;
}

const char kCopiesRecordName[] = "prorescue-card.copies";

// A copies record has no source line; it is its first line followed by journal record lines.
std::string copiesRecord(const std::vector<JournalRecord>& records) {
  std::string text = kCopiesFirstLine;
  for (const JournalRecord& record : records) text += journalLine(record);
  return text;
}

// Unlike parseJournal, this tolerates nothing. A line with no newline, or any line that fails to
// parse, refuses the whole text, and records changes only on success. A text holding only the
// first line gives zero records.
bool parseCopiesRecord(const std::string& text, std::vector<JournalRecord>& records) {
  const size_t first = sizeof kCopiesFirstLine - 1;
  if (text.compare(0, first, kCopiesFirstLine) != 0) return false;
  std::vector<JournalRecord> read;
  size_t at = first;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    JournalRecord record;
    if (!parseRecord(text.substr(at, end - at), record)) return false;
    read.push_back(record);
    at = end + 1;
  }
  records.swap(read);
  return true;
}
