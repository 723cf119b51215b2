// prorescue-card run as a process on real cards: it rescues only the broken
// clips, logs the tool's lines byte for byte, words each result from the
// tool's exit code, counts frames from the movies, and never writes the
// card under --to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "card/progress.h"
#include "card/summary.h"
#include "platform/file.h"
#include "platform/publish.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

TEST(CardFrontDoor, RescuesOnlyTheBrokenClipsAndSaysWhatEachHolds) {
  TempDir root;
  const std::string broken = root.file("card/DCIM/A001C001");
  const RecordingFolder recording = writeBrokenClip(broken);
  ASSERT_FALSE(recording.frames.empty());
  std::string intactMovie;
  ASSERT_TRUE(writeIntactClip(root.file("card/DCIM/A002C001"), intactMovie));
  // Not clips, but named: a folder without a movie, one whose only movie is
  // an earlier run's output, and a folder without 0.mt. Not named at all:
  // an empty folder, and folders of other files and of outputs alone.
  runShell("mkdir -p " + root.file("card/DCIM/A003C001") + " " + root.file("card/DCIM/A004C001") +
           " " + root.file("card/MISC") + " " + root.file("card/EMPTY") + " " +
           root.file("card/DOCS") + " " + root.file("card/OUTPUTS"));
  writeText(root.file("card/DOCS/readme.txt"), "notes");
  writeFile(root.file("card/OUTPUTS/r_clip.mov"), recording.source);
  writeFile(root.file("card/OUTPUTS/r_a.wav"), recording.firstWav);
  writeFile(root.file("card/DCIM/A003C001/0.mt"), recording.meta);
  writeFile(root.file("card/DCIM/A003C001/a.wav"), recording.firstWav);
  writeFile(root.file("card/DCIM/A004C001/0.mt"), recording.meta);
  writeFile(root.file("card/DCIM/A004C001/r_clip.mov"), recording.source);
  writeFile(root.file("card/MISC/clip.mov"), recording.source);
  const std::string intactBefore = treeSnapshot(root.file("card/DCIM/A002C001"));
  const std::string othersBefore = treeSnapshot(root.file("card/DCIM/A003C001")) +
                                   treeSnapshot(root.file("card/DCIM/A004C001")) +
                                   treeSnapshot(root.file("card/MISC"));

  const CardRun run = runCard({"card"}, root.path);
  // A movie missing and a movie without its 0.mt: the card is not whole.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  ASSERT_EQ(summary.rows.size(), 6u) << run.out;
  EXPECT_EQ(summary.rows[0],
            (std::vector<std::string>{"folder", "result", "frames", "audio", "log"}));
  const std::string log = onlyLog(broken);
  ASSERT_NE(log, "") << "one log in the clip folder";
  EXPECT_EQ(rowOf(summary, "card/DCIM/A001C001"),
            (std::vector<std::string>{"card/DCIM/A001C001", "recovered", "6/100", "2/2",
                                      "card/DCIM/A001C001/" + baseName(log)}));
  EXPECT_EQ(rowOf(summary, "card/DCIM/A002C001"),
            (std::vector<std::string>{"card/DCIM/A002C001", "intact, not touched", "8", "-", "-"}));
  EXPECT_EQ(rowOf(summary, "card/DCIM/A003C001"),
            (std::vector<std::string>{"card/DCIM/A003C001", "movie missing", "-", "0/1", "-"}));
  EXPECT_EQ(rowOf(summary, "card/DCIM/A004C001"),
            (std::vector<std::string>{"card/DCIM/A004C001", "movie missing", "-", "-", "-"}));
  EXPECT_EQ(rowOf(summary, "card/MISC"),
            (std::vector<std::string>{"card/MISC", "no 0.mt", "-", "-", "-"}));
  ASSERT_EQ(summary.attention.size(), 4u) << run.out;
  EXPECT_EQ(summary.attention[0].rfind("card/DCIM/A001C001: the movie holds 6 frames, fewer than "
                                       "the camera counted (100)",
                                       0),
            0u);
  // Each piece of advice once, with the folders it concerns.
  EXPECT_EQ(summary.advice,
            (std::vector<std::string>{std::string("2 folders: ") + adviceText(Advice::FindMovie),
                                      std::string("card/MISC: ") + adviceText(Advice::CopyMeta)}));

  // The log is the tool's stdout, byte for byte, under a name the tool's
  // listing ignores and a later run never takes for its temporary.
  const Bytes logged = readFile(log);
  EXPECT_EQ(std::string(logged.begin(), logged.end()), recording.successOutput());
  EXPECT_TRUE(isIgnoredByListing(baseName(log)));
  EXPECT_FALSE(isTemporaryName(baseName(log)));
  EXPECT_EQ(recording.namesBesidesInputs(broken),
            (std::vector<std::string>{baseName(log), "r_a.wav", "r_b.wav", "r_clip.mov"}));
  std::string why;
  EXPECT_TRUE(recording.inputsUnchanged(broken, why)) << why;
  std::vector<Bytes> samples;
  ASSERT_TRUE(readMovieSamples(broken + "/r_clip.mov", samples, why)) << why;
  EXPECT_EQ(samples, recording.frames);
  EXPECT_EQ(treeSnapshot(root.file("card/DCIM/A002C001")), intactBefore);
  EXPECT_EQ(treeSnapshot(root.file("card/DCIM/A003C001")) +
                treeSnapshot(root.file("card/DCIM/A004C001")) +
                treeSnapshot(root.file("card/MISC")),
            othersBefore);

  // Standard error is not a terminal: a line as the clip starts and ends,
  // with the sizes in human units and the frames the summary shows.
  EXPECT_EQ(run.err.find("\r"), std::string::npos);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  EXPECT_NE(run.err.find("1/1 card/DCIM/A001C001: rescuing (" +
                         humanSize(static_cast<double>(recording.source.size())) + ")\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("1/1 card/DCIM/A001C001: recovered, 6/100 frames\n"), std::string::npos)
      << run.err;

  // Again: a log of its own beside the first, which stays as it was.
  const CardRun again = runCard({"card"}, root.path);
  EXPECT_EQ(again.exitCode, 1) << again.out;
  EXPECT_EQ(readFile(log), logged);
  size_t logs = 0;
  for (const std::string& name : listNames(broken)) logs += name.rfind("l_prorescue-card-", 0) == 0;
  EXPECT_EQ(logs, 2u);
}

TEST(CardFrontDoor, AClipGivenItselfOrTwiceIsRescuedOnce) {
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("A001C001")).frames.empty());
  const CardRun run = runCard({"A001C001", root.file("A001C001"), "./"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readSummary(run.out).rows.size(), 2u) << run.out;
}

struct BadEnding {
  const char* what;
  // Makes the clip in the folder; false when it could not.
  bool (*make)(const std::string& folder);
  const char* result;
  const char* frames;
  const char* attention;  // a part of the clip's one attention line
  int exitCode;
  const char* advice = "";  // a part of the advice that follows, if any
};

bool cutOffLastFrame(const std::string& folder) {
  return writeCutOffClip(folder);
}

bool anotherEncodersFrames(const std::string& folder) {
  // Bytes in which no frame of the camera's encoder can be found.
  RecordingPlan plan;
  plan.maxFrame = 10;
  plan.layout.bytes = 400000;
  std::vector<FrameSpan> laid;
  std::string why;
  runShell("mkdir -p " + shellQuote(folder));
  const bool written = writeRecording(folder, plan, {}, laid, why);
  if (!written) ADD_FAILURE() << why;
  return written;
}

// What the listing takes for the movie is not a file: a folder or a FIFO
// of a movie's name. The tool cannot open it, and the advice says why.
bool movieIsAFolder(const std::string& folder) {
  writeBrokenClip(folder);
  ::unlink((folder + "/clip.mov").c_str());
  return ::mkdir((folder + "/clip.mov").c_str(), 0755) == 0;
}

bool movieIsAFifo(const std::string& folder) {
  writeBrokenClip(folder);
  ::unlink((folder + "/clip.mov").c_str());
  return ::mkfifo((folder + "/clip.mov").c_str(), 0644) == 0;
}

bool unusableMeta(const std::string& folder) {
  const RecordingFolder recording = makeRecording(3);
  runShell("mkdir -p " + shellQuote(folder));
  recording.writeTo(folder);
  writeText(folder + "/0.mt", "not a camera's metadata");
  return true;
}

class CardEndings : public ::testing::TestWithParam<BadEnding> {};

TEST_P(CardEndings, AreWordedFromTheToolsExitCode) {
  const BadEnding& ending = GetParam();
  TempDir root;
  ASSERT_TRUE(ending.make(root.file("card/A001C001")));
  const CardRun run = runCard({"card"}, root.path);
  EXPECT_EQ(run.exitCode, ending.exitCode) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  const std::vector<std::string> row = rowOf(summary, "card/A001C001");
  ASSERT_EQ(row.size(), 5u) << run.out;
  EXPECT_EQ(row[1], ending.result);
  EXPECT_EQ(row[2], ending.frames);
  bool said = false;
  for (const std::string& line : summary.attention) {
    said = said || line.find(ending.attention) != std::string::npos;
  }
  EXPECT_TRUE(said) << run.out;
  bool advised = std::string(ending.advice).empty() && summary.advice.empty();
  for (const std::string& line : summary.advice) {
    advised = advised || (*ending.advice != '\0' && line.find(ending.advice) != std::string::npos);
  }
  EXPECT_TRUE(advised) << run.out;
}

// "no frame found" needs the tool's exit code 6; before it, such a clip
// ends with 0 and an empty movie.
INSTANTIATE_TEST_SUITE_P(
    CardFrontDoor, CardEndings,
    ::testing::Values(BadEnding{"cut_off_last_frame", cutOffLastFrame, "recovered", "5/6",
                                "is cut off by the end of the recording and is not in the movie",
                                0},
                      BadEnding{"another_encoder", anotherEncodersFrames, "no frame found", "-/10",
                                "no frame of the camera's ProRes was found", 1},
                      BadEnding{"unusable_meta", unusableMeta, "metadata unusable", "-",
                                "0.mt is missing or unusable", 1, "copy the clip's 0.mt"},
                      BadEnding{"movie_is_a_folder", movieIsAFolder, "could not finish", "-/100",
                                "clip.mov has a movie's name but is not a plain file", 1,
                                "is not a plain file (a folder, a device)"},
                      BadEnding{"movie_is_a_fifo", movieIsAFifo, "could not finish", "-/100",
                                "clip.mov has a movie's name but is not a plain file", 1,
                                "is not a plain file (a folder, a device)"}),
    [](const ::testing::TestParamInfo<BadEnding>& info) { return std::string(info.param.what); });

TEST(CardFrontDoor, JsonSaysWhatTheTableSays) {
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  std::string movie;
  ASSERT_TRUE(writeIntactClip(root.file("card/A002C001"), movie));
  ASSERT_TRUE(unusableMeta(root.file("card/A003C001")));
  const CardRun run = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // The JSON read by Python's own parser, laid out as the table is.
  std::string fromJson;
  const int parsed = runShell(
      "python3 -c 'import json, sys\n"
      "s = json.load(open(sys.argv[1]))\n"
      "print(s[\"exitCode\"])\n"
      "for c in s[\"clips\"]:\n"
      "  f = \"-\" if c[\"frames\"] is None else str(c[\"frames\"])\n"
      "  if c[\"cameraFrames\"] is not None: f += \"/\" + str(c[\"cameraFrames\"])\n"
      "  a = \"-\" if c[\"audioFiles\"] is None else \"%d/%d\" % (c[\"audioRepaired\"], "
      "c[\"audioFiles\"])\n"
      "  print(\"\\t\".join([c[\"folder\"], c[\"result\"], f, a, c[\"log\"] or \"-\"]))\n"
      "  for line in c[\"attention\"]: print(\"!\" + c[\"folder\"] + \": \" + line)\n' " +
          shellQuote(root.file("summary.json")),
      &fromJson);
  ASSERT_EQ(parsed, 0) << fromJson;
  const Summary summary = readSummary(run.out);
  std::string fromTable = std::to_string(run.exitCode) + "\n";
  for (size_t i = 1; i < summary.rows.size(); ++i) {
    std::string line;
    for (const std::string& cell : summary.rows[i]) line += (line.empty() ? "" : "\t") + cell;
    fromTable += line + "\n";
    for (const std::string& attention : summary.attention) {
      if (attention.rfind(summary.rows[i][0] + ": ", 0) == 0) fromTable += "!" + attention + "\n";
    }
  }
  EXPECT_EQ(fromJson, fromTable);
}

TEST(CardFrontDoor, UsageErrorsEndWithTwoAndTouchNothing) {
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  writeText(root.file("taken.json"), "mine");
  writeText(root.file("file"), "mine");
  const std::string before = treeSnapshot(root.path);
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"an unknown option", {"--bogus", "card"}},
      {"no path", {}},
      {"a path that does not exist", {"card", "missing"}},
      {"a path that is a file", {"file"}},
      {"--to without its value", {"card", "--to"}},
      {"--json without its value", {"--json=", "card"}},
      {"a --json file that exists", {"--json", "taken.json", "card"}},
      {"a --to that is a file", {"--to", "file", "card"}},
      {"a --to whose parent is missing", {"--to", "missing/rescue", "card"}},
      {"a --to on the card", {"--to", "card/rescue", "card"}},
      {"a --to that is the card", {"--to", "card", "card"}},
      {"a --json that is a folder", {"--json", "card", "card"}},
      {"a --json file in a missing folder", {"--json", "missing/summary.json", "card"}},
  };
  for (const auto& usage : cases) {
    SCOPED_TRACE(usage.first);
    const CardRun run = runCard(usage.second, root.path);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: prorescue-card"), std::string::npos) << run.err;
    EXPECT_EQ(treeSnapshot(root.path), before);
  }
}

// --to copies the card whole, intact clip too, and rescues the broken
// clip in the copy; a rerun finds the rescue complete. A folder of the
// card's name that no run of ours made is never written: the copy takes
// the next free name.
TEST(CardFrontDoor, ToCopiesEachBrokenClipVerifiedAndNeverWritesTheCard) {
  TempDir root;
  const RecordingFolder recording = writeBrokenClip(root.file("card/DCIM/A001C001"));
  ASSERT_FALSE(recording.frames.empty());
  std::string movie;
  ASSERT_TRUE(writeIntactClip(root.file("card/DCIM/A002C001"), movie));
  const std::string card = treeSnapshot(root.file("card"));

  for (const char* pass : {"first", "again into the folder it made"}) {
    SCOPED_TRACE(pass);
    const CardRun run = runCard({"--to", "rescue", "card"}, root.path);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(treeSnapshot(root.file("card")), card);
    const std::string copy = root.file("rescue/card/DCIM/A001C001");
    const std::string log = onlyLog(copy);
    EXPECT_NE(log, "");
    EXPECT_EQ(rowOf(readSummary(run.out), "card/DCIM/A001C001"),
              (std::vector<std::string>{"card/DCIM/A001C001", "recovered", "6/100", "2/2",
                                        "rescue/card/DCIM/A001C001/" + baseName(log)}));
    std::string why;
    EXPECT_TRUE(recording.inputsUnchanged(copy, why)) << why;
    std::vector<Bytes> samples;
    ASSERT_TRUE(readMovieSamples(copy + "/r_clip.mov", samples, why)) << why;
    EXPECT_EQ(samples, recording.frames);
    // The intact clip is copied too, and left as it is.
    EXPECT_EQ(readFile(root.file("rescue/card/DCIM/A002C001/clip.mov")), readFile(movie));
    EXPECT_EQ(listNames(root.file("rescue")), (std::vector<std::string>{"card"}));
  }

  // A folder of the card's name holding someone's own files is left as it is.
  runShell("rm -rf " + root.file("rescue/card"));
  runShell("mkdir -p " + root.file("rescue/card/DCIM/A001C001"));
  writeText(root.file("rescue/card/DCIM/A001C001/clip.mov"), "someone's own file");
  const std::string theirs = treeSnapshot(root.file("rescue/card"));
  const CardRun elsewhere = runCard({"--to", "rescue", "card"}, root.path);
  EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.out;
  EXPECT_EQ(treeSnapshot(root.file("rescue/card")), theirs);
  EXPECT_EQ(listNames(root.file("rescue")), (std::vector<std::string>{"card", "card-2"}));
  EXPECT_NE(onlyLog(root.file("rescue/card-2/DCIM/A001C001")), "");
  EXPECT_EQ(treeSnapshot(root.file("card")), card);
}

}  // namespace

namespace {

// The front door's own summary is its report: one it could not write is no
// success (and its JSON says so), and a standard descriptor it was started without is never taken
// by a log or a copy, so the tool's lines land in the log whole.
TEST(CardFrontDoor, ASummaryThatCannotBeWrittenIsNoSuccess) {
  const struct {
    const char* what;
    void (*arrange)();
  } cases[] = {{"stdout on /dev/full",
                [] {
                  const int full = ::open("/dev/full", O_WRONLY);
                  if (full >= 0) ::dup2(full, 1);
                }},
               {"stdin and stdout closed", [] {
                  ::close(0);
                  ::close(1);
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string broken = root.file("card/A001C001");
    const RecordingFolder recording = writeBrokenClip(broken);
    ASSERT_FALSE(recording.frames.empty());
    const std::string card = PRORESCUE_CARD_BIN;
    const ToolRun run = runInChild(root.path, ToolOptions{}, [&] {
      c.arrange();
      ::execl(card.c_str(), "prorescue-card", "--json", "summary.json", "card",
              static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(run.exitCode, 1);
    // The JSON says the exit code the process ended with.
    std::string verdict;
    EXPECT_TRUE(readJson(root.file("summary.json"),
                         "print(s['exitCode'], s['allComplete'], s['clips'][0]['complete'])\n",
                         verdict))
        << verdict;
    EXPECT_EQ(verdict, "1 False True\n");
    std::vector<Bytes> samples;
    std::string why;
    ASSERT_TRUE(readMovieSamples(broken + "/r_" + recording.movieName, samples, why)) << why;
    EXPECT_EQ(samples, recording.frames);
    const Bytes log = readFile(onlyLog(broken));
    EXPECT_EQ(std::string(log.begin(), log.end()), recording.successOutput());
  }
}

}  // namespace

namespace {

// The JSON summary is put in place whole: an earlier one of ours is
// replaced, anything else is refused before any work; "-" writes it to
// standard output and the table to standard error.
TEST(CardFrontDoor, TheJsonSummaryReplacesOnlyItsOwnAndGoesToStdoutWithDash) {
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  // What a killed writer of old left: the start of a summary of ours.
  writeText(root.file("summary.json"), std::string(kJsonOpening) + "  \"version\": ");
  const CardRun first = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  std::string verdict;
  ASSERT_TRUE(
      readJson(root.file("summary.json"), "print(s['exitCode'], s['allComplete'])\n", verdict))
      << verdict;
  EXPECT_EQ(verdict, "0 True\n");
  // Nothing but the summary beside it: its temporary is gone.
  EXPECT_EQ(listNames(root.path), (std::vector<std::string>{"card", "summary.json"}));

  const CardRun again = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;

  const CardRun dash = runCard({"--json", "-", "card"}, root.path);
  EXPECT_EQ(dash.exitCode, 0) << dash.err;
  writeText(root.file("stdout.json"), dash.out);
  ASSERT_TRUE(readJson(root.file("stdout.json"),
                       "print(s['exitCode'], s['clips'][0]['result'], s['version'])\n", verdict))
      << verdict;
  EXPECT_EQ(verdict, "0 recovered " + std::string(PRORESCUE_VERSION_TEXT) + "\n");
  EXPECT_EQ(readSummary(dash.err.substr(dash.err.find("folder "))).rows.size(), 2u) << dash.err;
}

TEST(CardFrontDoor, SaysItsVersion) {
  const CardRun run = runCard({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "prorescue-card " + std::string(PRORESCUE_VERSION_TEXT) + "\n");
}

}  // namespace
