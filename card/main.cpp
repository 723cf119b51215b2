// prorescue-card: rescues the clips of a card whose movies are broken by
// running prorescue in each (or in a verified copy of each), and accounts
// for every folder that holds a camera file. The run is front_door.cpp's.
#include <cstdio>

#include "card/front_door.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/testing.h"

int main(int argc, char** argv) {
  // Before any file is opened: a log or a copy must never take the number
  // of a standard descriptor the front door was started without.
  claimStandardStreams();
  readTestSwitches();
  const int code = runFrontDoor(programArguments(argc, argv));
  if (ownsConsole()) {
    std::fputs("\nPress Enter to close this window.", stdout);
    std::fflush(stdout);
    waitForEnter();
  }
  return code;
}
