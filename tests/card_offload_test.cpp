// prorescue-card --to run as a process on real folders: the whole card
// copied once, each copy read back before it is named, an ASC MHL history
// the format's reference implementation verifies, the rescue inside the
// copy, a refusal of every DEST that is, holds or lies inside the card, a
// rerun that skips what is verified, an interrupted copy that leaves
// nothing unverified under a real name, and a second card of the same
// name that never replaces the first one's copy. The card is never
// written, and the JSON summary agrees with the exit code, in every case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "card/hashing.h"
#include "card/mhl.h"
#include "card/offload_journal.h"
#include "platform/publish.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

// A card: a broken clip with its two WAV files, an intact clip with a
// sidecar, files at several depths, an empty file, an empty folder and a
// file of macOS's own.
struct Card {
  RecordingFolder broken;
  std::string intactMovie;
};

const char* const kSidecars[] = {"A002C001/A002C001M01.XML", "PRIVATE/M4ROOT/STATUS.BIN",
                                 "MISC/empty.txt", ".DS_Store"};

bool layCard(const std::string& card, Card& made) {
  made.broken = writeBrokenClip(card + "/A001C001");
  if (made.broken.frames.empty() || !writeIntactClip(card + "/A002C001", made.intactMovie)) {
    return false;
  }
  runShell("mkdir -p " + shellQuote(card + "/PRIVATE/M4ROOT") + " " + shellQuote(card + "/MISC") +
           " " + shellQuote(card + "/EMPTY"));
  writeText(card + "/A002C001/A002C001M01.XML", "<NonRealTimeMeta/>\n");
  writeText(card + "/PRIVATE/M4ROOT/STATUS.BIN", std::string(70000, '\x5a'));
  writeText(card + "/MISC/empty.txt", "");
  writeText(card + "/.DS_Store", "Bud1");
  return true;
}

// What the JSON summary says of the run, on one line: allComplete, the
// exit code, whether every clip is complete, and each offload's and each
// destination's complete.
std::string jsonVerdict(const std::string& path) {
  std::string out;
  if (!readJson(path,
                "print(s['allComplete'], s['exitCode'], all(c['complete'] for c in s['clips']),"
                " [o['complete'] for o in s['offloads']],"
                " [d['complete'] for o in s['offloads'] for d in o['destinations']])\n",
                out)) {
    return "no JSON: " + out;
  }
  return out;
}

std::string traceOf(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// How many times the trace shows path opened for reading its bytes (a
// folder's open for a listing is not counted).
size_t opensOf(const std::string& trace, const std::string& path) {
  size_t count = 0;
  const std::string quoted = "\"" + path + "\"";
  for (size_t at = trace.find(quoted); at != std::string::npos; at = trace.find(quoted, at + 1)) {
    const size_t end = trace.find('\n', at);
    const std::string rest = trace.substr(at, end - at);
    if (rest.find("O_DIRECTORY") == std::string::npos && rest.find("= -1") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> openCall() {
  return {"strace", "-f", "-qqq", "-e", "trace=open,openat"};
}

ino_t inodeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The files under folder (no history), each with its inode.
std::map<std::string, ino_t> inodesUnder(const std::string& folder) {
  std::map<std::string, ino_t> inodes;
  for (const std::string& path : treeNames(folder)) inodes[path] = inodeOf(folder + "/" + path);
  return inodes;
}

void expectReferenceVerifies(const std::string& copy) {
  if (!whyNoAscmhl().empty()) return;
  std::string out;
  EXPECT_EQ(runAscmhl("create -h xxh64 " + shellQuote(copy), out), 0) << out;
}

TEST(CardOffload, CopiesTheWholeCardVerifiedAndRecordedThenRescuesInTheCopy) {
  TempDir root;
  Card card;
  ASSERT_TRUE(layCard(root.file("CARD"), card));
  const std::string before = treeSnapshot(root.file("CARD"));
  const CardRun run = runCard({"--to", "rescue", "--json", "summary.json", "CARD"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before) << "the card was written";
  const std::string copy = root.file("rescue/CARD");
  std::string why;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), copy, why)) << why;
  for (const char* sidecar : kSidecars) EXPECT_TRUE(fileExists(copy + "/" + sidecar)) << sidecar;
  EXPECT_TRUE(isFolder(copy + "/EMPTY"));

  // The rescue ran in the copy, and only there.
  std::vector<Bytes> samples;
  ASSERT_TRUE(readMovieSamples(copy + "/A001C001/r_clip.mov", samples, why)) << why;
  EXPECT_EQ(samples, card.broken.frames);
  EXPECT_EQ(readFile(copy + "/A001C001/r_a.wav"), repairedWav(card.broken.firstWav));
  const Summary summary = readSummary(run.out);
  EXPECT_EQ(rowOf(summary, "CARD/A001C001").at(1), "recovered") << run.out;
  EXPECT_EQ(rowOf(summary, "CARD/A002C001").at(1), "intact, not touched") << run.out;
  ASSERT_EQ(summary.copies.size(), 1u) << run.out;
  EXPECT_EQ(summary.copies[0].rfind("copy in rescue/CARD: all 10 files (", 0), 0u) << run.out;
  EXPECT_NE(summary.copies[0].find(") copied, verified and recorded."), std::string::npos);
  ASSERT_EQ(summary.verdict.size(), 1u) << run.out;
  EXPECT_EQ(summary.verdict[0].rfind("verdict: every file of CARD (10 files, ", 0), 0u) << run.out;
  EXPECT_NE(summary.verdict[0].find("clips: 1 rescued, 1 intact."), std::string::npos);
  EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True]\n");

  // The history: the card's files as one generation, the rescue's outputs
  // as the next, every record true of the copy.
  EXPECT_TRUE(historyHolds(copy, why)) << why;
  MhlHistory history;
  ASSERT_EQ(readHistory(copy, history), MhlRead::Read);
  ASSERT_EQ(history.generations.size(), 2u);
  EXPECT_EQ(history.generations[0].process, MhlProcess::Transfer);
  EXPECT_EQ(history.generations[0].files.size(), 10u);
  EXPECT_EQ(history.generations[0].sourcePath, root.file("CARD"));
  EXPECT_EQ(history.generations[1].process, MhlProcess::InPlace);
  std::vector<std::string> outputs;
  for (const MhlFile& file : history.generations[1].files) outputs.push_back(file.path);
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0].rfind("A001C001/l_prorescue-card-", 0), 0u) << outputs[0];
  EXPECT_EQ(
      std::vector<std::string>(outputs.begin() + 1, outputs.end()),
      (std::vector<std::string>{"A001C001/r_a.wav", "A001C001/r_b.wav", "A001C001/r_clip.mov"}));
  ASSERT_EQ(history.generations[1].rescues.size(), 1u);
  EXPECT_EQ(history.generations[1].rescues[0].folder, "A001C001");
  EXPECT_EQ(history.generations[1].rescues[0].exitCode, 0);
  if (whyNoXmllint().empty()) {
    EXPECT_TRUE(historyValidates(copy, why)) << why;
  }
  if (!whyNoAscmhl().empty()) GTEST_SKIP() << whyNoAscmhl();
  std::string out;
  EXPECT_EQ(runAscmhl("create -h xxh64 " + shellQuote(copy), out), 0) << out;
  // One byte of a copy changed, its size and time as they were.
  const std::string movie = copy + "/A001C001/clip.mov";
  ASSERT_EQ(runShell("touch -r " + shellQuote(movie) + " " + shellQuote(root.file("stamp")) +
                     " && printf w | dd of=" + shellQuote(movie) +
                     " bs=1 seek=100 conv=notrunc status=none && touch -r " +
                     shellQuote(root.file("stamp")) + " " + shellQuote(movie)),
            0);
  EXPECT_EQ(runAscmhl("create -h xxh64 " + shellQuote(copy), out), 11) << out;
  EXPECT_NE(out.find("clip.mov"), std::string::npos) << out;
}

// Every DEST that is the card, lies inside it or holds it, however it is
// named (a link, "..", a trailing "/.", a bind mount), is a usage error
// before anything is written; so are two --to for one folder, one PATH
// inside another and a --json file on the card.
TEST(CardOffload, ADestinationThatIsOnOrHoldsTheCardIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* in;  // the working folder, under the root
    std::vector<std::string> args;
    const char* words;
  };
  const Case cases[] = {
      {"the card itself", "", {"--to", "CARD", "CARD"}, "is CARD: the card would be written"},
      {"the card, with /.", "", {"--to", "CARD/.", "CARD"}, "is CARD"},
      {"the card, through ..", "", {"--to", "CARD/A001C001/..", "CARD"}, "is CARD"},
      {"the card, through a link", "", {"--to", "link", "CARD"}, "is CARD"},
      {"inside the card, to be made", "", {"--to", "CARD/rescue", "CARD"}, "lies inside CARD"},
      {"inside the card, a clip", "", {"--to", "CARD/A001C001", "CARD"}, "lies inside CARD"},
      {"inside the card, through a link", "", {"--to", "link/rescue", "CARD"}, "lies inside"},
      {"the folder that holds the card", "", {"--to", ".", "CARD"}, "holds CARD"},
      {"in the clip, . for both", "CARD/A001C001", {"--to", ".", "."}, "is .: the card"},
      {"in the clip, .. holds it", "CARD/A001C001", {"--to", "..", "."}, "holds ."},
      {"one folder twice", "", {"--to", "out", "--to", "out/.", "CARD"}, "are one folder"},
      {"one inside the other", "", {"--to", "out", "--to", "out/in", "CARD"}, "lies inside"},
      {"a card inside a card", "", {"--to", "out", "CARD", "CARD/A001C001"}, "give each card once"},
      {"the JSON on the card", "", {"--to", "out", "--json", "CARD/s.json", "CARD"}, "--json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    writeBrokenClip(root.file("CARD/A001C001"));
    ASSERT_EQ(runShell("ln -s CARD " + shellQuote(root.file("link")) + " && mkdir " +
                       shellQuote(root.file("out"))),
              0);
    const std::string before = treeSnapshot(root.path);
    const CardRun run = runCard(c.args, root.file(c.in));
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(treeSnapshot(root.path), before) << "something was written";
  }
}

// A card given with its separators doubled, or named as a drive is on
// Windows ("C:" is a plain folder name here), is still the card: the --to
// and --report checks trim it by one rule.
TEST(CardOffload, ACardNamedWithTrailingSeparatorsIsStillTheCard) {
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const Case cases[] = {
      {{"--to", "C:/rescue", "C:/"}, "--to C:/rescue lies inside C:/: the card would be written"},
      {{"--to", "C://", "C:"}, "--to C:// is C:: the card would be written"},
      {{"--to", "out", "C://", "C:"}, "C: is C:// or lies inside it"},
      {{"--to", "out", "--report", "C://r.html", "C:/"},
       "--report C://r.html lies inside C:/: the card would be written"},
      {{"--to", "out", "--report", "CARD///r.html", "CARD//"},
       "--report CARD///r.html lies inside CARD//: the card would be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    TempDir root;
    writeBrokenClip(root.file("C:/A001C001"));
    writeBrokenClip(root.file("CARD/A001C001"));
    ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("out"))), 0);
    const std::string before = treeSnapshot(root.path);
    const CardRun run = runCard(c.args, root.path);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    EXPECT_EQ(treeSnapshot(root.path), before) << "something was written";
  }
}

// A bind mount shows the card at another path: its device and inode say
// it is the card.
TEST(CardOffload, ACardSeenThroughABindMountIsStillTheCard) {
  TempDir root;
  writeBrokenClip(root.file("CARD/A001C001"));
  ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("bound"))), 0);
  std::string out;
  if (runShell("mount --bind " + shellQuote(root.file("CARD")) + " " +
                   shellQuote(root.file("bound")) + " 2>&1",
               &out) != 0) {
    GTEST_SKIP() << "no bind mount here (root and mount(8) are needed): " << out;
  }
  const std::string before = treeSnapshot(root.file("CARD"));
  const CardRun inside = runCard({"--to", "bound/rescue", "CARD"}, root.path);
  const CardRun same = runCard({"--to", "bound", "CARD"}, root.path);
  runShell("umount " + shellQuote(root.file("bound")));
  EXPECT_EQ(inside.exitCode, 2) << inside.out << inside.err;
  EXPECT_NE(inside.err.find("lies inside CARD"), std::string::npos) << inside.err;
  EXPECT_EQ(same.exitCode, 2) << same.out << same.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
}

// ".", ".." and a trailing "/." name the real folder, whose name the copy
// takes.
TEST(CardOffload, DotNamesTheRealFolder) {
  struct Case {
    const char* in;
    std::vector<std::string> args;
    const char* copy;
  };
  const Case cases[] = {
      {"CARD/A001C001", {"--to", "../../rescue", "."}, "rescue/A001C001"},
      {"CARD/A001C001", {"--to", "../../rescue", ".."}, "rescue/CARD"},
      {"", {"--to", "rescue/.", "CARD/."}, "rescue/CARD"},
      {"", {"--to", "rescue", "CARD/A001C001/.."}, "rescue/CARD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    TempDir root;
    writeBrokenClip(root.file("CARD/A001C001"));
    ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("rescue"))), 0);
    const std::string before = treeSnapshot(root.file("CARD"));
    const CardRun run = runCard(c.args, root.file(c.in));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(listNames(root.file("rescue")).size(), 1u);
    std::string why;
    const std::string card =
        std::string(c.copy) == "rescue/A001C001" ? root.file("CARD/A001C001") : root.file("CARD");
    EXPECT_TRUE(copyHoldsOnlyTheCards(card, root.file(c.copy), why)) << why;
    EXPECT_TRUE(fileExists(root.file(std::string(c.copy) +
                                     (std::string(c.copy) == "rescue/A001C001" ? "" : "/A001C001") +
                                     "/r_clip.mov")));
    EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
  }
}

TEST(CardOffload, TwoDestinationsFromOneReadOfTheCardEachVerifiedOnItsOwn) {
  const std::string why = whyToolCannotBeTraced();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir root;
  Card card;
  ASSERT_TRUE(layCard(root.file("CARD"), card));
  const std::string before = treeSnapshot(root.file("CARD"));
  std::vector<std::string> wrapper = openCall();
  wrapper.insert(wrapper.end(), {"-o", root.file("trace")});
  CardProcess process;
  startCard(process, {"--to", "one", "--to", "two", "--json", "summary.json", "CARD"}, root.path,
            {}, wrapper);
  const CardRun run = process.finish();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
  const std::string trace = traceOf(root.file("trace"));
  for (const std::string& path : treeNames(root.file("CARD"))) {
    struct stat info;
    ASSERT_EQ(::lstat(root.file("CARD/" + path).c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(opensOf(trace, "CARD/" + path), 1u) << path;
    }
  }
  std::string problem;
  for (const char* copy : {"one/CARD", "two/CARD"}) {
    EXPECT_TRUE(copyIsTheCards(root.file("CARD"), root.file(copy), problem)) << problem;
    EXPECT_TRUE(historyHolds(root.file(copy), problem)) << problem;
    EXPECT_TRUE(fileExists(root.file(std::string(copy) + "/A001C001/r_clip.mov")));
    expectReferenceVerifies(root.file(copy));
  }
  const Summary summary = readSummary(run.out);
  ASSERT_EQ(summary.copies.size(), 2u) << run.out;
  EXPECT_EQ(summary.copies[0].rfind("copy in one/CARD: all 10 files", 0), 0u);
  EXPECT_EQ(summary.copies[1].rfind("copy in two/CARD: all 10 files", 0), 0u);
  // One row for each copy of a clip, with the drive it is in.
  EXPECT_EQ(summary.rows.at(0),
            (std::vector<std::string>{"folder", "to", "result", "frames", "audio", "log"}));
  EXPECT_EQ(summary.rows.size(), 5u) << run.out;
  EXPECT_NE(summary.verdict.at(0).find("recorded in one/CARD, two/CARD;"), std::string::npos)
      << run.out;
  EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True, True]\n");
}

TEST(CardOffload, ARerunSkipsWhatIsVerifiedAndRescuesOnlyWhatIsNotDone) {
  const std::string why = whyToolCannotBeTraced();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir root;
  Card card;
  ASSERT_TRUE(layCard(root.file("CARD"), card));
  const CardRun first = runCard({"--to", "rescue", "CARD"}, root.path);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string copy = root.file("rescue/CARD");
  const std::map<std::string, ino_t> copied = inodesUnder(copy);
  const std::vector<std::string> cardFiles = treeNames(root.file("CARD"));

  // The card gains a clip and a file, as a card put back in the camera does.
  writeBrokenClip(root.file("CARD/A003C001"));
  writeText(root.file("CARD/MISC/note.txt"), "take 3 was good\n");
  std::vector<std::string> wrapper = openCall();
  wrapper.insert(wrapper.end(), {"-o", root.file("trace")});
  CardProcess process;
  startCard(process, {"--to", "rescue", "--json", "summary.json", "CARD"}, root.path, {}, wrapper);
  const CardRun second = process.finish();
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  const std::string trace = traceOf(root.file("trace"));
  for (const std::string& path : cardFiles) {
    EXPECT_EQ(opensOf(trace, "CARD/" + path), 0u) << path << " was read again";
  }
  EXPECT_EQ(opensOf(trace, "CARD/A003C001/clip.mov"), 1u);
  EXPECT_EQ(opensOf(trace, "CARD/MISC/note.txt"), 1u);
  // The first run's copies and outputs are the same files, untouched.
  for (const auto& entry : copied) {
    EXPECT_EQ(inodeOf(copy + "/" + entry.first), entry.second) << entry.first;
  }
  // prorescue ran for the new clip only: the first clip keeps its one log.
  EXPECT_NE(onlyLog(copy + "/A001C001"), "");
  EXPECT_NE(onlyLog(copy + "/A003C001"), "");
  const Summary summary = readSummary(second.out);
  EXPECT_EQ(rowOf(summary, "CARD/A001C001").at(1), "recovered");
  EXPECT_EQ(rowOf(summary, "CARD/A003C001").at(1), "recovered");
  EXPECT_NE(summary.copies.at(0).find("; 10 by an earlier run."), std::string::npos) << second.out;
  std::string problem;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), copy, problem)) << problem;
  EXPECT_TRUE(historyHolds(copy, problem)) << problem;
  MhlHistory history;
  ASSERT_EQ(readHistory(copy, history), MhlRead::Read);
  ASSERT_EQ(history.generations.size(), 4u);
  EXPECT_EQ(history.generations[2].files.size(), 5u);  // the new clip's four, and the note
  expectReferenceVerifies(copy);
  EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True]\n");

  // A third run has nothing to do, and says the same.
  const CardRun third = runCard({"--to", "rescue", "CARD"}, root.path);
  EXPECT_EQ(third.exitCode, 0) << third.out;
  ASSERT_EQ(readHistory(copy, history), MhlRead::Read);
  EXPECT_EQ(history.generations.size(), whyNoAscmhl().empty() ? 5u : 4u);
}

// How a copy in the second destination is touched after a complete
// offload to two, before a rerun. A copy the rerun cannot tell unchanged
// since it was verified is copied and verified again, and never counted
// as an earlier run's.
enum class Touch { Nothing, ByteTimePutBack, Byte, ReplacedSameSizeAndTime, RecordGone };

struct TouchCase {
  const char* name;
  Touch touch;
  size_t skippedInTwo;  // of the card's ten files, "by an earlier run"
  bool allReadAgain;    // every file read from the card again, else only the one touched
};

const TouchCase kTouches[] = {
    {"nothing: nothing is read", Touch::Nothing, 10, false},
    {"a byte changed, its modification time put back", Touch::ByteTimePutBack, 9, false},
    {"a byte changed", Touch::Byte, 9, false},
    {"replaced by a file of the same size and modification time", Touch::ReplacedSameSizeAndTime, 9,
     false},
    // As in a history an older version sealed: no facts of the copies.
    {"the record of the copies' facts gone", Touch::RecordGone, 0, true},
};

const char kTouched[] = "PRIVATE/M4ROOT/STATUS.BIN";

struct timespec changeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {};
  return info.st_ctim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One byte of the copy changed where it lies (the same inode), its
// modification time put back when asked. The status change must move for
// the case to mean anything; on a coarse clock the write is made again,
// a few times at most.
bool changeOneByte(const std::string& path, bool putTimeBack) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0 || before.st_size < 2) return false;
  const off_t middle = before.st_size / 2;
  Bytes bytes = readFile(path);
  const char flipped = static_cast<char>(bytes[static_cast<size_t>(middle)] ^ 0x01);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool written = ::pwrite(fd, &flipped, 1, middle) == 1;
    ::close(fd);
    if (!written) return false;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (putTimeBack && ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
    if (!sameTime(changeOf(path), before.st_ctim)) return true;
    ::usleep(20000);
  }
  return false;
}

// Another file of the same size and modification time put in the copy's
// place: a new inode.
bool replaceSameSizeAndTime(const std::string& path) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0 || before.st_size < 2) return false;
  Bytes bytes = readFile(path);
  bytes[bytes.size() / 2] ^= 0x01;
  const std::string other = path + ".other";
  writeFile(other, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, other.c_str(), times, 0) != 0) return false;
  if (::rename(other.c_str(), path.c_str()) != 0) return false;
  struct stat after;
  return ::stat(path.c_str(), &after) == 0 && after.st_ino != before.st_ino &&
         after.st_size == before.st_size && sameTime(after.st_mtim, before.st_mtim);
}

bool touchCopy(const std::string& copy, Touch touch) {
  const std::string path = copy + "/" + kTouched;
  switch (touch) {
    case Touch::Nothing:
      return true;
    case Touch::ByteTimePutBack:
      return changeOneByte(path, true);
    case Touch::Byte:
      return changeOneByte(path, false);
    case Touch::ReplacedSameSizeAndTime:
      return replaceSameSizeAndTime(path);
    case Touch::RecordGone:
      return ::unlink((copy + "/ascmhl/" + kCopiesRecordName).c_str()) == 0;
  }
  return false;
}

TEST(CardOffload, ARerunVerifiesAgainEveryCopyItCannotTellUnchanged) {
  const std::string why = whyToolCannotBeTraced();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const TouchCase& c : kTouches) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Card card;
    ASSERT_TRUE(layCard(root.file("CARD"), card));
    const std::string before = treeSnapshot(root.file("CARD"));
    const CardRun first = runCard({"--to", "one", "--to", "two", "CARD"}, root.path);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::map<std::string, ino_t> inOne = inodesUnder(root.file("one/CARD"));
    ASSERT_TRUE(touchCopy(root.file("two/CARD"), c.touch));

    std::vector<std::string> wrapper = openCall();
    wrapper.insert(wrapper.end(), {"-o", root.file("trace")});
    CardProcess process;
    startCard(process, {"--to", "one", "--to", "two", "--json", "summary.json", "CARD"}, root.path,
              {}, wrapper);
    const CardRun rerun = process.finish();
    EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
    const std::string trace = traceOf(root.file("trace"));
    for (const std::string& path : treeNames(root.file("CARD"))) {
      struct stat info;
      ASSERT_EQ(::lstat(root.file("CARD/" + path).c_str(), &info), 0);
      if (!S_ISREG(info.st_mode)) continue;
      const bool again = c.allReadAgain || (c.touch != Touch::Nothing && path == kTouched);
      EXPECT_EQ(opensOf(trace, "CARD/" + path), again ? 1u : 0u) << path;
    }
    const Summary summary = readSummary(rerun.out);
    ASSERT_EQ(summary.copies.size(), 2u) << rerun.out;
    EXPECT_EQ(summary.copies[0].rfind("copy in one/CARD: all 10 files", 0), 0u) << rerun.out;
    EXPECT_NE(summary.copies[0].find("; 10 by an earlier run."), std::string::npos) << rerun.out;
    EXPECT_EQ(summary.copies[1].rfind("copy in two/CARD: all 10 files", 0), 0u) << rerun.out;
    const std::string earlier = "; " + std::to_string(c.skippedInTwo) + " by an earlier run.";
    if (c.skippedInTwo > 0) {
      EXPECT_NE(summary.copies[1].find(earlier), std::string::npos) << rerun.out;
    } else {
      EXPECT_EQ(summary.copies[1].find("by an earlier run"), std::string::npos) << rerun.out;
    }
    EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True, True]\n");
    // The first destination was not touched, and is not written again.
    for (const auto& entry : inOne) {
      EXPECT_EQ(inodeOf(root.file("one/CARD/" + entry.first)), entry.second) << entry.first;
    }
    std::string problem;
    for (const char* copy : {"one/CARD", "two/CARD"}) {
      EXPECT_TRUE(copyIsTheCards(root.file("CARD"), root.file(copy), problem)) << problem;
      EXPECT_TRUE(historyHolds(root.file(copy), problem)) << problem;
    }
    EXPECT_TRUE(readFile(root.file("two/CARD/") + kTouched) ==
                readFile(root.file("CARD/") + kTouched))
        << kTouched << " in two/CARD is not the card's";

    // What the rerun verified it recorded with its facts: a third run reads
    // nothing.
    const CardRun third = runCard({"--to", "one", "--to", "two", "CARD"}, root.path);
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    const Summary after = readSummary(third.out);
    ASSERT_EQ(after.copies.size(), 2u) << third.out;
    for (const std::string& line : after.copies) {
      EXPECT_NE(line.find("all 10 files"), std::string::npos) << third.out;
      EXPECT_NE(line.find("; 10 by an earlier run."), std::string::npos) << third.out;
    }
    EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
  }
}

// The copy held at its third read-back, then stopped there: by Ctrl-C,
// which seals what was verified, or by a kill, after which only the
// journal knows. Either way nothing unverified has a real name, and a
// rerun finishes the copy without reading again what was verified.
class CardOffloadInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(CardOffloadInterrupted, LeavesNothingUnverifiedUnderARealNameAndARerunFinishes) {
  const std::string why = whyToolCannotBeTraced();
  if (!why.empty()) GTEST_SKIP() << why;
  const int signal = GetParam();
  TempDir root;
  Card card;
  ASSERT_TRUE(layCard(root.file("CARD"), card));
  const std::string before = treeSnapshot(root.file("CARD"));
  ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("hold"))), 0);
  CardProcess process;
  startCard(process, {"--to", "rescue", "CARD"}, root.path,
            {"PRORESCUE_TEST_HOLD_READ_BACK=" + root.file("hold")});
  for (const char* n : {"1", "2"}) {
    ASSERT_TRUE(waitForText(root.file(std::string("hold/paused-") + n), "\n", 60));
    writeText(root.file(std::string("hold/go-") + n), "");
  }
  ASSERT_TRUE(waitForText(root.file("hold/paused-3"), "\n", 60));
  ASSERT_EQ(::kill(static_cast<pid_t>(process.pid), signal), 0);
  const CardRun stopped = process.finish();
  EXPECT_EQ(stopped.exitCode, 128 + signal) << stopped.out << stopped.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
  const std::string copy = root.file("rescue/CARD");
  std::string problem;
  EXPECT_TRUE(copyHoldsOnlyTheCards(root.file("CARD"), copy, problem)) << problem;
  std::vector<std::string> verified;
  if (signal == SIGINT) {
    EXPECT_NE(stopped.out.find("verdict: NOT every file of CARD"), std::string::npos)
        << stopped.out;
    MhlHistory history;
    ASSERT_EQ(readHistory(copy, history), MhlRead::Read);
    ASSERT_EQ(history.generations.size(), 1u);
    for (const MhlFile& file : history.generations[0].files) verified.push_back(file.path);
    EXPECT_TRUE(historyHolds(copy, problem)) << problem;
  } else {
    // Killed: its journal is the record of what was verified.
    std::string journalText;
    for (const std::string& name : listNames(copy + "/ascmhl")) {
      if (!isJournalName(name)) continue;
      const Bytes bytes = readFile(copy + "/ascmhl/" + name);
      journalText.assign(bytes.begin(), bytes.end());
    }
    Journal journal;
    ASSERT_TRUE(parseJournal(journalText, journal)) << journalText;
    for (const JournalRecord& record : journal.records) verified.push_back(record.path);
  }
  EXPECT_EQ(verified.size(), 2u);

  std::vector<std::string> wrapper = openCall();
  wrapper.insert(wrapper.end(), {"-o", root.file("trace")});
  CardProcess rerun;
  startCard(rerun, {"--to", "rescue", "--json", "summary.json", "CARD"}, root.path, {}, wrapper);
  const CardRun finished = rerun.finish();
  EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
  EXPECT_EQ(listNames(root.file("rescue")), std::vector<std::string>{"CARD"});
  const std::string trace = traceOf(root.file("trace"));
  for (const std::string& path : verified) {
    EXPECT_EQ(opensOf(trace, "CARD/" + path), 0u) << path << " was read again";
  }
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), copy, problem)) << problem;
  EXPECT_TRUE(historyHolds(copy, problem)) << problem;
  for (const std::string& name : listNames(copy + "/ascmhl")) {
    EXPECT_FALSE(isJournalName(name)) << "a journal is left: " << name;
  }
  if (whyNoXmllint().empty()) {
    EXPECT_TRUE(historyValidates(copy, problem)) << problem;
  }
  expectReferenceVerifies(copy);
  EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True]\n");
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
}

INSTANTIATE_TEST_SUITE_P(CardOffload, CardOffloadInterrupted, ::testing::Values(SIGINT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "ByCtrlC" : "ByAKill");
                         });

// Two runs copying one card to one DEST at once: the second, finding the
// first's folder locked, says that another run is copying the card there
// (by its journal) and to wait for it or stop it, never that the folder
// could not be made or the disk wants space; the first goes on untouched.
TEST(CardOffload, ASecondRunSaysAnotherRunIsCopyingTheCardThere) {
  TempDir root;
  Card card;
  ASSERT_TRUE(layCard(root.file("CARD"), card));
  ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("hold"))), 0);
  CardProcess first;
  startCard(first, {"--to", "rescue", "CARD"}, root.path,
            {"PRORESCUE_TEST_HOLD_READ_BACK=" + root.file("hold")});
  ASSERT_TRUE(waitForText(root.file("hold/paused-1"), "\n", 60)) << "the first run never began";
  std::string journal;
  for (const std::string& name : listNames(root.file("rescue/CARD/ascmhl"))) {
    if (isJournalName(name)) journal = name;
  }
  ASSERT_FALSE(journal.empty()) << "the first run has no journal";

  const CardRun second = runCard({"--to", "rescue", "CARD"}, root.path);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  const std::string another =
      "another prorescue-card run is copying this card there (its journal: "
      "rescue/CARD/ascmhl/" +
      journal + ")";
  const Summary summary = readSummary(second.out);
  ASSERT_EQ(summary.copies.size(), 1u) << second.out;
  EXPECT_EQ(summary.copies[0], "copy in rescue/CARD: " + another + ".");
  EXPECT_NE(second.out.find("A001C001: not copied to rescue: another prorescue-card run is "
                            "copying this card there, so the clip was not rescued there."),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find(": wait for the other prorescue-card run to end, or stop it "
                            "(Ctrl-C), then run again: what it verified there is kept."),
            std::string::npos)
      << second.out;
  for (const char* wrong : {"could not be made", "free space", "check it (write it"}) {
    EXPECT_EQ(second.out.find(wrong), std::string::npos) << wrong << " in:\n" << second.out;
  }

  // Let go, the first finishes the copy and the rescue as if alone.
  for (int n = 1; n <= 64; ++n) writeText(root.file("hold/go-" + std::to_string(n)), "");
  const CardRun finished = first.finish();
  EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
  std::string why;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), root.file("rescue/CARD"), why)) << why;
  EXPECT_EQ(listNames(root.file("rescue")), std::vector<std::string>{"CARD"});
}

// Two cards mounted at the same place in turn, each with a clip of the
// same name: the second never replaces the first one's copy, and the
// first, back again, is taken up where it was.
TEST(CardOffload, ASecondCardAtTheSamePlaceNeverReplacesTheFirstOnesCopy) {
  TempDir root;
  Card first;
  ASSERT_TRUE(layCard(root.file("CARD"), first));
  ASSERT_EQ(runShell("cp -a " + shellQuote(root.file("CARD")) + " " + shellQuote(root.file("A"))),
            0);
  // A folder of the same name that no run of ours made is never used either.
  ASSERT_EQ(runShell("mkdir -p " + shellQuote(root.file("rescue/CARD-2"))), 0);
  writeText(root.file("rescue/CARD-2/mine.txt"), "someone's\n");
  ASSERT_EQ(runCard({"--to", "rescue", "CARD"}, root.path).exitCode, 0);
  const std::string firstCopy = treeSnapshot(root.file("rescue/CARD"));

  ASSERT_EQ(runShell("rm -r " + shellQuote(root.file("CARD"))), 0);
  const RecordingFolder other = writeBrokenClip(root.file("CARD/A001C001"));
  ASSERT_EQ(runShell("touch -d '2001-01-01' " + shellQuote(root.file("CARD/A001C001")) + "/*"), 0);
  const CardRun second = runCard({"--to", "rescue", "CARD"}, root.path);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(treeSnapshot(root.file("rescue/CARD")), firstCopy) << "the first card's copy changed";
  EXPECT_EQ(listNames(root.file("rescue/CARD-2")), std::vector<std::string>{"mine.txt"});
  std::string problem;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), root.file("rescue/CARD-3"), problem)) << problem;
  const Summary summary = readSummary(second.out);
  EXPECT_EQ(summary.copies.at(0).rfind("copy in rescue/CARD-3: all 4 files", 0), 0u) << second.out;
  EXPECT_NE(
      summary.copies.at(0).find("; rescue/CARD holds another card's copy and is left as it is"),
      std::string::npos)
      << second.out;

  // The first card back: its copy is taken up, nothing copied again.
  ASSERT_EQ(runShell("rm -r " + shellQuote(root.file("CARD")) + " && mv " +
                     shellQuote(root.file("A")) + " " + shellQuote(root.file("CARD"))),
            0);
  const CardRun again = runCard({"--to", "rescue", "CARD"}, root.path);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(readSummary(again.out).copies.at(0).find("10 by an earlier run"), std::string::npos)
      << again.out;
  EXPECT_EQ(listNames(root.file("rescue")), (std::vector<std::string>{"CARD", "CARD-2", "CARD-3"}));
  // A card that lost a clip since (deleted in the camera, or reformatted)
  // is another card: a new folder.
  ASSERT_EQ(runShell("rm -r " + shellQuote(root.file("CARD/A002C001"))), 0);
  EXPECT_EQ(runCard({"--to", "rescue", "CARD"}, root.path).exitCode, 0);
  EXPECT_EQ(listNames(root.file("rescue")),
            (std::vector<std::string>{"CARD", "CARD-2", "CARD-3", "CARD-4"}));
}

// Every WAV of a clip is copied, the two the tool does not take too, and
// repaired in the copy (by prorescue-card's own use of the tool's repair),
// so the clip is whole; the summary's verdict says what the copy holds.
TEST(CardOffload, EveryWavIsCopiedThoughTheToolRepairsTwo) {
  TempDir root;
  writeBrokenClip(root.file("CARD/A001C001"));
  writeText(root.file("CARD/A001C001/c.wav"), std::string(2000, 'c'));
  writeText(root.file("CARD/A001C001/d.wav"), std::string(2000, 'd'));
  const CardRun run = runCard({"--to", "rescue", "--json", "summary.json", "CARD"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::string why;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), root.file("rescue/CARD"), why)) << why;
  EXPECT_EQ(rowOf(readSummary(run.out), "CARD/A001C001").at(3), "4/4") << run.out;
  EXPECT_EQ(readSummary(run.out).verdict.at(0).rfind("verdict: every file of CARD (6 files, ", 0),
            0u)
      << run.out;
  EXPECT_EQ(jsonVerdict(root.file("summary.json")), "True 0 True [True] [True]\n");
}

}  // namespace
