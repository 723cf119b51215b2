// Histories written by our record, checked by the format's own tools: its
// schemas (xmllint) and its reference implementation (run-ascmhl), which
// verifies every file of a folder against the history and says what
// differs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "card/hashing.h"
#include "card/mhl.h"
#include "tests/support.h"

namespace {

using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::TempDir;

// The folder holding the reference implementation's launcher (run-ascmhl) and its schemas (xsd/),
// given to the build as PRORESCUE_ASCMHL_DIR.
const std::string kAscmhl = PRORESCUE_ASCMHL_DIR;

// The reference implementation, run by Debian's Python without leaving
// compiled files in the source tree.
std::string reference(const std::string& arguments) {
  // Standard error is joined to standard output so that a failure's message reaches the text each
  // test prints beside its expectation.
  return "PYTHONDONTWRITEBYTECODE=1 " + shellQuote(kAscmhl + "/run-ascmhl") + " " + arguments +
         " 2>&1";
}

// Empty when the reference implementation runs, or else the reason a test gives for skipping. It
// probes with --version, and the probe's own output goes into the reason.
std::string whyNoReference() {
  std::string out;
  if (runShell(reference("--version"), &out) != 0) {
    return "the ASC MHL reference implementation cannot run here (" + out +
           "): it needs /usr/bin/python3 with python3-click python3-lxml python3-packaging "
           "python3-pathspec python3-requests python3-xxhash python3-dateutil, which "
           "scripts/test.sh installs";
  }
  return "";
}

// Empty when xmllint is on the PATH, or else the reason the schema test is skipped.
std::string whyNoXmllint() {
  if (runShell("command -v xmllint >/dev/null 2>&1") != 0) {
    return "xmllint (libxml2-utils) is not installed";
  }
  return "";
}

// One file of the card: its path from the card's root and its whole content.
struct CardFile {
  std::string path;
  std::string bytes;
};

// What a card holds: clips in nested folders, an empty file, names with
// spaces, markup characters and letters outside ASCII.
const CardFile kCard[] = {
    {"A001/0.mt", std::string(300, 'm')},
    {"A001/C0001.mov", std::string(70000, 'v') + "end"},
    {"A001/C0001_1.wav", std::string(4096, '\0')},
    {"A001/sidecar & notes <1>.xml", "<notes/>"},
    {"B002/deep/er/caf\xC3\xA9 clip.wav", "x"},
    {"B002/empty.txt", ""},
};

// The file's modification time at full nanosecond precision, so that a generation records the time
// that the reference implementation will find on disk. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros return from the function, and this function returns a value.
MhlTime modifiedOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return MhlTime{static_cast<int64_t>(info.st_mtim.tv_sec),
                 static_cast<uint32_t>(info.st_mtim.tv_nsec)};
}

// Creates each file of kCard under root, making its parent folders first. Every kCard path holds a
// '/', so rfind always finds the parent.
void makeCard(const std::string& root) {
  for (const CardFile& file : kCard) {
    const std::string path = root + "/" + file.path;
    ASSERT_EQ(runShell("mkdir -p " + shellQuote(path.substr(0, path.rfind('/')))), 0);
    testing_support::writeText(path, file.bytes);
  }
}

// Builds a generation recording files as they lie under root, with one hash of the given kind
// each. The fixed creation time keeps file names predictable. Each hash's date is the creation
// time, and only a Transfer names a source.
MhlGeneration generationOf(const std::string& root, MhlProcess process, HashKind kind,
                           const std::vector<CardFile>& files) {
  MhlGeneration generation;
  generation.created = MhlTime{1797206987, 0};
  generation.hostName = "dit-cart";
  generation.toolName = "prorescue-card";
  generation.toolVersion = "1.0.0";
  generation.process = process;
  if (process == MhlProcess::Transfer) generation.sourcePath = "/media/CARD";
  for (const CardFile& file : files) {
    MhlFile record;
    record.path = file.path;
    record.size = file.bytes.size();
    record.modified = modifiedOf(root + "/" + file.path);
    record.hashes.push_back(MhlHash{hashKindName(kind),
                                    hashOf(kind, file.bytes.data(), file.bytes.size()),
                                    MhlAction::Original, generation.created});
    generation.files.push_back(record);
  }
  return generation;
}

// Adds a generation to root's history the way a run publishes it.
void addGeneration(const std::string& root, const MhlGeneration& generation) {
  // Reading the history first gives the new generation its number. NoHistory is accepted so that
  // the first call starts a history.
  MhlHistory history;
  const MhlRead read = readHistory(root, history);
  ASSERT_TRUE(read == MhlRead::Read || read == MhlRead::NoHistory);
  MhlNextGeneration next;
  // The root's name is its last path component, so CARD gives names such as 0001_CARD_..._.mhl.
  ASSERT_TRUE(prepareNextGeneration(history, generation, root.substr(root.rfind('/') + 1), next));
  // The generation file is written before the chain, the order a run publishes in.
  ASSERT_EQ(runShell("mkdir -p " + shellQuote(root + "/ascmhl")), 0);
  testing_support::writeText(root + "/ascmhl/" + next.fileName, next.bytes);
  testing_support::writeText(root + "/ascmhl/ascmhl_chain.xml", next.chainBytes);
}

// A copy of kCard as a vector, the form generationOf takes.
std::vector<CardFile> cardFiles() {
  return std::vector<CardFile>(std::begin(kCard), std::end(kCard));
}

TEST(MhlReference, TheSchemasValidateEveryFileWeWrite) {
  const std::string why = whyNoXmllint();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string root = dir.file("CARD");
  makeCard(root);
  addGeneration(root, generationOf(root, MhlProcess::Transfer, HashKind::Xxh64, cardFiles()));
  // A rescue's output appears only after the first generation, so the second generation (InPlace,
  // xxh128) records it alone.
  testing_support::writeText(root + "/A001/r_C0001.mov", "rescued");
  addGeneration(root, generationOf(root, MhlProcess::InPlace, HashKind::Xxh128,
                                   {{"A001/r_C0001.mov", "rescued"}}));
  std::string out;
  ASSERT_EQ(runShell("ls " + shellQuote(root + "/ascmhl"), &out), 0);
  // Three entries: the two generation files and the chain.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  // Each name is a glob left unquoted so the shell expands it. Only the root before it is quoted.
  for (const char* name : {"0001_*.mhl", "0002_*.mhl"}) {
    EXPECT_EQ(runShell("xmllint --noout --schema " + shellQuote(kAscmhl + "/xsd/ASCMHL.xsd") + " " +
                           shellQuote(root) + "/ascmhl/" + name + " 2>&1",
                       &out),
              0)
        << out;
  }
  // The chain is checked against the directory schema, not the one for generation files.
  EXPECT_EQ(runShell("xmllint --noout --schema " +
                         shellQuote(kAscmhl + "/xsd/ASCMHLDirectory__combined.xsd") + " " +
                         shellQuote(root + "/ascmhl/ascmhl_chain.xml") + " 2>&1",
                     &out),
            0)
      << out;
}

TEST(MhlReference, VerifiesOurHistoryAndRejectsAChangedByte) {
  const std::string why = whyNoReference();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string root = dir.file("CARD");
  makeCard(root);
  addGeneration(root, generationOf(root, MhlProcess::Transfer, HashKind::Xxh64, cardFiles()));
  testing_support::writeText(root + "/A001/r_C0001.mov", "rescued");
  addGeneration(root, generationOf(root, MhlProcess::InPlace, HashKind::Xxh64,
                                   {{"A001/r_C0001.mov", "rescued"}}));

  std::string out;
  // The diff command must report nothing different between the folder and our history.
  EXPECT_EQ(runShell(reference("diff " + shellQuote(root)), &out), 0) << out;
  EXPECT_EQ(runShell(reference("info -v " + shellQuote(root)), &out), 0) << out;
  EXPECT_NE(out.find("Generation 1"), std::string::npos) << out;
  EXPECT_NE(out.find("prorescue-card 1.0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("ProcessInfo: transfer"), std::string::npos) << out;
  EXPECT_NE(out.find("ProcessInfo: in-place"), std::string::npos) << out;
  const std::string movie = root + "/A001/C0001.mov";
  // info -sf asks about one file. The output must show our xxh64 as an original hash.
  EXPECT_EQ(runShell(reference("info -sf " + shellQuote(movie) + " " + shellQuote(root)), &out), 0);
  const std::string movieHash =
      hashOf(HashKind::Xxh64, kCard[1].bytes.data(), kCard[1].bytes.size());
  EXPECT_NE(out.find("xxh64: " + movieHash + " (original)"), std::string::npos) << out;

  // The reference checks every file against our history and adds its own
  // generation, which our reader takes back.
  ASSERT_EQ(runShell(reference("create -h xxh64 " + shellQuote(root)), &out), 0) << out;
  MhlHistory history;
  ASSERT_EQ(readHistory(root, history), MhlRead::Read);
  // Three generations: our two and the one the reference implementation just added, whose tool
  // name it writes as "ascmhl".
  ASSERT_EQ(history.generations.size(), 3u);
  EXPECT_EQ(history.generations[2].toolName, "ascmhl");
  const auto records = latestRecords(history);
  // Every card file plus the rescued one. Each latest record comes from the reference
  // implementation's generation, so each hash is Verified.
  ASSERT_EQ(records.size(), cardFiles().size() + 1);
  for (const auto& record : records) {
    const MhlHash* hash = hashOfKind(*record.second, HashKind::Xxh64);
    ASSERT_NE(hash, nullptr) << record.first;
    EXPECT_EQ(hash->action, MhlAction::Verified) << record.first;
  }
  EXPECT_EQ(hashOfKind(*records.at("A001/C0001.mov"), HashKind::Xxh64)->value, movieHash);

  // One byte of the movie changed, its size and time as they were.
  const MhlTime before = modifiedOf(movie);
  // touch -d takes "@seconds.nanoseconds". %09u keeps leading zeros, so 5 nanoseconds gives
  // ".000000005" and the time is restored exactly.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "@%lld.%09u", static_cast<long long>(before.seconds),
                before.nanoseconds);
  // Byte 1000 of the movie is a 'v', and dd overwrites it with 'w' in place (notrunc), so the size
  // stays 70003. Restoring the time means only the content differs.
  ASSERT_EQ(runShell("printf w | dd of=" + shellQuote(movie) +
                     " bs=1 seek=1000 conv=notrunc status=none && touch -d " + stamp + " " +
                     shellQuote(movie)),
            0);
  // The change must be invisible to size and time, so that only hashing can find it.
  ASSERT_EQ(modifiedOf(movie), before);
  // 11 is the exit status this test expects when the reference implementation finds a hash that
  // differs. The output must name the movie.
  EXPECT_EQ(runShell(reference("create -h xxh64 " + shellQuote(root)), &out), 11) << out;
  EXPECT_NE(out.find("C0001.mov"), std::string::npos) << out;
}

// Each offered hash kind gets a fresh card and history, so one kind's generation is never verified
// against another's.
TEST(MhlReference, VerifiesEveryHashKindWeOffer) {
  const std::string why = whyNoReference();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const HashKind kind : kHashKinds) {
    TempDir dir;
    const std::string root = dir.file("CARD");
    makeCard(root);
    addGeneration(root, generationOf(root, MhlProcess::Transfer, kind, cardFiles()));
    std::string out;
    EXPECT_EQ(
        runShell(reference(std::string("create -h ") + hashKindName(kind) + " " + shellQuote(root)),
                 &out),
        0)
        << hashKindName(kind) << ": " << out;
  }
}

// Deletes kCard[2], the wav of zero bytes. 10 is the exit status this test expects when a listed
// file is missing.
TEST(MhlReference, FindsAFileOurHistoryListsMissing) {
  const std::string why = whyNoReference();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string root = dir.file("CARD");
  makeCard(root);
  addGeneration(root, generationOf(root, MhlProcess::Transfer, HashKind::Xxh64, cardFiles()));
  ASSERT_EQ(std::remove((root + "/" + kCard[2].path).c_str()), 0);
  std::string out;
  EXPECT_EQ(runShell(reference("create -h xxh64 " + shellQuote(root)), &out), 10) << out;
}

}  // namespace
