// The summary's words for every exit code the tool has, and for those it
// has not: the words come from the tool's contract and nowhere else.
#include "card/summary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

ClipReport ranWith(int code) {
  ClipReport report;
  report.folder = "card/A001C001";
  report.ranIn = report.folder;
  report.movieName = "A001C001.MOV";
  report.state = ClipState::Ran;
  report.exitCode = code;
  return report;
}

// Every code 0 to 255 through the summary: a code of the tool's reads as
// its contract says, with what follows from it; any other as what it is.
TEST(CardSummary, EveryExitCodeIsWordedFromTheToolsContract) {
  std::set<int> known;
  for (int code = 0; code <= 255; ++code) {
    SCOPED_TRACE(code);
    const ExitFacts facts = exitFacts(code);
    ClipReport report = ranWith(code);
    if (facts.known) {
      known.insert(code);
      EXPECT_EQ(resultWords(report), facts.words);
      EXPECT_NE(std::string(facts.words), "");
    } else if (code > 128) {
      EXPECT_EQ(resultWords(report), "killed by a signal (" + std::to_string(code) + ")");
    } else {
      EXPECT_EQ(resultWords(report), "ended with code " + std::to_string(code));
    }
    EXPECT_EQ(publishesMovie(code), facts.publishesMovie);
    EXPECT_EQ(repairsAudio(code), facts.repairsAudio);
    // Only the tool's 0, with the movie counted and every WAV repaired, is whole.
    report.framesKnown = true;
    EXPECT_EQ(isComplete(report), code == 0);
    // Anything but a whole run says what happened, and a failure what to do.
    const Attention attention = attentionOf(report);
    if (code != 0 && code != kExitSourceUnreadable && code != kExitNoFrame) {
      EXPECT_FALSE(attention.notes.empty());
      EXPECT_FALSE(attention.advice.empty());
    }
  }
  EXPECT_EQ(known, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 15, 129, 130, 143}));
}

// A run that could not finish is told by its last lines and the folder.
TEST(CardSummary, AdviceFollowsTheCauseAndIsGivenOnceForManyFolders) {
  const struct {
    ToolCause cause;
    bool folderWritable;
    bool movieIsFile;
    Advice advice;
  } causes[] = {
      {ToolCause::SourceUnopenable, true, false, Advice::NotAFile},
      {ToolCause::SourceUnopenable, true, true, Advice::UnreadableMovie},
      {ToolCause::AnotherRun, true, true, Advice::WaitForOtherRun},
      {ToolCause::DiskFull, true, true, Advice::FreeSpace},
      {ToolCause::FileTooLarge, true, true, Advice::LargerFileSystem},
      {ToolCause::NameRefused, true, true, Advice::RenameMovie},
      {ToolCause::OutputNotMade, false, true, Advice::UseTo},
      {ToolCause::OutputNotMade, true, true, Advice::FreeSpace},
      {ToolCause::NotFlushed, true, true, Advice::CopyOutputsAway},
  };
  for (const auto& c : causes) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    ClipReport report = ranWith(kExitMovieFailed);
    report.lines.cause = c.cause;
    report.folderWritable = c.folderWritable;
    report.movieIsFile = c.movieIsFile;
    const Attention attention = attentionOf(report);
    ASSERT_EQ(attention.advice.size(), 1u);
    EXPECT_EQ(attention.advice[0], c.advice);
  }
  // Three clips of a read-only card: a line each, the advice once.
  std::vector<ClipReport> reports;
  for (const char* folder : {"card/A", "card/B", "card/C"}) {
    ClipReport report;
    report.folder = folder;
    report.state = ClipState::NotWritable;
    reports.push_back(report);
  }
  const std::string table = summaryTable(reports);
  const std::string advice = std::string("3 folders: ") + adviceText(Advice::UseTo) + "\n";
  EXPECT_NE(table.find("\nwhat to do:\n" + advice), std::string::npos) << table;
  EXPECT_EQ(table.find(adviceText(Advice::UseTo)), table.rfind(adviceText(Advice::UseTo)));
}

}  // namespace

// A WAV beyond the tool's two that our repair could not repair is named
// with the repair's own words and the advice its outcome calls for; one
// that another run kept us from is named as such.
TEST(CardSummary, EachWavNotRepairedIsNamedWithWhatTheRepairSaid) {
  const struct {
    WavRepair repair;
    std::string note;
    Advice advice;
  } cases[] = {
      {{true, false, WavOutcome::Refused,
        "wav file c.wav is shorter than a 44-byte header, skipped!\n"},
       "not repaired: c.wav: wav file c.wav is shorter than a 44-byte header, skipped!",
       Advice::CheckWavs},
      {{true, false, WavOutcome::Unreadable, "err read wav.\n"},
       "not repaired: c.wav: err read wav.",
       Advice::ReadWithRetries},
      {{true, false, WavOutcome::CopyFailed,
        "r_c.wav: the file system refuses this name (x)\nunable to write file r_c.wav!\n"},
       "not repaired: c.wav: r_c.wav: the file system refuses this name (x) unable to write file "
       "r_c.wav!",
       Advice::FreeSpace},
      {{true, false, WavOutcome::Changed, "c.wav changed while it was read\n"},
       "not repaired: c.wav: c.wav changed while it was read",
       Advice::WaitForCopy},
      {{true, false, WavOutcome::Interrupted, ""},
       "not repaired: c.wav: interrupted first.",
       Advice::RunAgain},
      {{false, true, WavOutcome::Refused, ""},
       "not repaired: c.wav (another prorescue run was working in this folder).",
       Advice::WaitForOtherRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    ClipReport report = ranWith(kExitRecovered);
    report.framesKnown = true;
    report.wavNames = {"a.wav", "b.wav", "c.wav"};
    report.wavTaken = {true, true, false};
    report.wavRepaired = {true, true, false};
    report.wavRepairs = {WavRepair(), WavRepair(), c.repair};
    EXPECT_FALSE(isComplete(report));
    const Attention attention = attentionOf(report);
    EXPECT_EQ(attention.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(attention.advice, std::vector<Advice>{c.advice});
    report.wavRepaired[2] = true;
    EXPECT_TRUE(isComplete(report));
    EXPECT_EQ(attentionOf(report).notes, std::vector<std::string>{});
  }
}
