// The read delays tests and benchmarks set: what text they take, and the
// times the sparing road's reads then take.
#include "platform/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ReadDelays, DelayOrReplayTheReadsInTurn) {
  struct Case {
    const char* text;
    bool taken;
    std::vector<double> times;  // of five reads each measured at 100 ns
  };
  const Case cases[] = {
      {"", true, {100, 100, 100, 100, 100}},
      {"2*3", true, {3100, 3100, 100, 100, 100}},
      {"1*0,2*1.5,1*2", true, {100, 1600, 1600, 2100, 100}},
      {"=3*7", true, {7000, 7000, 7000, 100, 100}},
      {"=1*0,1*250", true, {0, 250000, 100, 100, 100}},
      {"2*3,", false, {100, 100, 100, 100, 100}},
      {"3", false, {100, 100, 100, 100, 100}},
      {"0*5", false, {100, 100, 100, 100, 100}},
      {"2*-1", false, {100, 100, 100, 100, 100}},
      {"2*3;1*4", false, {100, 100, 100, 100, 100}},
      {"2*x", false, {100, 100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setReadDelays(c.text), c.taken) << c.text;
    std::vector<double> times;
    for (size_t i = 0; i < c.times.size(); ++i) times.push_back(readTimeNanos(100));
    EXPECT_EQ(times, c.times) << c.text;
  }
  setReadDelays("");
}

}  // namespace
