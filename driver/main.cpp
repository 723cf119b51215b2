// Entry point: the tool takes no arguments; the working folder is the input.
#include <cstdio>
#include <exception>

#include "driver/driver.h"
#include "platform/interruption.h"
#include "platform/testing.h"

int main() {
  claimStandardStreams();
  readTestSwitches();
  watchForInterruptions();
  // Each allocation of a run has an outcome of its own. Should one still
  // throw, the run ends in order rather than in an abort: the movie's
  // temporary file is gone (the context drops it while the exception
  // unwinds), and the exit code says the movie was not written.
  int code = kExitMovieFailed;
  try {
    code = runRecovery();
  } catch (const std::exception&) {
    std::puts("Failed to write movie file!");
  }
  return exitCodeAfterLines(code);
}
