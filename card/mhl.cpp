// See mhl.h. The element names, their order and the namespaces are those
// of the format's schemas (ASCMHL.xsd, ASCMHLDirectory.xsd).
#include "card/mhl.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "card/c4.h"
#include "card/mhl_xml.h"
#include "platform/file.h"

namespace {

// These are written as the default namespace of the generation root and of the chain root.
constexpr const char* kHashListNamespace = "urn:ASC:MHL:v2.0";
constexpr const char* kDirectoryNamespace = "urn:ASC:MHL:DIRECTORY:v2.0";
// Our own metadata (the card a history came from), which other readers pass over.
constexpr const char* kOwnNamespace = "urn:prorescue:offload:1";
// Patterns every history of ours carries, as the reference implementation's
// own default: its folder, at any depth.
const char* const kAlwaysIgnored[] = {"ascmhl", "ascmhl/"};
// The hash elements in the schema's order.
const char* const kHashFormats[] = {"c4", "md5", "sha1", "xxh128", "xxh3", "xxh64"};
// A generation of a million files is some 300 MB; nothing of ours is near.
constexpr uint64_t kLargestRecord = uint64_t{1} << 30;

// The limits are what a four-digit year can show. clamped() pins times to them before formatting.
constexpr int64_t kSecondsPerDay = 86400;
// 0001-01-01 and 9999-12-31T23:59:59, in seconds from 1970.
constexpr int64_t kEarliest = -62135596800;
constexpr int64_t kLatest = 253402300799;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the end. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. (153*index+2)/5 gives the days before that month in a March-based year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The division is floored so that times before 1970 land on the right day. -1 second gives days=-1
// and rest=86399, which is 1969-12-31T23:59:59.
Civil civilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // The day count is shifted so that it starts at 0000-03-01, the start of the 400-year eras used
  // below.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The leap days of the 4-, 100- and 400-year cycles are taken out before dividing by 365, so
  // each year of the era comes out whole.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil civil;
  civil.day = doy - (153 * mp + 2) / 5 + 1;
  // Month indices 0 to 9 are March to December, and 10 and 11 are January and February. Those two
  // also add one to the year.
  civil.month = mp < 10 ? mp + 3 : mp - 9;
  civil.year = static_cast<int64_t>(yoe) + era * 400 + (civil.month <= 2);
  civil.hour = static_cast<unsigned>(rest / 3600);
  civil.minute = static_cast<unsigned>(rest / 60 % 60);
  civil.second = static_cast<unsigned>(rest % 60);
  return civil;
}

// A time before year 1 becomes the earliest second with no fraction. A time past year 9999 becomes
// the last second with 999999999 nanoseconds.
MhlTime clamped(const MhlTime& time) {
  if (time.seconds < kEarliest) return MhlTime{kEarliest, 0};
  if (time.seconds > kLatest) return MhlTime{kLatest, 999999999};
  return time;
}

// Exactly count ASCII digits must stand at position at. It fails if the text is too short or any
// character is not a digit. value may be partly written on failure.
bool digitsAt(const std::string& text, size_t at, size_t count, int64_t& value) {
  if (text.size() < at + count) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Only unsigned decimals are accepted, with no sign or spaces and at most 20 digits. Overflow is
// checked before each multiply, so "18446744073709551616" fails rather than wrapping.
bool parseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A generation file's number: its leading digits, at least four, then '_'.
bool generationNumberOf(const std::string& fileName, uint32_t& number) {
  // The number is read from the leading run of digits only.
  size_t digits = 0;
  while (digits < fileName.size() && fileName[digits] >= '0' && fileName[digits] <= '9') ++digits;
  uint64_t value = 0;
  // Four to nine digits followed by '_' are required. "0012_x.mhl" gives 12, while "123_x.mhl" and
  // "0012x.mhl" fail. With at most nine digits the value stays below 2^32.
  if (digits < 4 || digits > 9 || digits >= fileName.size() || fileName[digits] != '_' ||
      !parseUnsigned(fileName.substr(0, digits), value)) {
    return false;
  }
  // The ending is compared case-sensitively, so ".MHL" is not a generation file.
  const std::string ending = ".mhl";
  if (fileName.size() < ending.size() ||
      fileName.compare(fileName.size() - ending.size(), ending.size(), ending) != 0) {
    return false;
  }
  number = static_cast<uint32_t>(value);
  return true;
}

// A path from the root the format can name: names joined by '/', none empty,
// "." or "..", and none inside an ascmhl folder, which every history ignores.
bool isListablePath(const std::string& path) {
  // The path is split on '/', and each name is checked for empty, ".", ".." or the history folder.
  // Because of the empty-name check, "/a", "a/" and "a//b" all fail.
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // When no slash is left, slash - start wraps to a huge count, and substr takes the rest of the
    // path.
    const std::string name = path.substr(start, slash - start);
    if (name.empty() || name == "." || name == ".." || name == kMhlFolder) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A chain names files in ascmhl/ itself.
bool isPlainFileName(const std::string& name) {
  // A chain entry may not hold '/' or '\\', so it can only name an entry directly inside the
  // history folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// The index serves two purposes: it is the sort key that puts hashes in schema order, and SIZE_MAX
// marks any element name that is not a hash format.
size_t formatRank(const std::string& format) {
  for (size_t i = 0; i < sizeof kHashFormats / sizeof kHashFormats[0]; ++i) {
    if (format == kHashFormats[i]) return i;
  }
  return SIZE_MAX;
}

const char* actionName(MhlAction action) {
  switch (action) {
    case MhlAction::Original:
      return "original";
    case MhlAction::Verified:
      return "verified";
    case MhlAction::Failed:
      return "failed";
  }
  return "";
}

const char* processName(MhlProcess process) {
  switch (process) {
    case MhlProcess::Transfer:
      return "transfer";
    case MhlProcess::InPlace:
      return "in-place";
  }
  return "";
}

// The text is escaped but name is inserted raw, so callers pass only fixed element names.
void element(std::string& out, const char* indent, const char* name, const std::string& text) {
  out += indent;
  out += std::string("<") + name + ">" + xmlEscaped(text) + "</" + name + ">\n";
}

// Everything is checked before writeGeneration emits a byte, so a refused generation yields no
// partial document. The exit code range 0 to 255 matches what parseGeneration accepts back.
bool writableTexts(const MhlGeneration& generation) {
  const std::string* texts[] = {&generation.hostName, &generation.toolName, &generation.toolVersion,
                                &generation.sourcePath, &generation.sourceVolume};
  for (const std::string* text : texts) {
    if (!xmlCanHold(*text)) return false;
  }
  for (const std::string& pattern : generation.ignore) {
    if (pattern.empty() || !xmlCanHold(pattern)) return false;
  }
  for (const MhlRescue& rescue : generation.rescues) {
    if (!xmlCanHold(rescue.folder) || !xmlCanHold(rescue.log) || rescue.exitCode < 0 ||
        rescue.exitCode > 255) {
      return false;
    }
  }
  // Paths must be unique within a generation, and each file needs at least one hash with every
  // format known and used once.
  std::set<std::string> paths;
  for (const MhlFile& file : generation.files) {
    if (!isListablePath(file.path) || !xmlCanHold(file.path) || file.hashes.empty()) return false;
    if (!paths.insert(file.path).second) return false;
    std::set<std::string> formats;
    for (const MhlHash& hash : file.hashes) {
      if (formatRank(hash.format) == SIZE_MAX || !formats.insert(hash.format).second) return false;
      if (hash.value.empty() || !xmlCanHold(hash.value)) return false;
    }
  }
  return true;
}

// Hashes are written in schema order whatever order the caller gave: xxh64 and c4 come out as c4,
// then xxh64. Because writableTexts made the formats unique, the unstable sort still gives one
// fixed order.
void writeFile(std::string& out, const MhlFile& file) {
  out += "    <hash>\n";
  out += "      <path size=\"" + std::to_string(file.size) + "\" lastmodificationdate=\"" +
         mhlDateText(file.modified) + "\">" + xmlEscaped(file.path) + "</path>\n";
  std::vector<const MhlHash*> hashes;
  for (const MhlHash& hash : file.hashes) hashes.push_back(&hash);
  std::sort(hashes.begin(), hashes.end(), [](const MhlHash* a, const MhlHash* b) {
    return formatRank(a->format) < formatRank(b->format);
  });
  for (const MhlHash* hash : hashes) {
    out += "      <" + hash->format + " action=\"" + actionName(hash->action) + "\" hashdate=\"" +
           mhlDateText(MhlTime{hash->date.seconds, 0}) + "\">" + xmlEscaped(hash->value) + "</" +
           hash->format + ">\n";
  }
  out += "    </hash>\n";
}

// A null text means the attribute was absent. Any value other than the three names fails the whole
// file.
bool parseAction(const std::string* text, MhlAction& action) {
  if (text == nullptr || *text == "original") {
    action = MhlAction::Original;  // the schema lets it be left out
  } else if (*text == "verified") {
    action = MhlAction::Verified;
  } else if (*text == "failed") {
    action = MhlAction::Failed;
  } else {
    return false;
  }
  return true;
}

// The path element must be present and non-empty. A missing size reads as 0, and a missing
// lastmodificationdate leaves file.modified as it was. Children that are not hash formats, such as
// path itself, are skipped. At least one hash must remain.
bool parseFile(const XmlElement& hash, MhlFile& file) {
  const XmlElement* path = hash.child("path");
  if (path == nullptr || path->text.empty()) return false;
  file.path = path->text;
  uint64_t size = 0;
  const std::string* sizeText = path->attribute("size");
  if (sizeText != nullptr && !parseUnsigned(*sizeText, size)) return false;
  file.size = size;
  const std::string* modified = path->attribute("lastmodificationdate");
  if (modified != nullptr && !parseMhlDate(*modified, file.modified)) return false;
  for (const XmlElement& child : hash.children) {
    if (formatRank(child.name) == SIZE_MAX) continue;
    MhlHash entry;
    entry.format = child.name;
    entry.value = child.text;
    if (!parseAction(child.attribute("action"), entry.action)) return false;
    const std::string* date = child.attribute("hashdate");
    if (date != nullptr && !parseMhlDate(*date, entry.date)) return false;
    file.hashes.push_back(entry);
  }
  return !file.hashes.empty();
}

enum class WholeRead { Read, Missing, Failed, TooLarge };

// The failed flag from openForReading separates an entry that cannot be opened for lack of a file
// (Missing) from an I/O error (Failed). The size is checked against kLargestRecord before anything
// is allocated.
WholeRead readWhole(const std::string& path, std::string& bytes) {
  File file;
  bool failed = false;
  if (!file.openForReading(path, &failed)) return failed ? WholeRead::Failed : WholeRead::Missing;
  uint64_t size = 0;
  if (!file.seekToEnd(size) || !file.seek(0)) return WholeRead::Failed;
  if (size > kLargestRecord) return WholeRead::TooLarge;
  bytes.assign(static_cast<size_t>(size), '\0');
  // One byte more than the size said shows a file that grew meanwhile.
  char beyond = 0;
  const ReadResult got = file.read(&bytes[0], bytes.size());
  if (got.failed || got.count != bytes.size()) return WholeRead::Failed;
  // A further read must return zero bytes. A file that grew after the size was taken is treated as
  // Failed rather than read short.
  const ReadResult more = file.read(&beyond, 1);
  if (more.failed || more.count != 0) return WholeRead::Failed;
  // A failing close also counts as a failed read.
  return file.close() ? WholeRead::Read : WholeRead::Failed;
}

// This is the callback for forEachFolderEntry; context is the names vector that readHistory passes
// in.
void collectName(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
}

}  // namespace

// The split is floored, so -1 nanosecond becomes seconds -1 with 999999999 nanoseconds, keeping
// the fraction in 0..999999999.
MhlTime mhlTimeOf(int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return MhlTime{seconds, static_cast<uint32_t>(rest)};
}

int64_t nanosecondsOf(const MhlTime& time) {
  return time.seconds * 1000000000 + time.nanoseconds;
}

// Trailing zeros of the fraction are cut and a zero fraction is left out. Seconds 0 with 120000000
// nanoseconds gives "1970-01-01T00:00:00.12Z".
std::string mhlDateText(const MhlTime& time) {
  const MhlTime t = clamped(time);
  const Civil c = civilFromSeconds(t.seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out = text;
  // A nanosecond value of 1000000000 or more is not written at all.
  if (t.nanoseconds != 0 && t.nanoseconds < 1000000000) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", t.nanoseconds);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out + "Z";
}

// The layout is YYYY-MM-DDTHH:MM:SS, an optional fraction, then an optional Z or ±HH:MM. Text with
// no zone is read as UTC. Each field is range-checked on its own, not against its month, and
// daysFromCivil counts any excess day forward.
bool parseMhlDate(const std::string& text, MhlTime& time) {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
      text[10] != 'T' || !digitsAt(text, 11, 2, hour) || text[13] != ':' ||
      !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) {
    return false;
  }
  size_t at = 19;
  uint32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The first fraction digit is worth 100000000 nanoseconds, so ".5" gives 500000000. From the
    // tenth digit on, scale is 0, so extra digits are accepted but add nothing.
    uint32_t scale = 100000000;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanoseconds += static_cast<uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot with no digits after it is refused.
    if (at == first) return false;
  }
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int64_t hours = 0, minutes = 0;
    if (!digitsAt(text, at + 1, 2, hours) || text.size() < at + 6 || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, minutes) || hours > 14 || minutes > 59) {
      return false;
    }
    // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00Z. Hours above 14 are
    // refused.
    offset = (hours * 60 + minutes) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  }
  // Anything left after the zone fails the parse.
  if (at != text.size()) return false;
  time.seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                     kSecondsPerDay +
                 hour * 3600 + minute * 60 + second - offset;
  time.nanoseconds = nanoseconds;
  return true;
}

// Control bytes and <>:"/\|?* in the root name become '_'. The result is the number padded to at
// least four digits, '_', the cleaned name, and the clamped creation time as
// _YYYY-MM-DD_HHMMSSZ.mhl. Numbers 7 and 12345 give "0007" and "12345", both of which
// generationNumberOf reads back.
std::string generationFileName(uint32_t number, const std::string& rootName,
                               const MhlTime& created) {
  std::string name;
  for (const char c : rootName) {
    const auto byte = static_cast<unsigned char>(c);
    const bool refused =
        byte < 0x20 || byte == 0x7F || std::string("<>:\"/\\|?*").find(c) != std::string::npos;
    name += refused ? '_' : c;
  }
  // Here every byte of 0x80 or above becomes '_', leaving only ASCII.
  if (!xmlCanHold(name)) {
    // Bytes that are not UTF-8: the name is a label, not a path, so the
    // readable part is kept.
    std::string readable;
    for (const char c : name) readable += static_cast<unsigned char>(c) < 0x80 ? c : '_';
    name = readable;
  }
  const Civil c = civilFromSeconds(clamped(created).seconds);
  char text[64];
  std::snprintf(text, sizeof text, "_%04lld-%02u-%02u_%02u%02u%02uZ.mhl",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", number);
  return digits + std::string("_") + name + text;
}

// The document is built in a local string and swapped into bytes only on success, so bytes is
// untouched when the generation is refused. Sections follow the schema order: creatorinfo,
// processinfo, hashes, metadata.
bool writeGeneration(const MhlGeneration& generation, std::string& bytes) {
  if (!writableTexts(generation)) return false;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += std::string("<hashlist version=\"2.0\" xmlns=\"") + kHashListNamespace + "\">\n";
  out += "  <creatorinfo>\n";
  // creationdate is written in whole seconds.
  element(out, "    ", "creationdate", mhlDateText(MhlTime{generation.created.seconds, 0}));
  element(out, "    ", "hostname", generation.hostName);
  out += "    <tool version=\"" + xmlEscaped(generation.toolVersion) + "\">" +
         xmlEscaped(generation.toolName) + "</tool>\n";
  out += "  </creatorinfo>\n";
  out += "  <processinfo>\n";
  element(out, "    ", "process", processName(generation.process));
  out += "    <ignore>\n";
  // The fixed patterns come first, then the caller's patterns in their order. Duplicates are
  // skipped.
  std::vector<std::string> patterns(std::begin(kAlwaysIgnored), std::end(kAlwaysIgnored));
  for (const std::string& pattern : generation.ignore) {
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
      patterns.push_back(pattern);
    }
  }
  for (const std::string& pattern : patterns) element(out, "      ", "pattern", pattern);
  out += "    </ignore>\n";
  out += "  </processinfo>\n";
  // The hashes element is left out when there are no files.
  if (!generation.files.empty()) {
    std::vector<const MhlFile*> files;
    for (const MhlFile& file : generation.files) files.push_back(&file);
    // Sorting by path in byte order makes the same set of files give the same bytes, and so the
    // same c4 in the chain, whatever order the caller used.
    std::sort(files.begin(), files.end(),
              [](const MhlFile* a, const MhlFile* b) { return a->path < b->path; });
    out += "  <hashes>\n";
    for (const MhlFile* file : files) writeFile(out, *file);
    out += "  </hashes>\n";
  }
  const bool hasSource = !generation.sourcePath.empty() || !generation.sourceVolume.empty();
  // Each element of our own metadata carries its namespace as its own xmlns attribute, which is
  // the form parseGeneration looks for.
  if (hasSource || !generation.rescues.empty()) {
    out += "  <metadata>\n";
    if (hasSource) {
      out += std::string("    <source xmlns=\"") + kOwnNamespace + "\" path=\"" +
             xmlEscaped(generation.sourcePath) + "\" volume=\"" +
             xmlEscaped(generation.sourceVolume) + "\"/>\n";
    }
    for (const MhlRescue& rescue : generation.rescues) {
      out += std::string("    <rescue xmlns=\"") + kOwnNamespace + "\" folder=\"" +
             xmlEscaped(rescue.folder) + "\" log=\"" + xmlEscaped(rescue.log) + "\" exitcode=\"" +
             std::to_string(rescue.exitCode) + "\"/>\n";
    }
    out += "  </metadata>\n";
  }
  out += "</hashlist>\n";
  bytes.swap(out);
  return true;
}

// Links are written in the order given; element escapes each file name and c4.
std::string writeChain(const std::vector<MhlLink>& links) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += std::string("<ascmhldirectory xmlns=\"") + kDirectoryNamespace + "\">\n";
  for (const MhlLink& link : links) {
    out += "  <hashlist sequencenr=\"" + std::to_string(link.number) + "\">\n";
    element(out, "    ", "path", link.fileName);
    element(out, "    ", "c4", link.c4);
    out += "  </hashlist>\n";
  }
  out += "</ascmhldirectory>\n";
  return out;
}

// The result is built in a local record and moved in only on success, so generation is unchanged
// on failure. number and fileName are not in the document; they are kept from the values the
// caller set beforehand.
bool parseGeneration(const std::string& bytes, MhlGeneration& generation) {
  XmlElement root;
  if (!parseXml(bytes, root) || root.name != "hashlist") return false;
  const std::string* version = root.attribute("version");
  const XmlElement* creator = root.child("creatorinfo");
  const XmlElement* process = root.child("processinfo");
  if (version == nullptr || *version != "2.0" || creator == nullptr || process == nullptr) {
    return false;
  }
  MhlGeneration read;
  const XmlElement* created = creator->child("creationdate");
  const XmlElement* host = creator->child("hostname");
  const XmlElement* tool = creator->child("tool");
  if (created == nullptr || !parseMhlDate(created->text, read.created) || host == nullptr ||
      tool == nullptr) {
    return false;
  }
  read.hostName = host->text;
  read.toolName = tool->text;
  // A tool without a version attribute leaves toolVersion empty.
  if (const std::string* toolVersion = tool->attribute("version")) read.toolVersion = *toolVersion;
  const XmlElement* kind = process->child("process");
  if (kind == nullptr) return false;
  if (kind->text == "transfer") {
    read.process = MhlProcess::Transfer;
  } else if (kind->text == "in-place") {
    read.process = MhlProcess::InPlace;
  } else {
    return false;  // "flatten": a manifest of another kind, not a generation of ours to go on
  }
  if (const XmlElement* ignore = process->child("ignore")) {
    for (const XmlElement& pattern : ignore->children) {
      if (pattern.name == "pattern") read.ignore.push_back(pattern.text);
    }
  }
  if (const XmlElement* hashes = root.child("hashes")) {
    for (const XmlElement& entry : hashes->children) {
      if (entry.name != "hash") continue;  // directory hashes are passed over
      read.files.emplace_back();
      if (!parseFile(entry, read.files.back())) return false;
    }
  }
  if (const XmlElement* metadata = root.child("metadata")) {
    for (const XmlElement& entry : metadata->children) {
      // Only elements whose own xmlns attribute names our namespace are read; any other metadata
      // is passed over.
      const std::string* ns = entry.attribute("xmlns");
      if (ns == nullptr || *ns != kOwnNamespace) continue;
      if (entry.name == "source") {
        if (const std::string* path = entry.attribute("path")) read.sourcePath = *path;
        if (const std::string* volume = entry.attribute("volume")) read.sourceVolume = *volume;
      } else if (entry.name == "rescue") {
        const std::string* folder = entry.attribute("folder");
        const std::string* log = entry.attribute("log");
        const std::string* code = entry.attribute("exitcode");
        uint64_t value = 0;
        // A rescue must have all three attributes and an exit code of 0 to 255, or the whole
        // generation fails.
        if (folder == nullptr || log == nullptr || code == nullptr ||
            !parseUnsigned(*code, value) || value > 255) {
          return false;
        }
        read.rescues.push_back(MhlRescue{*folder, *log, static_cast<int>(value)});
      }
    }
  }
  read.number = generation.number;
  read.fileName = generation.fileName;
  generation = std::move(read);
  return true;
}

// Links are kept in document order. Each sequencenr must be between 1 and UINT32_MAX, and each
// path must be a plain file name. links is replaced only on success.
bool parseChain(const std::string& bytes, std::vector<MhlLink>& links) {
  XmlElement root;
  if (!parseXml(bytes, root) || root.name != "ascmhldirectory") return false;
  std::vector<MhlLink> read;
  for (const XmlElement& entry : root.children) {
    if (entry.name != "hashlist") continue;
    const XmlElement* path = entry.child("path");
    const XmlElement* c4 = entry.child("c4");
    const std::string* sequence = entry.attribute("sequencenr");
    uint64_t number = 0;
    if (path == nullptr || c4 == nullptr || sequence == nullptr ||
        !parseUnsigned(*sequence, number) || number == 0 || number > UINT32_MAX ||
        !isPlainFileName(path->text)) {
      return false;
    }
    read.push_back(MhlLink{static_cast<uint32_t>(number), path->text, c4->text});
  }
  links = std::move(read);
  return true;
}

// The next number is the highest taken by the chain or by any unsealed generation file, plus one;
// an empty history gives 1. A chain of 1 and 2 plus an unsealed "0004_x.mhl" gives 5, so a stray
// file's number is never reused.
uint32_t MhlHistory::nextNumber() const {
  uint32_t highest = 0;
  for (const MhlLink& link : chain) highest = std::max(highest, link.number);
  for (const std::string& name : unsealed) {
    uint32_t number = 0;
    if (generationNumberOf(name, number)) highest = std::max(highest, number);
  }
  return highest + 1;
}

// history is reset first. An absent folder gives NoHistory, and bad structure gives Malformed. A
// sealed file that is missing, too large or whose c4 does not match gives Altered. I/O errors give
// ReadFailed. Names are sorted, so unsealed comes out in name order.
MhlRead readHistory(const std::string& root, MhlHistory& history) {
  history = MhlHistory();
  const std::string folder = root + kPathSeparator + kMhlFolder;
  const EntryInfo info = inspectEntry(folder);
  if (info.lookFailed) return MhlRead::ReadFailed;
  if (!info.exists) return MhlRead::NoHistory;
  if (!info.isFolder) return MhlRead::Malformed;
  std::vector<std::string> names;
  if (!forEachFolderEntry(folder, collectName, &names)) return MhlRead::ReadFailed;
  std::sort(names.begin(), names.end());
  const std::string chainPath = folder + kPathSeparator + kMhlChainName;
  std::string bytes;
  // Without a chain file the chain stays empty, and every generation-named file counts as
  // unsealed.
  if (std::find(names.begin(), names.end(), kMhlChainName) != names.end()) {
    switch (readWhole(chainPath, bytes)) {
      case WholeRead::Read:
        break;
      case WholeRead::Missing:
        return MhlRead::Malformed;  // listed, yet not a plain file
      case WholeRead::Failed:
        return MhlRead::ReadFailed;
      case WholeRead::TooLarge:
        return MhlRead::Malformed;
    }
    if (!parseChain(bytes, history.chain)) return MhlRead::Malformed;
  }
  std::set<std::string> sealed;
  for (const MhlLink& link : history.chain) {
    MhlGeneration generation;
    // Each link's file name must carry its own sequence number, and no file may be sealed twice.
    if (!generationNumberOf(link.fileName, generation.number) || generation.number != link.number ||
        !sealed.insert(link.fileName).second) {
      return MhlRead::Malformed;
    }
    switch (readWhole(folder + kPathSeparator + link.fileName, bytes)) {
      case WholeRead::Read:
        break;
      case WholeRead::Missing:
        return MhlRead::Altered;
      case WholeRead::Failed:
        return MhlRead::ReadFailed;
      case WholeRead::TooLarge:
        return MhlRead::Altered;
    }
    // The c4 is taken over the raw bytes before any parsing, so a change to a single byte shows as
    // Altered rather than Malformed.
    if (c4Id(bytes) != link.c4) return MhlRead::Altered;
    generation.fileName = link.fileName;
    if (!parseGeneration(bytes, generation)) return MhlRead::Malformed;
    history.generations.push_back(std::move(generation));
  }
  for (const std::string& name : names) {
    uint32_t number = 0;
    // Names starting with "._" are skipped even when they look like generation files.
    if (name.compare(0, 2, "._") != 0 && generationNumberOf(name, number) &&
        sealed.count(name) == 0) {
      history.unsealed.push_back(name);
    }
  }
  return MhlRead::Read;
}

bool mhlCanList(const std::string& path) {
  return isListablePath(path) && xmlCanHold(path);
}

// Generations are walked in chain order, so a later record of a path replaces an earlier one. The
// pointers point into history and stay valid only while it is not changed.
std::map<std::string, const MhlFile*> latestRecords(const MhlHistory& history) {
  std::map<std::string, const MhlFile*> records;
  for (const MhlGeneration& generation : history.generations) {
    for (const MhlFile& file : generation.files) records[file.path] = &file;
  }
  return records;
}

// Matching is by name against hashKindName, so c4, md5 and sha1 records never match. The result is
// nullptr when the file has no hash of that kind.
const MhlHash* hashOfKind(const MhlFile& file, HashKind kind) {
  for (const MhlHash& hash : file.hashes) {
    if (hash.format == hashKindName(kind)) return &hash;
  }
  return nullptr;
}

// generation is taken by value and given the next number and its file name. The new chain is the
// old one plus a link holding the c4 of exactly the bytes returned, so the two must be stored
// together. Nothing is written to disk here. The result is false only when writeGeneration refuses
// the generation.
bool prepareNextGeneration(const MhlHistory& history, MhlGeneration generation,
                           const std::string& rootName, MhlNextGeneration& next) {
  generation.number = history.nextNumber();
  generation.fileName = generationFileName(generation.number, rootName, generation.created);
  std::string bytes;
  if (!writeGeneration(generation, bytes)) return false;
  std::vector<MhlLink> links = history.chain;
  links.push_back(MhlLink{generation.number, generation.fileName, c4Id(bytes)});
  next.fileName = generation.fileName;
  next.bytes = std::move(bytes);
  next.chainBytes = writeChain(links);
  return true;
}
