/*
 * Checks the ASC MHL record in memory and on disk. It covers dates written and read back in UTC,
 * generation file names, and generations that parse back to what was written. It also covers the
 * writer's refusals, the chain, and histories read from a temporary folder. sampleGeneration
 * supplies a generation with awkward text (markup characters, a tab, a carriage return, non-ASCII
 * letters) and all three hash actions, and most tests change a copy of it. The on-disk tests
 * publish through publish, which writes the generation file and then the chain. They then check
 * what readHistory reports: generations in the chain's order, unsealed files, the next number, and
 * Altered, Malformed or ReadFailed when something is damaged or unreadable.
 */
#include "card/mhl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/c4.h"
#include "tests/support.h"

namespace {

using testing_support::TempDir;

// Each case must be written as its text and parsed back to the same time, including times before
// 1970 and leap days.
TEST(MhlDates, AreWrittenInUtcAndReadBack) {
  struct Case {
    MhlTime time;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{1709208000, 0}, "2024-02-29T12:00:00Z"},
      {{1797206987, 500000000}, "2026-12-14T00:09:47.5Z"},
      {{1797206987, 123456789}, "2026-12-14T00:09:47.123456789Z"},
      {{1797206987, 10000}, "2026-12-14T00:09:47.00001Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{4102444799, 0}, "2099-12-31T23:59:59Z"},
      {{-11644473600, 0}, "1601-01-01T00:00:00Z"},  // Windows' zero time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mhlDateText(c.time), c.text);
    // Both fields start at 7, so a parse that left either unset would show.
    MhlTime read{7, 7};
    ASSERT_TRUE(parseMhlDate(c.text, read)) << c.text;
    EXPECT_EQ(read, c.time) << c.text;
  }
  // mhlTimeOf floors to the second, so the nanoseconds stay below one second even for negative
  // input. For example, -1500000000 becomes {-2, 500000000}, and -2 seconds plus 500000000
  // nanoseconds gives back -1500000000.
  for (const int64_t nanoseconds :
       {int64_t{1797206987123456789}, int64_t{0}, int64_t{-1}, int64_t{-1500000000}}) {
    EXPECT_EQ(nanosecondsOf(mhlTimeOf(nanoseconds)), nanoseconds);
    EXPECT_LT(mhlTimeOf(nanoseconds).nanoseconds, 1000000000u);
  }
  // -1 nanosecond is second -1 plus 999999999 nanoseconds, so all nine digits are written.
  EXPECT_EQ(mhlDateText(mhlTimeOf(-1)), "1969-12-31T23:59:59.999999999Z");
  // Beyond what four digits of year hold: kept at the edge, never wrapped.
  EXPECT_EQ(mhlDateText(MhlTime{INT64_MAX, 0}), "9999-12-31T23:59:59.999999999Z");
  // Seconds far before year 1 clamp to the earliest writable moment, without a fraction.
  EXPECT_EQ(mhlDateText(MhlTime{INT64_MIN, 0}), "0001-01-01T00:00:00Z");
}

// Offsets are removed to reach UTC: +01:00 takes an hour off the local time, and -05:30 adds five
// and a half hours. A date with no zone is read as UTC.
TEST(MhlDates, ReadOtherToolsZonesAndRefuseTheRest) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanoseconds;
  };
  // The reference implementation writes local time with its offset.
  const Case good[] = {
      {"2026-12-14T01:09:47+01:00", 1797206987, 0},
      {"2026-12-13T18:39:47-05:30", 1797206987, 0},
      {"2026-12-14T00:09:47.256783+00:00", 1797206987, 256783000},
      {"2026-12-14T00:09:47", 1797206987, 0},
      {"2026-12-14T00:09:47.1234567891Z", 1797206987, 123456789},
  };
  for (const Case& c : good) {
    MhlTime time;
    ASSERT_TRUE(parseMhlDate(c.text, time)) << c.text;
    EXPECT_EQ(time, (MhlTime{c.seconds, c.nanoseconds})) << c.text;
  }
  // Each bad text breaks one rule: no time, a space for 'T', a month or minute out of range, an
  // empty fraction, a one-digit offset hour, trailing text, or no separators.
  const char* const bad[] = {"",
                             "2026-12-14",
                             "2026-12-14 00:09:47Z",
                             "2026-13-14T00:09:47Z",
                             "2026-12-14T00:61:47Z",
                             "2026-12-14T00:09:47.Z",
                             "2026-12-14T00:09:47+1:00",
                             "2026-12-14T00:09:47+01:00 ",
                             "2026-12-14T00:09:47ZZ",
                             "20261214T000947Z"};
  for (const char* text : bad) {
    MhlTime time;
    EXPECT_FALSE(parseMhlDate(text, time)) << text;
  }
}

TEST(MhlNames, GenerationFilesAreNumberedNamedAndDatedInUtc) {
  // The 999999999 nanoseconds do not round the name up: only whole seconds appear.
  const MhlTime created{1797206987, 999999999};
  EXPECT_EQ(generationFileName(1, "A001", created), "0001_A001_2026-12-14_000947Z.mhl");
  // A number past four digits gets more digits rather than being cut, and a space in the root name
  // is kept.
  EXPECT_EQ(generationFileName(12345, "CARD 2", created), "12345_CARD 2_2026-12-14_000947Z.mhl");
  // A name is a label here: what a file system or the chain cannot hold
  // becomes '_'.
  EXPECT_EQ(generationFileName(2, "a:b\\c|d?\x01", created),
            "0002_a_b_c_d___2026-12-14_000947Z.mhl");
  // Valid UTF-8 for é is kept as it is.
  EXPECT_EQ(generationFileName(3, "caf\xC3\xA9", created),
            "0003_caf\xC3\xA9_2026-12-14_000947Z.mhl");
  // A lone 0xE9 is not UTF-8, so that byte becomes '_', and with the separator the result reads
  // "caf__".
  EXPECT_EQ(generationFileName(3, "caf\xE9", created), "0003_caf__2026-12-14_000947Z.mhl");
}

// An xxh64 hash dated three seconds after sampleGeneration's creation time.
MhlHash xxh64(const std::string& value, MhlAction action = MhlAction::Original) {
  return MhlHash{"xxh64", value, action, MhlTime{1797206990, 0}};
}

// A generation with a size above 32 bits, a path full of markup characters, a tab, a carriage
// return and non-ASCII letters, a time before 1970, and one hash of each action.
MhlGeneration sampleGeneration() {
  MhlGeneration generation;
  generation.created = MhlTime{1797206987, 0};
  generation.hostName = "dit-cart <1>";
  generation.toolName = "prorescue-card";
  generation.toolVersion = "1.0.0";
  generation.process = MhlProcess::Transfer;
  generation.sourcePath = "/media/card & \"co\"";
  generation.sourceVolume = "4A3F-11C2";
  MhlFile plain{"A001/C0001.mov", 123456789012, MhlTime{1797200000, 120000000}, {}};
  plain.hashes = {xxh64("0123456789abcdef"), MhlHash{"xxh128", "00112233445566778899aabbccddeeff",
                                                     MhlAction::Verified, MhlTime{1797206991, 0}}};
  MhlFile odd{"A001/a & b <c> \"d\"/tab\there\rand caf\xC3\xA9.wav", 0, MhlTime{-1, 0}, {}};
  odd.hashes = {xxh64("ef46db3751d8e999", MhlAction::Verified)};
  MhlFile failed{"0.mt", 44, MhlTime{0, 0}, {xxh64("0000000000000001", MhlAction::Failed)}};
  generation.files = {plain, odd, failed};
  return generation;
}

// Files are matched by path and hashes by format, not by position, because the writer reorders
// both. Only the seconds of a hash's date are compared.
void expectSameFiles(const std::vector<MhlFile>& read, const std::vector<MhlFile>& written) {
  ASSERT_EQ(read.size(), written.size());
  for (const MhlFile& want : written) {
    const MhlFile* got = nullptr;
    for (const MhlFile& file : read) {
      if (file.path == want.path) got = &file;
    }
    ASSERT_NE(got, nullptr) << want.path;
    EXPECT_EQ(got->size, want.size) << want.path;
    EXPECT_EQ(got->modified, want.modified) << want.path;
    ASSERT_EQ(got->hashes.size(), want.hashes.size()) << want.path;
    for (const MhlHash& hash : want.hashes) {
      bool found = false;
      for (const MhlHash& other : got->hashes) {
        if (other.format != hash.format) continue;
        found = true;
        EXPECT_EQ(other.value, hash.value);
        EXPECT_EQ(other.action, hash.action);
        EXPECT_EQ(other.date.seconds, hash.date.seconds);
      }
      EXPECT_TRUE(found) << want.path << " " << hash.format;
    }
  }
}

TEST(MhlRecord, AGenerationReadsBackAsItWasWritten) {
  const MhlGeneration written = sampleGeneration();
  std::string bytes;
  ASSERT_TRUE(writeGeneration(written, bytes));
  MhlGeneration read;
  ASSERT_TRUE(parseGeneration(bytes, read)) << bytes;
  EXPECT_EQ(read.created, written.created);
  EXPECT_EQ(read.hostName, written.hostName);
  EXPECT_EQ(read.toolName, written.toolName);
  EXPECT_EQ(read.toolVersion, written.toolVersion);
  EXPECT_EQ(read.process, MhlProcess::Transfer);
  EXPECT_EQ(read.sourcePath, written.sourcePath);
  EXPECT_EQ(read.sourceVolume, written.sourceVolume);
  // The writer adds "ascmhl" and "ascmhl/" to the ignore patterns even though the generation gave
  // none.
  EXPECT_EQ(read.ignore, (std::vector<std::string>{"ascmhl", "ascmhl/"}));
  expectSameFiles(read.files, written.files);
  // In the schema's order: xxh128 before xxh64; files sorted by path.
  EXPECT_LT(bytes.find("<xxh128"), bytes.find("<xxh64 action=\"original\""));
  // "0.mt" (the record of size 44) sorts before "A001/...", though it was listed last.
  EXPECT_LT(bytes.find("<path size=\"44\""), bytes.find("A001/C0001.mov"));

  MhlGeneration inPlace = written;
  inPlace.process = MhlProcess::InPlace;
  inPlace.sourcePath.clear();
  inPlace.sourceVolume.clear();
  inPlace.ignore = {"ascmhl", "*.tmp"};
  ASSERT_TRUE(writeGeneration(inPlace, bytes));
  // With no source and no rescues, the generation has no metadata element at all.
  EXPECT_EQ(bytes.find("<metadata>"), std::string::npos);
  ASSERT_TRUE(parseGeneration(bytes, read));
  EXPECT_EQ(read.process, MhlProcess::InPlace);
  // A given "ascmhl" is not repeated. The two added patterns come first, then the rest in the
  // order given.
  EXPECT_EQ(read.ignore, (std::vector<std::string>{"ascmhl", "ascmhl/", "*.tmp"}));

  // The rescues a generation records, in our metadata, read back in order.
  inPlace.rescues = {MhlRescue{"A001/C0001 & <2>", "l_prorescue-card-1.log", 0},
                     MhlRescue{"", "l_prorescue-card-2.log", 130}};
  ASSERT_TRUE(writeGeneration(inPlace, bytes));
  // Rescues are written in a namespace of our own, so the format's schema does not read them as
  // its own elements.
  EXPECT_NE(bytes.find("<rescue xmlns=\"urn:prorescue:offload:1\""), std::string::npos) << bytes;
  ASSERT_TRUE(parseGeneration(bytes, read));
  ASSERT_EQ(read.rescues.size(), 2u);
  EXPECT_EQ(read.rescues[0].folder, "A001/C0001 & <2>");
  EXPECT_EQ(read.rescues[0].log, "l_prorescue-card-1.log");
  EXPECT_EQ(read.rescues[0].exitCode, 0);
  EXPECT_EQ(read.rescues[1].folder, "");
  EXPECT_EQ(read.rescues[1].exitCode, 130);
  // Clearing the source stays cleared through the rescue metadata: reading does not bring back an
  // earlier value.
  EXPECT_EQ(read.sourcePath, "");
}

TEST(MhlRecord, OnlyPathsAGenerationCanListAreListable) {
  for (const char* path : {"A001/C0001.mov", "caf\xC3\xA9/x", "a & b <c>"}) {
    EXPECT_TRUE(mhlCanList(path)) << path;
  }
  for (const char* path :
       {"", "A001/caf\xE9.mov", "ascmhl/x", "A/ascmhl", "A//b", "./a", "a\x01"}) {
    // Refused: empty, not UTF-8, a name "ascmhl" at any depth, an empty name, a "." name, and a
    // control byte.
    EXPECT_FALSE(mhlCanList(path)) << path;
  }
}

// Each of these would make a record that a reader cannot take, or that
// names a file the history must not list; the writer makes none.
TEST(MhlRecord, NothingIsWrittenThatTheRecordCannotHold) {
  struct Case {
    const char* why;
    void (*change)(MhlGeneration&);
  };
  // Each case changes one thing in a valid sample, so a refusal can only come from that change.
  const Case cases[] = {
      {"a name that is not UTF-8", [](MhlGeneration& g) { g.files[0].path = "A001/caf\xE9.mov"; }},
      {"a control character", [](MhlGeneration& g) { g.files[0].path = "A001/\x01.mov"; }},
      {"an empty path", [](MhlGeneration& g) { g.files[0].path = ""; }},
      {"an absolute path", [](MhlGeneration& g) { g.files[0].path = "/A001/x.mov"; }},
      {"an empty name", [](MhlGeneration& g) { g.files[0].path = "A001//x.mov"; }},
      {"a trailing slash", [](MhlGeneration& g) { g.files[0].path = "A001/"; }},
      {"a dot", [](MhlGeneration& g) { g.files[0].path = "./x.mov"; }},
      {"a dot-dot", [](MhlGeneration& g) { g.files[0].path = "A001/../x.mov"; }},
      {"the history itself", [](MhlGeneration& g) { g.files[0].path = "ascmhl/x.mhl"; }},
      {"a nested history", [](MhlGeneration& g) { g.files[0].path = "A001/ascmhl/x"; }},
      {"one path twice", [](MhlGeneration& g) { g.files[1].path = g.files[0].path; }},
      {"no hash", [](MhlGeneration& g) { g.files[0].hashes.clear(); }},
      {"xxh32, which the schema lacks",
       [](MhlGeneration& g) { g.files[0].hashes[0].format = "xxh32"; }},
      {"one format twice",
       [](MhlGeneration& g) { g.files[0].hashes.push_back(g.files[0].hashes[0]); }},
      {"an empty hash", [](MhlGeneration& g) { g.files[0].hashes[0].value = ""; }},
      {"a host name with ESC", [](MhlGeneration& g) { g.hostName = "host\x1B"; }},
      {"a source that is not UTF-8", [](MhlGeneration& g) { g.sourcePath = "/media/\xFF"; }},
      {"an empty pattern", [](MhlGeneration& g) { g.ignore = {""}; }},
      {"a rescue's folder that is not UTF-8",
       [](MhlGeneration& g) {
         g.rescues = {MhlRescue{"\xFF", "l.log", 0}};
       }},
      {"a rescue's exit code past 255",
       [](MhlGeneration& g) {
         // The exit codes written here are limited to 0 through 255, so 256 is refused.
         g.rescues = {MhlRescue{"A001", "l.log", 256}};
       }},
  };
  for (const Case& c : cases) {
    MhlGeneration generation = sampleGeneration();
    c.change(generation);
    // The output starts with known text, so the test can check that a refused write leaves it as
    // it was.
    std::string bytes = "untouched";
    EXPECT_FALSE(writeGeneration(generation, bytes)) << c.why;
    EXPECT_EQ(bytes, "untouched") << c.why;
  }
}

TEST(MhlRecord, TheChainReadsBackAndRefusesNamesOutsideItsFolder) {
  const std::vector<MhlLink> links = {{1, "0001_A_2026-12-14_000947Z.mhl", c4Id("one")},
                                      {2, "0002_A_2026-12-14_010000Z.mhl", c4Id("two")}};
  std::vector<MhlLink> read;
  ASSERT_TRUE(parseChain(writeChain(links), read));
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].number, links[i].number);
    EXPECT_EQ(read[i].fileName, links[i].fileName);
    EXPECT_EQ(read[i].c4, links[i].c4);
  }
  // The chain may name only plain files in ascmhl/. Parent references, subfolders and an empty
  // name make parsing fail.
  for (const char* name : {"../0001_x.mhl", "sub/0001_x.mhl", "..", ""}) {
    EXPECT_FALSE(parseChain(writeChain({{1, name, c4Id("x")}}), read)) << name;
  }
  // Numbering starts at 1, so a link numbered 0 is refused.
  EXPECT_FALSE(parseChain(writeChain({{0, "0000_x.mhl", c4Id("x")}}), read));
}

// The generations the way a run publishes them: the generation file, then
// the chain.
void publish(const std::string& root, const MhlNextGeneration& next, bool withChain = true) {
  // mkdir -p also serves later publications, when the folder already exists.
  const std::string folder = root + "/ascmhl";
  testing_support::runShell("mkdir -p " + testing_support::shellQuote(folder));
  testing_support::writeText(folder + "/" + next.fileName, next.bytes);
  // Leaving out the chain stands for a run that stopped between its two writes.
  if (withChain) testing_support::writeText(folder + "/ascmhl_chain.xml", next.chainBytes);
}

TEST(MhlHistoryOnDisk, GenerationsAreReadInOrderAndTheLatestRecordCounts) {
  TempDir dir;
  MhlHistory history;
  // An empty folder has no history, and its first generation is number 1.
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::NoHistory);
  EXPECT_EQ(history.nextNumber(), 1u);

  MhlGeneration first = sampleGeneration();
  MhlNextGeneration next;
  ASSERT_TRUE(prepareNextGeneration(history, first, "CARD", next));
  EXPECT_EQ(next.fileName, "0001_CARD_2026-12-14_000947Z.mhl");
  publish(dir.path, next);

  ASSERT_EQ(readHistory(dir.path, history), MhlRead::Read);
  ASSERT_EQ(history.generations.size(), 1u);
  EXPECT_EQ(history.generations[0].number, 1u);
  EXPECT_EQ(history.generations[0].fileName, next.fileName);
  // The chain seals the generation by the C4 ID of exactly the bytes published.
  EXPECT_EQ(history.chain[0].c4, c4Id(next.bytes));
  EXPECT_TRUE(history.unsealed.empty());

  // The rescue's outputs, and one file of the card checked again.
  MhlGeneration second;
  second.created = MhlTime{1797210000, 0};
  second.hostName = "dit-cart";
  second.toolName = "prorescue-card";
  second.toolVersion = "1.0.0";
  second.process = MhlProcess::InPlace;
  second.files = {
      MhlFile{"A001/r_C0001.mov", 99, MhlTime{1797209999, 0}, {xxh64("00000000000000aa")}},
      MhlFile{"0.mt", 44, MhlTime{0, 0}, {xxh64("0000000000000001", MhlAction::Verified)}}};
  ASSERT_TRUE(prepareNextGeneration(history, second, "CARD", next));
  EXPECT_EQ(next.fileName, "0002_CARD_2026-12-14_010000Z.mhl");
  publish(dir.path, next);

  ASSERT_EQ(readHistory(dir.path, history), MhlRead::Read);
  ASSERT_EQ(history.generations.size(), 2u);
  EXPECT_EQ(history.generations[1].process, MhlProcess::InPlace);
  const auto records = latestRecords(history);
  // Four paths: three from the first generation plus the rescued file. "0.mt" now takes its record
  // from the second generation.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.at("0.mt")->hashes[0].action, MhlAction::Verified);
  // A path that only the first generation lists keeps that generation's record.
  EXPECT_EQ(records.at("A001/C0001.mov")->size, 123456789012u);
  ASSERT_NE(hashOfKind(*records.at("A001/C0001.mov"), HashKind::Xxh128), nullptr);
  // The file has xxh64 and xxh128 only, so asking for xxh3 gives null.
  EXPECT_EQ(hashOfKind(*records.at("A001/C0001.mov"), HashKind::Xxh3), nullptr);
  EXPECT_EQ(history.generations[0].sourcePath, "/media/card & \"co\"");

  // A run that stopped between the generation and the chain: the third is
  // not trusted, and its number is not given again.
  MhlGeneration third = second;
  third.created = MhlTime{1797220000, 0};
  ASSERT_TRUE(prepareNextGeneration(history, third, "CARD", next));
  publish(dir.path, next, false);
  ASSERT_EQ(readHistory(dir.path, history), MhlRead::Read);
  EXPECT_EQ(history.generations.size(), 2u);
  EXPECT_EQ(history.unsealed, std::vector<std::string>{next.fileName});
  // The unsealed file holds number 3, so the next generation takes 4.
  EXPECT_EQ(history.nextNumber(), 4u);
}

TEST(MhlHistoryOnDisk, AChangedOrMissingGenerationIsFound) {
  TempDir dir;
  MhlHistory history;
  MhlNextGeneration next;
  ASSERT_TRUE(prepareNextGeneration(history, sampleGeneration(), "CARD", next));
  publish(dir.path, next);
  const std::string generation = dir.path + "/ascmhl/" + next.fileName;
  const std::string chain = dir.path + "/ascmhl/ascmhl_chain.xml";

  // One hash digit changed, the file still well-formed.
  std::string changed = next.bytes;
  // Replacing the first '0' of the hash with '1' keeps the XML well-formed but changes the bytes,
  // so they no longer match the chain's C4 ID.
  changed[changed.find("0123456789abcdef")] = '1';
  testing_support::writeText(generation, changed);
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Altered);

  testing_support::writeText(generation, next.bytes);
  ASSERT_EQ(readHistory(dir.path, history), MhlRead::Read);
  // A chain cut short is not XML the reader accepts: Malformed, not Altered.
  testing_support::writeText(chain, "<ascmhldirectory><hashlist>");
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Malformed);

  testing_support::writeText(chain, next.chainBytes);
  // With the chain restored, the generation it names is missing.
  ASSERT_EQ(std::remove(generation.c_str()), 0);
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Altered);

  // A sealed generation that is well-formed XML but not a record.
  const std::string notRecord = "<hashlist version=\"2.0\"><creatorinfo/></hashlist>";
  testing_support::writeText(generation, notRecord);
  testing_support::writeText(chain, writeChain({{1, next.fileName, c4Id(notRecord)}}));
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Malformed);

  // A chain whose number disagrees with the file it names.
  testing_support::writeText(generation, next.bytes);
  // The chain says 2 for a file named 0001_..., which the reader refuses.
  testing_support::writeText(chain, writeChain({{2, next.fileName, c4Id(next.bytes)}}));
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Malformed);

  // An ascmhl folder without a chain: nothing sealed yet.
  ASSERT_EQ(std::remove(chain.c_str()), 0);
  ASSERT_EQ(readHistory(dir.path, history), MhlRead::Read);
  EXPECT_TRUE(history.generations.empty());
  EXPECT_EQ(history.unsealed.size(), 1u);
  EXPECT_EQ(history.nextNumber(), 2u);
}

TEST(MhlHistoryOnDisk, ReadFaultsAreNotTakenForAnAbsentHistory) {
  TempDir dir;
  MhlHistory history;
  MhlNextGeneration next;
  ASSERT_TRUE(prepareNextGeneration(history, sampleGeneration(), "CARD", next));
  publish(dir.path, next);
  // Each kind of file operation is faulted in turn, only within its iteration's scope. Each fault
  // must read as ReadFailed, never as an absent history.
  for (const FaultOp op : {FaultOp::Open, FaultOp::Read, FaultOp::List, FaultOp::Inspect}) {
    testing_support::FaultPlanScope faults(FaultPlan{op, 1, true});
    EXPECT_EQ(readHistory(dir.path, history), MhlRead::ReadFailed) << static_cast<int>(op);
  }
  // Once the last fault's scope has ended, the same history reads normally.
  EXPECT_EQ(readHistory(dir.path, history), MhlRead::Read);
}

}  // namespace
