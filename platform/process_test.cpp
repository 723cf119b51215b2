// A helper program run to its end: its output whole, its exit code, and
// never left running, whether it is missing, hangs, says too much, or the
// fault plan fails the run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

TEST(RunProgram, CollectsOutputAndExitCodeAndEndsWhateverTheProgramDoes) {
  struct Case {
    const char* script;
    int limitMilliseconds;
    size_t most;
    RunOutcome outcome;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      // Standard error is not output; standard input is empty at once.
      {"printf 'a\\0b'; echo err >&2; cat; exit 3", 30000, 100, RunOutcome::Finished, 3,
       std::string("a\0b", 3)},
      {"kill -TERM $$", 30000, 100, RunOutcome::Finished, 143, ""},
      {"head -c 300000 /dev/zero", 30000, 1 << 20, RunOutcome::Finished, 0,
       std::string(300000, '\0')},
      {"head -c 300000 /dev/zero", 30000, 1000, RunOutcome::Failed, -1, ""},
      {"exec sleep 60", 300, 100, RunOutcome::TimedOut, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = runProgram("/bin/sh", {"-c", c.script}, c.limitMilliseconds, c.most);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
  }
  EXPECT_EQ(runProgram("/no/such/program", {}, 1000, 10).outcome, RunOutcome::NotFound);
  EXPECT_EQ(runProgram("no-such-program-anywhere", {}, 1000, 10).outcome, RunOutcome::NotFound);
  // A bare name is looked for on the search path, its arguments as given.
  const ProgramRun echoed = runProgram("echo", {"a b", "'c'", "$HOME"}, 30000, 100);
  EXPECT_EQ(echoed.outcome, RunOutcome::Finished);
  EXPECT_EQ(echoed.output, "a b 'c' $HOME\n");
}

TEST(RunProgram, StopsForAnInterruptionAndForTheFaultPlan) {
  setPendingInterruption(130);
  EXPECT_EQ(runProgram("/bin/sh", {"-c", "exec sleep 60"}, 60000, 10).outcome,
            RunOutcome::Interrupted);
  setPendingInterruption(0);
  FaultPlanScope faults({FaultOp::Run, 1, false});
  EXPECT_EQ(runProgram("/bin/true", {}, 1000, 10).outcome, RunOutcome::Failed);
  EXPECT_EQ(runProgram("/bin/true", {}, 1000, 10).outcome, RunOutcome::Finished);
}

}  // namespace
