// A clip's copy under --to when its folder cannot be made: the clip is
// reported as not copied, a failure of the run, and nothing is left in DEST.
#include "card/clip_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/summary.h"
#include "platform/file.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(CardCopy, AFolderThatCannotBeMadeIsAFailedCopyNeverASuccess) {
  TempDir card;
  TempDir dest;
  ClipFolder clip;
  clip.path = card.path;
  clip.name = "A001C003";
  clip.movieName = "A001C003.mov";
  writeText(card.file("0.mt"), "meta");
  writeText(card.file("A001C003.mov"), "frames");

  ClipReport report;
  report.folder = clip.path;
  report.movieName = clip.movieName;
  ClipFolder copy;
  {
    // The folder's make is the copy's first create.
    FaultPlanScope faults({FaultOp::Create, 1, false});
    report.copy = copyClip(clip, dest.path, copy);
    EXPECT_EQ(faultCount(FaultOp::Create), 1u);
  }
  ASSERT_EQ(report.copy, CopyResult::WriteFailed);
  EXPECT_EQ(listNames(dest.path), std::vector<std::string>{});
  report.state = ClipState::CopyFailed;
  EXPECT_FALSE(isComplete(report)) << "the front door would end with 0";
  EXPECT_EQ(resultWords(report), "not copied: writing to --to failed");
  EXPECT_NE(summaryTable({report}).find("not copied: writing to --to failed"), std::string::npos);

  // A folder made whose marker cannot be written is taken away again, so
  // that a later run does not take it for someone else's.
  for (const FaultOp op : {FaultOp::Create, FaultOp::Write, FaultOp::Flush}) {
    FaultPlanScope faults({op, op == FaultOp::Create ? 2u : 1u, false});
    EXPECT_EQ(copyClip(clip, dest.path, copy), CopyResult::WriteFailed);
    EXPECT_EQ(listNames(dest.path), std::vector<std::string>{}) << static_cast<int>(op);
  }

  // The same copy without the fault is whole.
  EXPECT_EQ(copyClip(clip, dest.path, copy), CopyResult::Copied);
  EXPECT_EQ(listNames(copy.path),
            (std::vector<std::string>{"0.mt", "A001C003.mov", kCopyMarkerName}));
}

}  // namespace
