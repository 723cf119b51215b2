// The recovery driver: one run from the metadata to the finished movie, and
// the exit code that names where it stopped (the codes: tool_contract.h).
#pragma once

#include "driver/tool_contract.h"

// Runs one recovery in the working folder and returns the process exit code.
int runRecovery();
// The run's code once its last line is out: a run that would end with 0
// but could not write all of its lines to standard output ends with
// kExitLinesLost, since those lines are the only record of what was skipped.
int exitCodeAfterLines(int code);
