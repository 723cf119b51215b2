// Two runs in one folder (started twice by mistake, a card script run
// twice), on tmpfs and on ext4: whichever way they overlap, every final name
// holds one run's complete output, a run that meets another at work refuses
// at once with its own line and exit code 4, having read and written
// nothing, and a run that says it succeeded wrote what stands there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/publish.h"
#include "tests/mounted_image.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

const std::string kRefusal =
    "another prorescue run is working in this folder: nothing was done; run again when it has "
    "ended.\n";

struct Finished {
  int code;
  std::string out;
};

// Honest exit codes: both succeeded (they did not overlap), or one
// succeeded and the other refused without a line of its run.
std::string checkCodes(const RecordingFolder& recording, const Finished& a, const Finished& b) {
  for (const Finished* run : {&a, &b}) {
    if (run->code == 0 && run->out != recording.successOutput()) return "exit 0, other lines";
    if (run->code == 4 && run->out != kRefusal) return "exit 4 without the refusal line alone";
    if (run->code != 0 && run->code != 4) return "exit code " + std::to_string(run->code);
  }
  if (a.code == 4 && b.code == 4) return "both runs refused";
  return "";
}

using ConcurrentRuns = OnEachFileSystem;

// Started at once or a little apart, free to run: they overlap or they do
// not, and either way the folder ends right.
TEST_P(ConcurrentRuns, StartedTogetherOrStaggeredEachOutputIsOneRunsWhole) {
  const RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  int refusals = 0;
  const int delaysMs[] = {0, 0, 0, 0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
  for (size_t round = 0; round < sizeof delaysMs / sizeof delaysMs[0]; ++round) {
    SCOPED_TRACE("second run started " + std::to_string(delaysMs[round]) + " ms after the first");
    const std::string dir = newFolder("round" + std::to_string(round));
    recording.writeTo(dir);
    TempDir scratch;
    ToolProcess first;
    ToolProcess second;
    startTool(first, dir, scratch.file("err1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[round]));
    startTool(second, dir, scratch.file("err2"));
    const Finished a{first.finish(), first.printed};
    const Finished b{second.finish(), second.printed};
    EXPECT_EQ(checkCodes(recording, a, b), "") << a.out << "\n--\n" << b.out;
    EXPECT_EQ(recording.checkRecovered(dir), "");
    EXPECT_EQ(readFile(scratch.file("err1")), Bytes{});
    EXPECT_EQ(readFile(scratch.file("err2")), Bytes{});
    refusals += (a.code == 4) + (b.code == 4);
  }
  std::printf("%s: %d of %zu pairs of runs overlapped, one refusing\n", fsName(GetParam()),
              refusals, sizeof delaysMs / sizeof delaysMs[0]);
}

// The first run held in its scan (its stdout full), and held in its last
// step (stopped on entry to its first flush): the second refuses, the
// first then finishes as if alone.
TEST_P(ConcurrentRuns, ARunMeetingAnotherAtWorkRefusesAndChangesNothing) {
  const std::string noStrace = whyToolCannotBeTraced();
  for (const bool inItsLastStep : {false, true}) {
    SCOPED_TRACE(inItsLastStep ? "first run in its last step" : "first run in its scan");
    if (inItsLastStep && !noStrace.empty()) {
      std::printf("first run in its last step: skipped, %s\n", noStrace.c_str());
      continue;
    }
    // Held in its scan, the first run prints more than its stdout pipe
    // holds; held at its flush, it prints less, so that only strace holds it.
    const RecordingFolder recording = makeRecording(inItsLastStep ? 3 : 1500);
    ASSERT_FALSE(recording.frames.empty());
    const std::string dir = newFolder(inItsLastStep ? "last-step" : "scan");
    recording.writeTo(dir);
    const Bytes earlier = {'o', 'l', 'd'};
    writeFile(dir + "/r_" + recording.movieName, earlier);  // an earlier run's output
    TempDir scratch;
    ToolProcess first;
    long held = -1;  // the first run's tool process, stopped by strace
    if (inItsLastStep) {
      const std::string trace = scratch.file("trace");
      startTool(first, dir, scratch.file("err1"),
                {"strace", "-qqq", "-o", trace, "-e", "trace=fsync", "-e",
                 "inject=fsync:signal=SIGSTOP:when=1"});
      if (!waitForText(trace, "--- stopped by SIGSTOP ---", 60)) {
        first.giveUp("the first run never flushed");
        return;
      }
      // strace's one child is the tool.
      std::ifstream("/proc/" + std::to_string(first.pid) + "/task/" + std::to_string(first.pid) +
                    "/children") >>
          held;
      ASSERT_GT(held, 0);
    } else {
      startTool(first, dir, scratch.file("err1"));
      ASSERT_TRUE(first.readLines(102));
    }
    const std::vector<std::string> before = listNames(dir);

    const ToolRun second = runTool(dir);

    EXPECT_EQ(second.exitCode, 4);
    EXPECT_EQ(second.out, kRefusal);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(listNames(dir), before) << "the refused run changed the folder";
    EXPECT_EQ(readFile(dir + "/r_" + recording.movieName), earlier);

    if (held > 0) {
      EXPECT_TRUE(continueUnderStrace(held, scratch.file("trace")));
    }
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.printed, recording.successOutput());
    EXPECT_EQ(recording.checkRecovered(dir), "");
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ConcurrentRuns,
                         ::testing::Values(FsKind::Tmpfs, FsKind::Ext4), fileSystemTestName);

}  // namespace
