// Publishing an output: the temporary name, what may stand at the final
// name, and every way a commit can end, with real files and injected faults.
#include "platform/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/interruption.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// The three roads a temporary file can take, so that each test meets all.
const TemporaryRoad kRoads[] = {TemporaryRoad::Nameless, TemporaryRoad::NamelessUnlinkable,
                                TemporaryRoad::Named};

const char* roadName(TemporaryRoad road) {
  switch (road) {
    case TemporaryRoad::Nameless:
      return "nameless";
    case TemporaryRoad::NamelessUnlinkable:
      return "no /proc to name a nameless file";
    case TemporaryRoad::Named:
      return "named";
  }
  return "";
}

struct RoadScope {
  explicit RoadScope(TemporaryRoad road) { setTemporaryRoad(road); }
  ~RoadScope() { setTemporaryRoad(TemporaryRoad::Nameless); }
  RoadScope(const RoadScope&) = delete;
  RoadScope& operator=(const RoadScope&) = delete;
};

TEST(Publish, TemporaryNamesHaveOneExactForm) {
  const struct {
    const char* name;
    bool ours;
  } kCases[] = {
      {"p_prorescue-0123456789abcdef.tmp", true},
      {"p_prorescue-0123456789ABCDEF.tmp", false},  // the form writes lower case only
      {"p_prorescue-0123456789abcde.tmp", false},
      {"p_prorescue-0123456789abcdef0.tmp", false},
      {"p_prorescue-0123456789abcdeg.tmp", false},
      {"p_prorescue-0123456789abcdef.tmp.part", false},
      {"p_prorescue-0123456789abcdef.TMP", false},
      {"r_A001C001.MOV.part", false},      // a browser's unfinished download of an output
      {"p_0123456789abcdef.part", false},  // the form an earlier version used
      {"r_clip.mov", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isTemporaryName(c.name), c.ours) << c.name;

  // What beginOutput makes on the named road: that form, short, never an input.
  RoadScope named(TemporaryRoad::Named);
  TempDir dir;
  std::vector<PendingOutput> outputs(3);
  for (size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(beginOutput(outputs[i], dir.file("r_" + std::to_string(i) + ".wav")),
              BeginOutcome::Begun);
  }
  const std::vector<std::string> names = listNames(dir.path);
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    EXPECT_TRUE(isTemporaryName(name)) << name;
    EXPECT_TRUE(isIgnoredByListing(name)) << name;
    EXPECT_LT(name.size(), 64u);
  }
  outputs.clear();
  EXPECT_TRUE(listNames(dir.path).empty()) << "a dropped output takes its temporary file along";
}

TEST(Publish, SplitPathKeepsTheSeparatorWithTheFolder) {
  EXPECT_EQ(splitPath("/a/b/r_c.mov").folder, "/a/b/");
  EXPECT_EQ(splitPath("/a/b/r_c.mov").name, "r_c.mov");
  EXPECT_EQ(splitPath("r_c.wav").folder, "");
  EXPECT_EQ(splitPath("r_c.wav").name, "r_c.wav");
  EXPECT_EQ(splitPath("/r_c.mov").folder, "/");
}

const Bytes kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
const Bytes kOld = {'o', 'l', 'd'};

// Begins an output at name in dir, writes kNew and commits it.
CommitOutcome publishNew(const TempDir& dir, const std::string& name, bool replaceExisting) {
  PendingOutput output;
  if (beginOutput(output, dir.file(name)) != BeginOutcome::Begun) {
    ADD_FAILURE() << "could not begin " << name;
    return CommitOutcome::WriteFailed;
  }
  if (!output.file.writeAt(0, kNew.data(), kNew.size())) {
    abandonOutput(output);
    return CommitOutcome::WriteFailed;
  }
  return commitOutput(output, replaceExisting);
}

struct RefusalCase {
  const char* what;
  std::string name;
  std::function<void(const TempDir&)> place;
  BeginOutcome outcome;
};

// The file system decides which names it holds: ext4 and tmpfs count bytes,
// exFAT and NTFS count UTF-16 units (tested on their own images).
TEST(Publish, WhatStandsInTheWayIsRefusedAndLeftAsItWas) {
  const RefusalCase cases[] = {
      {"a folder at the final name", "r_a.mov",
       [](const TempDir& d) { ASSERT_EQ(::mkdir(d.file("r_a.mov").c_str(), 0755), 0); },
       BeginOutcome::Refused},
      {"a read-only file at the final name", "r_a.wav",
       [](const TempDir& d) {
         writeFile(d.file("r_a.wav"), kOld);
         ASSERT_EQ(::chmod(d.file("r_a.wav").c_str(), 0444), 0);
       },
       BeginOutcome::Refused},
      {"a name longer than an entry can be", "r_" + std::string(254, 'n') + ".mov",
       [](const TempDir&) {}, BeginOutcome::NameRefused},
  };
  for (const TemporaryRoad road : kRoads) {
    RoadScope onRoad(road);
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + roadName(road));
      TempDir dir;
      c.place(dir);
      const std::vector<std::string> before = listNames(dir.path);
      PendingOutput output;
      EXPECT_EQ(beginOutput(output, dir.file(c.name)), c.outcome);
      EXPECT_FALSE(output.isBegun());
      EXPECT_EQ(listNames(dir.path), before);
      if (fileExists(dir.file("r_a.wav"))) {
        EXPECT_EQ(readFile(dir.file("r_a.wav")), kOld);
      }
    }
  }
}

// Files that only look like temporary ones are a user's: a browser's
// unfinished download of an output, or the form an earlier version used.
TEST(Publish, CompleteOutputReplacesAFileOrALinkButNeverWritesThroughIt) {
  for (const TemporaryRoad road : kRoads) {
    SCOPED_TRACE(roadName(road));
    RoadScope onRoad(road);
    TempDir dir;
    writeFile(dir.file("other.bin"), kOld);
    ASSERT_EQ(::symlink("other.bin", dir.file("r_a.wav").c_str()), 0);
    writeFile(dir.file("r_b.wav"), kOld);
    writeFile(dir.file("r_b.wav.part"), kOld);
    writeFile(dir.file("p_0123456789abcdef.part"), kOld);

    EXPECT_EQ(publishNew(dir, "r_a.wav", true), CommitOutcome::Published);
    EXPECT_EQ(publishNew(dir, "r_b.wav", true), CommitOutcome::Published);

    EXPECT_EQ(readFile(dir.file("r_a.wav")), kNew);
    EXPECT_EQ(readFile(dir.file("r_b.wav")), kNew);
    for (const char* kept : {"other.bin", "r_b.wav.part", "p_0123456789abcdef.part"}) {
      EXPECT_EQ(readFile(dir.file(kept)), kOld) << kept;
    }
    EXPECT_EQ(listNames(dir.path),
              (std::vector<std::string>{"other.bin", "p_0123456789abcdef.part", "r_a.wav",
                                        "r_b.wav", "r_b.wav.part"}));
  }
}

TEST(Publish, IncompleteOutputTakesAFreeNameButNeverReplacesOne) {
  for (const TemporaryRoad road : kRoads) {
    SCOPED_TRACE(roadName(road));
    RoadScope onRoad(road);
    TempDir dir;
    writeFile(dir.file("r_kept.mov"), kOld);
    EXPECT_EQ(publishNew(dir, "r_kept.mov", false), CommitOutcome::KeptExisting);
    EXPECT_EQ(publishNew(dir, "r_free.mov", false), CommitOutcome::Published);
    EXPECT_EQ(readFile(dir.file("r_kept.mov")), kOld);
    EXPECT_EQ(readFile(dir.file("r_free.mov")), kNew);
    EXPECT_EQ(listNames(dir.path), (std::vector<std::string>{"r_free.mov", "r_kept.mov"}));
  }
}

struct CommitFaultCase {
  FaultPlan plan;
  CommitOutcome outcome;
  bool published;  // the new bytes stand under the final name afterwards
  bool nameless;   // the case exists only where the temporary file starts without a name
};

// Flushes are counted in order: the file's, then its folder's after the
// rename. A whole file is never copied to give it a name, so there is no
// third.
const CommitFaultCase kCommitFaults[] = {
    {{FaultOp::Flush, 1, false}, CommitOutcome::WriteFailed, false, false},
    {{FaultOp::Close, 1, false}, CommitOutcome::WriteFailed, false, false},
    {{FaultOp::Rename, 1, false}, CommitOutcome::RenameFailed, false, false},
    {{FaultOp::Link, 1, false}, CommitOutcome::WriteFailed, false, true},
};

TEST(Publish, EachFailingStepOfACommitKeepsTheOldFileOrSaysTheNewOneIsNotFlushed) {
  for (const TemporaryRoad road : kRoads) {
    RoadScope onRoad(road);
    std::vector<CommitFaultCase> cases(std::begin(kCommitFaults), std::end(kCommitFaults));
    // The folder's flush is the second, whichever road.
    cases.push_back({{FaultOp::Flush, 2, false}, CommitOutcome::NotFlushed, true, false});
    for (const CommitFaultCase& c : cases) {
      if (c.nameless && road != TemporaryRoad::Nameless) continue;
      SCOPED_TRACE(std::string(roadName(road)) + ", fault " +
                   std::to_string(static_cast<int>(c.plan.op)) + " at " +
                   std::to_string(c.plan.nth));
      TempDir dir;
      writeFile(dir.file("r_a.mov"), kOld);
      CommitOutcome outcome;
      {
        FaultPlanScope faults(c.plan);
        outcome = publishNew(dir, "r_a.mov", true);
      }
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(readFile(dir.file("r_a.mov")), c.published ? kNew : kOld);
      EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"r_a.mov"});
    }
  }
}

// A look at the final name that fails says nothing of what stands there:
// the output is not begun, or, where it may not replace, not put in place.
TEST(Publish, ALookThatFailsNeitherBeginsBlindNorReplaces) {
  TempDir dir;
  writeFile(dir.file("r_a.mov"), kOld);
  {
    PendingOutput output;
    FaultPlanScope faults({FaultOp::Inspect, 1, false});
    EXPECT_EQ(beginOutput(output, dir.file("r_a.mov")), BeginOutcome::Failed);
  }
  {
    FaultPlanScope faults({FaultOp::Inspect, 2, false});
    EXPECT_EQ(publishNew(dir, "r_a.mov", false), CommitOutcome::RenameFailed);
  }
  EXPECT_EQ(readFile(dir.file("r_a.mov")), kOld);
  EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"r_a.mov"});
}

// The run's outputs go in place together, at its end: an interruption
// before then leaves every final name as it was, and no temporary file.
TEST(Publish, AGroupInterruptedBeforeItsRenamesLeavesEveryNameAsItWas) {
  for (const TemporaryRoad road : kRoads) {
    SCOPED_TRACE(roadName(road));
    RoadScope onRoad(road);
    for (const bool interrupted : {false, true}) {
      TempDir dir;
      writeFile(dir.file("r_a.mov"), kOld);
      RunOutputs outputs;
      RunOutput* const each[] = {&outputs.movie, &outputs.copies[0], &outputs.copies[1]};
      const char* names[] = {"r_a.mov", "r_a.wav", "r_b.wav"};
      for (size_t i = 0; i < 3; ++i) {
        PendingOutput& pending = each[i]->pending;
        ASSERT_EQ(beginOutput(pending, dir.file(names[i])), BeginOutcome::Begun);
        ASSERT_TRUE(pending.file.writeAt(0, kNew.data(), kNew.size()));
      }
      setPendingInterruption(interrupted ? 130 : 0);
      const bool went = publishOutputs(outputs, dir.path);
      setPendingInterruption(0);
      EXPECT_EQ(went, !interrupted);
      for (const RunOutput* output : each) {
        EXPECT_TRUE(output->entered);
        EXPECT_EQ(output->outcome,
                  interrupted ? CommitOutcome::Interrupted : CommitOutcome::Published);
      }
      if (interrupted) {
        EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"r_a.mov"});
        EXPECT_EQ(readFile(dir.file("r_a.mov")), kOld);
      } else {
        EXPECT_EQ(listNames(dir.path), (std::vector<std::string>{"r_a.mov", "r_a.wav", "r_b.wav"}));
        for (const char* name : names) EXPECT_EQ(readFile(dir.file(name)), kNew) << name;
      }
    }
  }
}

// A run's record (prorescue-card's summary) says what an interrupted run
// did: it is put in place all the same, over the earlier one.
TEST(Publish, ARecordIsPublishedEvenWhenTheRunWasInterrupted) {
  for (const TemporaryRoad road : kRoads) {
    SCOPED_TRACE(roadName(road));
    RoadScope onRoad(road);
    TempDir dir;
    writeFile(dir.file("summary.json"), kOld);
    for (const bool record : {false, true}) {
      PendingOutput output;
      ASSERT_EQ(beginOutput(output, dir.file("summary.json")), BeginOutcome::Begun);
      ASSERT_TRUE(output.file.writeAt(0, kNew.data(), kNew.size()));
      setPendingInterruption(143);
      const CommitOutcome outcome = record ? commitRecord(output) : commitOutput(output, true);
      setPendingInterruption(0);
      EXPECT_EQ(outcome, record ? CommitOutcome::Published : CommitOutcome::Interrupted);
      EXPECT_EQ(readFile(dir.file("summary.json")), record ? kNew : kOld);
      EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"summary.json"});
    }
  }
}

// Only plain files of the exact form are a killed run's; whatever else
// stands there is a user's, and stays.
TEST(Publish, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string stale = "p_prorescue-00000000deadbeef.tmp";
  const std::string staleToo = "p_prorescue-ffffffffffffffff.tmp";
  const std::string folderLike = "p_prorescue-0000000000000001.tmp";
  const std::string linkLike = "p_prorescue-0000000000000002.tmp";
  writeFile(dir.file(stale), kOld);
  writeFile(dir.file(staleToo), kOld);
  ASSERT_EQ(::mkdir(dir.file(folderLike).c_str(), 0755), 0);
  writeFile(dir.file("precious.mov"), kOld);
  ASSERT_EQ(::symlink("precious.mov", dir.file(linkLike).c_str()), 0);
  const std::vector<std::string> kept = {"p_0123456789abcdef.part", "p_prorescue-0123.tmp",
                                         "r_A001C001.MOV.part", "P_PRORESCUE-00000000DEADBEEF.TMP"};
  for (const std::string& name : kept) writeFile(dir.file(name), kOld);

  removeStaleTemporaries(dir.path);

  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {folderLike, linkLike, "precious.mov"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames(dir.path), expected);
  EXPECT_EQ(readFile(dir.file("precious.mov")), kOld);
}

TEST(Publish, OneRunHoldsAFolderAtATime) {
  TempDir dir;
  TempDir other;
  auto first = std::make_unique<FolderLock>();
  ASSERT_EQ(lockFolder(*first, dir.path), FolderLockOutcome::Held);
  {
    FolderLock second;
    EXPECT_EQ(lockFolder(second, dir.path + "/."), FolderLockOutcome::HeldByAnotherRun);
    EXPECT_EQ(lockFolder(second, other.path), FolderLockOutcome::Held);
  }
  {
    FaultPlanScope faults({FaultOp::Lock, 1, false});
    FolderLock faulted;
    EXPECT_EQ(lockFolder(faulted, other.path), FolderLockOutcome::Unavailable);
  }
  first.reset();
  FolderLock after;
  EXPECT_EQ(lockFolder(after, dir.path), FolderLockOutcome::Held);
  EXPECT_TRUE(listNames(dir.path).empty()) << "the lock writes nothing into the folder";
}

// A nameless file that cannot be made sends the output to a named one; only
// when that fails too is the output a failure.
TEST(Publish, ACreateThatFailsIsAFailureNotARefusal) {
  TempDir dir;
  {
    PendingOutput output;
    FaultPlanScope faults({FaultOp::Create, 1, false});
    EXPECT_EQ(beginOutput(output, dir.file("r_a.mov")), BeginOutcome::Begun);
    ASSERT_FALSE(output.tempPath.empty());
    EXPECT_TRUE(isTemporaryName(splitPath(output.tempPath).name));
  }
  {
    PendingOutput output;
    FaultPlanScope faults({FaultOp::Create, 1, true});
    EXPECT_EQ(beginOutput(output, dir.file("r_a.mov")), BeginOutcome::Failed);
  }
  EXPECT_TRUE(listNames(dir.path).empty());
}

TEST(Publish, FlushingAFolderIsHarmlessWhereverItIsAsked) {
  TempDir dir;
  EXPECT_TRUE(flushFolder(dir.path));
  EXPECT_TRUE(flushFolder(dir.path + "/"));
  ScopedChdir inDir(dir.path);
  EXPECT_TRUE(flushFolder(""));
}

}  // namespace

namespace {

// An output settled under a temporary name of the run's own, as an offload
// leaves its copy while reading it back: only that name stands, closed.
TEST(Publish, ASettledOutputWaitsUnderATemporaryNameUntilItIsPlacedOrAbandoned) {
  for (const TemporaryRoad road : kRoads) {
    SCOPED_TRACE(roadName(road));
    RoadScope onRoad(road);
    TempDir dir;
    writeFile(dir.file("A001.MOV"), kOld);
    for (const bool place : {true, false}) {
      PendingOutput output;
      ASSERT_EQ(beginOutput(output, dir.file("A001.MOV")), BeginOutcome::Begun);
      ASSERT_TRUE(output.file.writeAt(0, kNew.data(), kNew.size()));
      ASSERT_TRUE(settleOutput(output));
      EXPECT_FALSE(output.file.isOpen());
      const std::string temporary = splitPath(output.tempPath).name;
      EXPECT_TRUE(isTemporaryName(temporary)) << temporary;
      EXPECT_EQ(readFile(output.tempPath), kNew);
      EXPECT_EQ(readFile(dir.file("A001.MOV")), kOld);
      if (place) {
        EXPECT_EQ(placeSettledOutput(output), CommitOutcome::Published);
        EXPECT_EQ(readFile(dir.file("A001.MOV")), kNew);
      } else {
        abandonOutput(output);
      }
      EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"A001.MOV"});
      writeFile(dir.file("A001.MOV"), kOld);
    }
  }
}

TEST(Publish, AnOutputThatCannotSettleLeavesNothingBehind) {
  for (const FaultOp op : {FaultOp::Flush, FaultOp::Close, FaultOp::Link}) {
    TempDir dir;
    PendingOutput output;
    ASSERT_EQ(beginOutput(output, dir.file("A001.MOV")), BeginOutcome::Begun);
    ASSERT_TRUE(output.file.writeAt(0, kNew.data(), kNew.size()));
    {
      FaultPlanScope fault({op, 1, true});
      EXPECT_FALSE(settleOutput(output)) << static_cast<int>(op);
    }
    EXPECT_EQ(listNames(dir.path), std::vector<std::string>{});
    EXPECT_EQ(placeSettledOutput(output), CommitOutcome::WriteFailed);
  }
}

}  // namespace
