// The journal a killed offload leaves is the only record of which copies
// were verified: it must read back every name exactly, pass over the one
// line a kill can tear, and refuse anything else that is not a journal of
// ours, so that no damaged journal makes a rerun skip a copy.
#include "card/offload_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/destination.h"

namespace {

JournalRecord recordOf(const std::string& path, uint64_t size) {
  JournalRecord record;
  record.path = path;
  record.size = size;
  record.modified = -1234567890123456789LL;  // before 1970: a camera with no clock
  record.format = "xxh64";
  record.hash = "0123456789abcdef";
  record.hashed = mhlTimeOf(1765000000123456789LL);
  return record;
}

TEST(OffloadJournal, ReadsBackEveryNameAndPassesOverOnlyATornLastLine) {
  // Names with a space, a line end, bytes that are not UTF-8 and the
  // journal's own words in them.
  const std::vector<JournalRecord> records = {
      recordOf("A001C001/A001C001.MOV", 5000000000ULL), recordOf("MISC/take 3\nfile 1", 0),
      recordOf(std::string("PRIVATE/\xff\xfe.BIN", 14), UINT64_MAX)};
  const std::string source = std::string("/media/CARD \xe9", 13);
  std::string text = journalHeader(source, "uuid-1234");
  for (const JournalRecord& record : records) text += journalLine(record);

  Journal journal;
  ASSERT_TRUE(parseJournal(text, journal));
  EXPECT_EQ(journal.sourcePath, source);
  EXPECT_EQ(journal.sourceVolume, "uuid-1234");
  ASSERT_EQ(journal.records.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(journal.records[i].path, records[i].path);
    EXPECT_EQ(journal.records[i].size, records[i].size);
    EXPECT_EQ(journal.records[i].modified, records[i].modified);
    EXPECT_EQ(journal.records[i].format, records[i].format);
    EXPECT_EQ(journal.records[i].hash, records[i].hash);
    EXPECT_EQ(nanosecondsOf(journal.records[i].hashed), nanosecondsOf(records[i].hashed));
  }

  // A kill in the middle of the last line: each cut of it reads as the
  // records before it.
  const std::string last = journalLine(records.back());
  const std::string before = text.substr(0, text.size() - last.size());
  for (size_t cut = 0; cut < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    Journal torn;
    ASSERT_TRUE(parseJournal(before + last.substr(0, cut), torn));
    EXPECT_EQ(torn.records.size(), records.size() - 1);
  }

  // No source line, damage before the last line, another file's text: not
  // a journal, whatever follows.
  const std::string header = journalHeader(source, "");
  const std::string damaged =
      text.substr(0, header.size() + 10) + "?" + text.substr(header.size() + 11);
  for (const std::string& bad :
       {std::string(""), std::string("prorescue-card offload journal 1\n"),
        std::string("prorescue-card offload journal 2\n") + text.substr(text.find('\n') + 1),
        std::string("<?xml version=\"1.0\"?>\n"), damaged,
        header + "file 1 2 xxh64:00 3 zz\n" + journalLine(records[0])}) {
    Journal refused;
    EXPECT_FALSE(parseJournal(bad, refused)) << bad;
  }
}

JournalRecord withCopy(JournalRecord record) {
  record.hasCopy = true;
  record.copy.device = UINT64_MAX;
  record.copy.fileId = 1234567890123ULL;
  record.copy.size = record.size;
  record.copy.modified = record.modified;
  record.copy.changed = 1765000000987654321LL;
  return record;
}

void expectSameCopy(const JournalRecord& read, const JournalRecord& written) {
  EXPECT_EQ(read.path, written.path);
  EXPECT_EQ(read.hash, written.hash);
  ASSERT_EQ(read.hasCopy, written.hasCopy);
  if (written.hasCopy) {
    EXPECT_TRUE(read.copy == written.copy);
  }
}

// A journal an older version wrote has no facts of the copies: it still
// reads, and its copies then have none (a rerun verifies them again).
// Facts half there, or not after "copy", make the line damage.
TEST(OffloadJournal, ALineWithoutTheCopysFactsStillReadsAndKnowsNone) {
  const std::string older = std::string("prorescue-card offload journal 1\n") +
                            "source 2f6d656469612f43415244 -\n" +
                            "file 70000 1765000000123456789 xxh64:0123456789abcdef "
                            "1765000001000000000 4d4953432f612e747874\n";
  Journal journal;
  ASSERT_TRUE(parseJournal(older, journal));
  ASSERT_EQ(journal.records.size(), 1u);
  EXPECT_EQ(journal.records[0].path, "MISC/a.txt");
  EXPECT_EQ(journal.records[0].size, 70000u);
  EXPECT_FALSE(journal.records[0].hasCopy);

  const std::vector<JournalRecord> records = {withCopy(recordOf("A001C001/A001C001.MOV", 5)),
                                              recordOf("MISC/note.txt", 7),
                                              withCopy(recordOf("MISC/take 3\nfile 1", 0))};
  std::string text = journalHeader("/media/CARD", "");
  for (const JournalRecord& record : records) text += journalLine(record);
  ASSERT_TRUE(parseJournal(text, journal));
  ASSERT_EQ(journal.records.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) expectSameCopy(journal.records[i], records[i]);

  const std::string line = journalLine(records[0]);
  const std::string bare = line.substr(0, line.find(" copy "));
  for (const std::string& bad :
       {bare + " copy 1 2 3 4\n", bare + " copy 1 2 3 4 5 6\n", bare + " kopy 1 2 3 4 5\n",
        bare + " copy 1 2 x 4 5\n", bare + " 1 2 3 4 5 6\n"}) {
    Journal refused;
    EXPECT_FALSE(
        parseJournal(journalHeader("/media/CARD", "") + bad + journalLine(records[1]), refused))
        << bad;
  }
}

// The record a sealed run leaves is published whole: it reads back every
// copy's facts, an older line among them with none, and anything cut short
// or not of ours is no record at all.
TEST(OffloadJournal, TheCopiesRecordReadsBackWholeOrNotAtAll) {
  const std::vector<JournalRecord> records = {
      withCopy(recordOf("A001C001/A001C001.MOV", 5000000000ULL)), recordOf("MISC/note.txt", 7),
      withCopy(recordOf(std::string("PRIVATE/\xff.BIN", 13), 1))};
  const std::string text = copiesRecord(records);
  std::vector<JournalRecord> read;
  ASSERT_TRUE(parseCopiesRecord(text, read));
  ASSERT_EQ(read.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) expectSameCopy(read[i], records[i]);
  EXPECT_TRUE(parseCopiesRecord(copiesRecord({}), read));
  EXPECT_TRUE(read.empty());

  for (size_t cut = 1; cut < text.size(); ++cut) {
    if (text[cut - 1] == '\n') continue;  // a whole line's end: a record of fewer
    std::vector<JournalRecord> torn;
    EXPECT_FALSE(parseCopiesRecord(text.substr(0, cut), torn)) << cut;
  }
  const std::string journal = journalHeader("/media/CARD", "") + journalLine(records[0]);
  for (const std::string& bad : {std::string(""), journal, std::string("<?xml?>\n")}) {
    std::vector<JournalRecord> refused;
    EXPECT_FALSE(parseCopiesRecord(bad, refused)) << bad;
  }
  EXPECT_FALSE(isJournalName(kCopiesRecordName));
}

TEST(OffloadJournal, IsKnownByItsNameAlone) {
  EXPECT_TRUE(isJournalName(journalName(0)));
  EXPECT_TRUE(isJournalName(journalName(UINT64_MAX)));
  EXPECT_EQ(journalName(0xabcdef), "prorescue-card-0000000000abcdef.journal");
  for (const char* name :
       {"prorescue-card-0000000000ABCDEF.journal", "prorescue-card-0000000000abcde.journal",
        "prorescue-card-0000000000abcdef.journal.tmp", "ascmhl_chain.xml",
        "0001_CARD_2026-12-14_031832Z.mhl"}) {
    EXPECT_FALSE(isJournalName(name)) << name;
  }
}

// The folder a card's copy takes: the real folder's own name, else the
// volume's label (a card mounted at / or a drive's root), else "card".
TEST(OffloadJournal, ACopyFolderIsNamedForTheRealFolder) {
  const struct {
    const char* real;
    const char* label;
    const char* name;
  } cases[] = {
      {"/media/CARD", "", "CARD"},
      {"/media/CARD", "EOS_DIGITAL", "CARD"},
      {"/", "EOS_DIGITAL", "EOS_DIGITAL"},
      {"/", "", "card"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cardFolderName(c.real, c.label), c.name) << c.real << " " << c.label;
  }
}

}  // namespace
