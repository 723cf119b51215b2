// The test switch that holds a read-back (testing.h). Its files are the
// test's hand-over, not the run's: plain C stdio, outside the fault plan.
#include "platform/testing.h"

#if PRORESCUE_TEST_SWITCHES

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/interruption.h"

namespace {

std::string gHoldFolder;
unsigned gHeld = 0;

constexpr auto kLongestHold = std::chrono::seconds(60);
constexpr auto kLookEvery = std::chrono::milliseconds(5);

bool exists(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

void setReadBackHold(const char* folder) {
  gHoldFolder = folder == nullptr ? "" : folder;
  gHeld = 0;
}

void holdReadBack(const std::string& name) {
  if (gHoldFolder.empty()) return;
  const std::string n = std::to_string(++gHeld);
  if (FILE* paused = std::fopen((gHoldFolder + "/paused-" + n).c_str(), "wb")) {
    std::fputs((name + "\n").c_str(), paused);
    std::fclose(paused);
  }
  const auto until = std::chrono::steady_clock::now() + kLongestHold;
  // An interruption ends the hold: the run must get to its next safe point.
  while (!exists(gHoldFolder + "/go-" + n) && pendingInterruption() == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLookEvery);
  }
}

#endif
