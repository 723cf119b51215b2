// prorescue-card run as a process over cards on which every kind of folder
// must be named: a clip eighteen folders down, a clip with four WAV files, a
// 0.mt whose movie is gone, movies and WAV files without a 0.mt, a folder
// that cannot be listed, and --to copies given as paths. The exit code and
// the JSON's "complete" and "allComplete" agree on whether the card is done.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/card_support.h"

using namespace testing_support;

namespace {

// The folder, state, result and completeness of each clip of the JSON at
// path, a line each, then allComplete and exitCode.
std::string jsonVerdicts(const std::string& path) {
  std::string out;
  const bool read = readJson(path,
                             "for c in s['clips']:\n"
                             "  print(c['folder'], c['state'], c['complete'])\n"
                             "print(s['allComplete'], s['exitCode'])\n",
                             out);
  return read ? out : "unreadable: " + out;
}

TEST(CardFolders, EveryFolderWithACameraFileHasARowAndTheExitCodeSaysIfAllAreWhole) {
  TempDir root;
  std::string deep = "card";
  for (int level = 1; level <= 17; ++level) deep += "/L" + std::to_string(level);
  deep += "/A001C001";
  const RecordingFolder recording = writeBrokenClip(root.file(deep));
  ASSERT_FALSE(recording.frames.empty());
  // Four WAV files: the tool repairs two of them, prorescue-card the others.
  writeBrokenClip(root.file("card/A002C001"));
  writeFile(root.file("card/A002C001/c.wav"), recording.firstWav);
  writeFile(root.file("card/A002C001/d.wav"), recording.secondWav);
  runShell("mkdir -p " + root.file("card/A003C001") + " " + root.file("card/A004C001") + " " +
           root.file("card/A005C001") + " " + root.file("card/EMPTY/INNER"));
  writeFile(root.file("card/A003C001/0.mt"), recording.meta);            // its movie is gone
  writeFile(root.file("card/A004C001/A004C001.MOV"), recording.source);  // no 0.mt
  writeFile(root.file("card/A005C001/a.wav"), recording.firstWav);       // WAV files alone
  std::string intactMovie;
  ASSERT_TRUE(writeIntactClip(root.file("card/EXPORT"), intactMovie));
  ::unlink(root.file("card/EXPORT/0.mt").c_str());  // a whole movie needs no 0.mt

  const CardRun run = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  const std::vector<std::vector<std::string>> expected = {
      {"card/A002C001", "recovered", "6/100", "4/4"},
      {"card/A003C001", "movie missing", "-", "-"},
      {"card/A004C001", "no 0.mt", "-", "-"},
      {"card/A005C001", "no 0.mt", "-", "0/1"},
      {"card/EXPORT", "intact, not touched", "8", "-"},
      {deep, "recovered", "6/100", "2/2"},
  };
  ASSERT_EQ(summary.rows.size(), expected.size() + 1) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::vector<std::string>& row = summary.rows[i + 1];
    ASSERT_GE(row.size(), 4u) << run.out;
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 4), expected[i]);
  }
  // Every one is repaired, the two the tool did not take as it repairs its own.
  const std::pair<const char*, const Bytes*> wavs[] = {{"a.wav", &recording.firstWav},
                                                       {"b.wav", &recording.secondWav},
                                                       {"c.wav", &recording.firstWav},
                                                       {"d.wav", &recording.secondWav}};
  for (const auto& wav : wavs) {
    EXPECT_EQ(readFile(root.file("card/A002C001/r_") + wav.first), repairedWav(*wav.second))
        << wav.first;
  }
  for (const std::string& line : summary.attention) {
    EXPECT_EQ(line.find("card/A002C001: not repaired"), std::string::npos) << run.out;
  }
  EXPECT_EQ(jsonVerdicts(root.file("summary.json")),
            "card/A002C001 ran True\n"
            "card/A003C001 movie-missing False\n"
            "card/A004C001 no-meta False\n"
            "card/A005C001 no-meta False\n"
            "card/EXPORT intact True\n" +
                deep + " ran True\nFalse 1\n");

  // With the folders that cannot be whole taken away, the card is done: 0.
  for (const char* gone : {"card/A002C001", "card/A003C001", "card/A004C001", "card/A005C001"}) {
    runShell("rm -rf " + shellQuote(root.file(gone)));
  }
  const CardRun whole = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  EXPECT_EQ(jsonVerdicts(root.file("summary.json")),
            "card/EXPORT intact True\n" + deep + " ran True\nTrue 0\n");
}

// A folder that cannot be listed may hold clips: it is named, and the card
// is not done. Run as an unprivileged user, for whom permissions count.
TEST(CardFolders, AFolderThatCannotBeListedIsNamedAndFailsTheRun) {
  TempDir root;
  std::string movie;
  ASSERT_TRUE(writeIntactClip(root.file("card/A001C001"), movie));
  ASSERT_FALSE(writeBrokenClip(root.file("card/LOCKED/A002C001")).frames.empty());
  runShell("chmod -R a+rwX " + shellQuote(root.path) + " && chmod 0 " +
           shellQuote(root.file("card/LOCKED")));
  ToolOptions options;
  options.asUnprivileged = true;
  const CardRun run = runCard({"card"}, root.path, options);
  runShell("chmod 755 " + shellQuote(root.file("card/LOCKED")));
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  EXPECT_EQ(rowOf(summary, "card/A001C001").at(1), "intact, not touched") << run.out;
  EXPECT_EQ(
      rowOf(summary, "card/LOCKED"),
      (std::vector<std::string>{"card/LOCKED", "not searched: could not be listed", "-", "-", "-"}))
      << run.out;
  EXPECT_EQ(summary.advice.size(), 1u) << run.out;
}

// A --to copy given as a card (offloaded again, to a second drive): its
// own history is named and left out, never taken for footage, and a clip
// that holds the first rescue's outputs is copied as it is, not rescued
// again over them. The copy is never written.
TEST(CardFolders, ToCopiesAreNamedAndNeverRescuedAsClips) {
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  const CardRun copied = runCard({"--to", "rescue", "card"}, root.path);
  ASSERT_EQ(copied.exitCode, 0) << copied.out << copied.err;
  const std::string copy = treeSnapshot(root.file("rescue"));

  const CardRun again =
      runCard({"--to", "backup", "--json", "summary.json", "rescue/card"}, root.path);
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
  EXPECT_EQ(treeSnapshot(root.file("rescue")), copy);
  const Summary summary = readSummary(again.out);
  EXPECT_NE(rowOf(summary, "rescue/card/A001C001").at(1).find("the card holds an earlier rescue"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("rescue/card/ascmhl"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("copy the card's own ascmhl folders by hand"), std::string::npos)
      << again.out;
  EXPECT_TRUE(fileExists(root.file("backup/card/A001C001/r_clip.mov")));
  // The first run's log only: prorescue did not run again.
  EXPECT_NE(onlyLog(root.file("backup/card/A001C001")), "");
}

}  // namespace
