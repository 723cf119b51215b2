// The numbers of the progress bar: speed over the last few seconds, sizes
// in units people read, and a bar that fits its 79 columns whatever the name.
#include "card/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "card/text.h"

namespace {

TEST(CardProgress, SpeedIsTakenOverTheLastFewSeconds) {
  // 10 MB a second for 10 s, then 1 MB a second: the last 5 s say 1 MB/s.
  std::vector<std::pair<double, uint64_t>> recent;
  uint64_t scanned = 0;
  for (int second = 1; second <= 15; ++second) {
    scanned += second <= 10 ? 10000000 : 1000000;
    recent.push_back({static_cast<double>(second), scanned});
  }
  EXPECT_DOUBLE_EQ(recentSpeed(recent, 15, scanned), 1000000);
  // Younger than the window: the whole run so far.
  EXPECT_DOUBLE_EQ(recentSpeed({{1, 10000000}}, 2, 20000000), 10000000);
  EXPECT_DOUBLE_EQ(recentSpeed({}, 0.5, 1000), 0);
}

TEST(CardProgress, SizesAreInDecimalUnits) {
  const std::pair<double, const char*> sizes[] = {
      {0, "0 B"},         {999, "999 B"},    {1000, "1.0 kB"},  {1500, "1.5 kB"},
      {9949, "9.9 kB"},   {10000, "10 kB"},  {77000, "77 kB"},  {999499, "999 kB"},
      {999500, "1.0 MB"}, {4.7e9, "4.7 GB"}, {118e9, "118 GB"}, {2.5e12, "2.5 TB"},
  };
  for (const auto& size : sizes) EXPECT_EQ(humanSize(size.first), size.second) << size.first;
}

TEST(CardProgress, TheBarFitsItsColumnsWhateverTheName) {
  ToolLines lines;
  lines.cameraFrames = 100000;
  lines.framesTaken = 99999;
  lines.scannedTo = 500;
  for (const std::string& name :
       {std::string("A001C001"), std::string(300, 'x'), std::string(60, '\x1b'),
        std::string("\xe6\x92\xae\xe5\xbd\xb1") + std::string(100, 'y')}) {
    ProgressState state;
    state.clipNumber = 120;
    state.clipCount = 300;
    state.clipName = name;
    state.sourceSize = 1000;
    const std::string bar = progressBar(state, lines, 10);
    EXPECT_LE(displayColumns(bar), kBarColumns) << bar;
    EXPECT_NE(bar.find("99999/100000 fr"), std::string::npos) << bar;
    EXPECT_EQ(bar.find('\x1b'), std::string::npos) << bar;
    EXPECT_TRUE(isUtf8(bar)) << bar;
  }
}

// The offload's bar is of the whole card, not of one file: the share of
// all the bytes to read (from the card and back from each drive), the
// card's own bytes read of its total, the speed and the time left.
TEST(CardProgress, TheOffloadBarIsOfTheWholeCardAndFitsItsColumns) {
  for (const std::string& name :
       {std::string("A001C001/A001C001.MOV"), std::string(300, 'x'), std::string(60, '\x1b')}) {
    OffloadProgress state;
    state.total = 300000000000;  // a 100 GB card to two drives
    state.done = 75000000000;
    state.cardTotal = 100000000000;
    state.cardDone = 30000000000;
    state.current = name;
    state.recent = {{0, 0}, {10, 75000000000}};
    const std::string bar = offloadBar(state, 10);
    EXPECT_LE(displayColumns(bar), kBarColumns) << bar;
    EXPECT_EQ(bar.rfind("copy [#####---------------]  25% 30 GB of 100 GB 7.5 GB/s ", 0), 0u)
        << bar;
    EXPECT_NE(bar.find("0:30 left"), std::string::npos) << bar;
    EXPECT_EQ(bar.find('\x1b'), std::string::npos) << bar;
  }
}

}  // namespace
