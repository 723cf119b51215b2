// How the sparing road sizes its first read after a header: the cost it
// learns from timing its reads, and the choice that cost makes.
#include "driver/read_cost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "driver/frame_marker.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr double kAnyBytes = 1e12;

Stretches stretchesOf(const std::vector<uint64_t>& lengths) {
  Stretches seen;
  for (const uint64_t length : lengths) noteStretch(seen, length);
  return seen;
}

// Chunks of 2 to 62 KB after every other frame, as audio lies between the
// frames of many cameras' recordings; a chunk comes next.
std::vector<uint64_t> chunksAfterEveryOtherFrame() {
  std::vector<uint64_t> lengths;
  for (uint64_t k = 0; k < 8; ++k) {
    lengths.push_back(2000 + k * 8000);
    lengths.push_back(0);
  }
  return lengths;
}

// The same, with a frame back to back next.
std::vector<uint64_t> framesBackToBackNext() {
  std::vector<uint64_t> lengths = chunksAfterEveryOtherFrame();
  lengths.push_back(30000);
  return lengths;
}

TEST(SparingFirstRead, SizedByWhatRoundTripsAndBytesCost) {
  struct Case {
    const char* name;
    ReadCost cost;
    std::vector<uint64_t> stretches;
    size_t expectedAtLeast;  // the read asks for at least this
    size_t expectedAtMost;   // and at most this
    double spareBytes = kAnyBytes;
  };
  const size_t least = kBlock;  // the block holding the next header
  const Case cases[] = {
      {"nothing timed yet", {}, chunksAfterEveryOtherFrame(), least, least},
      {"no stretch seen yet", {5e6, 5}, {}, least, least},
      {"frames back to back", {5e6, 5}, std::vector<uint64_t>(16, 0), least, least},
      // 5 ms a request against 200 MB/s: one request covering nearly every
      // stretch is far cheaper than the reads it saves; the longest one or
      // two may be left to a second read, which is within a tie.
      {"round trips dear", {5e6, 5}, chunksAfterEveryOtherFrame(), 50000 + 16, 64 * 1024},
      {"round trips dear, a frame back to back next",
       {5e6, 5},
       framesBackToBackNext(),
       least,
       least},
      // Where round trips are cheap, or bytes count, a first read may still
      // grow where it saves requests without costing bytes: up to the
      // shorter chunks, whose doubling reads would hold as much; not up to
      // the longest.
      {"round trips cheap", {20e3, 1}, chunksAfterEveryOtherFrame(), least, 24 * 1024},
      // A local disk: 0.13 ms a request and 1.4 GB/s. Larger reads would
      // save time there too, but read half as many bytes again as the
      // least; they are not worth it.
      {"a local disk", {130e3, 0.7, true}, chunksAfterEveryOtherFrame(), least, 24 * 1024},
      // One that reads fewer bytes as well as fewer requests is.
      {"a local disk, fewer requests and bytes",
       {130e3, 0.7, true},
       std::vector<uint64_t>(16, 12000),
       12 * 1024,
       12 * 1024},
      // Every stretch of 12000 bytes: one 12 KiB read against 4 KiB and then
      // 12 KiB; fewer requests and fewer bytes, taken however cheap a
      // request is.
      {"fewer requests and bytes",
       {2e3, 1},
       std::vector<uint64_t>(16, 12000),
       12 * 1024,
       12 * 1024},
      // Every other stretch of 30000 bytes: one 32 KiB read against 4 KiB,
      // and three reads holding 32 KiB for the long ones; two requests for
      // 18 KiB against one for 32 KiB on average. Taken where that costs a
      // quarter less, not where it is nearly a tie.
      {"a quarter less", {600e3, 10}, {30000, 0, 30000, 0, 0, 30000}, 32 * 1024, 32 * 1024},
      {"a near tie", {300e3, 10}, {30000, 0, 30000, 0, 0, 30000}, least, least},
      // The bytes the run may still spend beyond the least bound the read,
      // however dear round trips are.
      {"no bytes to spare", {5e6, 5}, chunksAfterEveryOtherFrame(), least, 24 * 1024, 0},
      {"some bytes to spare", {5e6, 5}, chunksAfterEveryOtherFrame(), 2 * least, 40000, 8000},
  };
  for (const Case& c : cases) {
    const Stretches seen = stretchesOf(c.stretches);
    const size_t read = firstSparingRead(c.cost, seen, 0, 0, least, c.spareBytes);
    EXPECT_GE(read, c.expectedAtLeast) << c.name;
    EXPECT_LE(read, c.expectedAtMost) << c.name;
    EXPECT_EQ(read % kBlock, 0u) << c.name;
  }
}

// A search from the middle of a block reads from the block's start; the
// header it expects must still fit in the read.
TEST(SparingFirstRead, CoversTheStretchFromWhereTheSearchStarts) {
  const Stretches seen = stretchesOf(std::vector<uint64_t>(16, 30000));
  const uint64_t readFrom = 10 * kBlock;
  const uint64_t from = readFrom + 4000;
  const size_t least = 2 * kBlock;  // the header may straddle the block's end
  const size_t read = firstSparingRead({5e6, 5}, seen, readFrom, from, least, kAnyBytes);
  EXPECT_GE(readFrom + read, from + 30000 + kHeaderSpan);
  EXPECT_EQ(read % kBlock, 0u);
}

// The stretches that tell the next one: those a rhythm's length back, where
// the stretches follow one.
TEST(SparingFirstRead, LikelyStretchesFollowTheRhythm) {
  struct Case {
    const char* name;
    std::vector<uint64_t> seen;    // oldest first
    std::vector<uint32_t> likely;  // in any order
  };
  const Case cases[] = {
      {"one seen", {500}, {500}},
      {"every other frame, a chunk next", {100, 0, 200, 0, 300, 0}, {100, 200, 300}},
      {"every other frame, a frame next", {100, 0, 200, 0, 300, 0, 400}, {0, 0, 0}},
      {"every third frame", {0, 0, 7, 0, 0, 8, 0, 0, 9, 0, 0}, {7, 8, 9}},
      {"all apart", {5, 6, 7, 8}, {5, 6, 7, 8}},
      {"no rhythm", {0, 9, 9, 0, 9, 0, 0, 0, 9}, {0, 0, 0, 9, 0, 9, 9, 0, 9}},
      {"a rhythm missed once",
       {9, 0, 9, 0, 9, 0, 9, 0, 9, 0, 0, 0, 9, 0, 9, 0},
       {9, 9, 9, 9, 9, 9, 9, 0}},
  };
  for (const Case& c : cases) {
    const Stretches seen = stretchesOf(c.seen);
    uint32_t likely[kStretchesKept];
    const size_t count = likelyStretches(seen, likely);
    std::vector<uint32_t> got(likely, likely + count);
    std::vector<uint32_t> expected = c.likely;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(SparingReadCost, LearnedFromTimedReads) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // read in turn, each timed on the line below
    double requestNanos;
    double byteNanos;
    ReadCost expected;
  };
  const Case cases[] = {
      {"one read is not enough", {4096}, 1e6, 5, {0, 0}},
      {"reads of several sizes tell both", {4096, 16384, 65536, 8192}, 1e6, 5, {1e6, 5}},
      // The time per byte cannot be told; a fast disk's is taken, so that
      // larger reads look dear rather than free.
      {"reads of one size", {4096}, 1e6, 5, {1e6 + 4 * 4096, 1}},
  };
  for (const Case& c : cases) {
    ReadTimes times;
    const size_t rounds = c.sizes.size() == 1 && c.expected.requestNanos == 0 ? 1 : 40;
    for (size_t i = 0; i < rounds; ++i) {
      const size_t size = c.sizes[i % c.sizes.size()];
      noteReadTime(times, size, c.requestNanos + c.byteNanos * static_cast<double>(size));
    }
    const ReadCost cost = readCost(times);
    EXPECT_NEAR(cost.requestNanos, c.expected.requestNanos, c.expected.requestNanos / 100 + 1)
        << c.name;
    EXPECT_NEAR(cost.byteNanos, c.expected.byteNanos, c.expected.byteNanos / 100 + 1e-9) << c.name;
  }
}

}  // namespace

namespace {

// A local disk answers in about a tenth of a millisecond; a stall of other
// work on the machine now and then must not make it look like a network.
TEST(SparingReadCost, LocalDiskToldByItsQuickestReads) {
  struct Case {
    const char* name;
    std::vector<double> nanos;  // of 4 KiB reads, in turn
    bool quick;
  };
  // Most reads queue behind writes or other work; some are answered at once.
  std::vector<double> stalled(16, 1e6);
  stalled[3] = 100e3;
  stalled[9] = 120e3;
  stalled[12] = 50e6;
  // A slow device whose page cache happened to hold one block.
  std::vector<double> oneHeld(16, 1e6);
  oneHeld[5] = 10e3;
  const Case cases[] = {
      {"a local disk", std::vector<double>(16, 100e3), true},
      {"a local disk with a stall", stalled, true},
      {"storage a bus or a network away", std::vector<double>(16, 300e3), false},
      {"one block from the page cache", oneHeld, false},
  };
  for (const Case& c : cases) {
    ReadTimes times;
    for (const double nanos : c.nanos) noteReadTime(times, 4096, nanos);
    EXPECT_EQ(readCost(times).quick, c.quick) << c.name;
  }
}

}  // namespace

namespace {

// Which way the sparing road reads, frame after frame, on storage whose
// costs per frame for each way are given: reading on ahead is tried once the
// sparing reads were timed, kept only where it costs clearly less, and tried
// again now and then.
TEST(SparingReadingOn, TakenWhereItCostsClearlyLess) {
  struct Case {
    const char* name;
    bool quick;
    double sparing;    // nanoseconds a frame
    double readingOn;  // the same, for frames before `changeAt`
    double readingOnLater;
    int changeAt;
    int frames;
    bool expectedOn;    // the way taken after the last frame
    int mostSparing;    // frames read sparingly, at most
    int mostReadingOn;  // frames read on, at most
    double leastReadingOn = 0;
  };
  const Case cases[] = {
      {"requests run together", false, 5e6, 1.5e6, 1.5e6, 0, 300, true, 40, 300},
      {"a near tie", false, 5e6, 4.5e6, 4.5e6, 0, 300, false, 300, 10},
      {"reading on dearer", false, 5e6, 10e6, 10e6, 0, 300, false, 300, 10},
      {"a local disk", true, 0.2e6, 0.01e6, 0.01e6, 0, 300, false, 300, 0},
      // Another reader starts sharing the link: given up within frames,
      // tried again once later, and given up again.
      {"reading on grows dear", false, 5e6, 1.5e6, 20e6, 300, 1200, false, 1200, 320},
      // Large frames on storage whose requests are quick: reading a frame's
      // bytes alone costs more than sparing reads; never tried.
      {"the frame's bytes cost more", false, 0.4e6, 0.3e6, 0.3e6, 0, 300, false, 300, 0, 5e6},
  };
  for (const Case& c : cases) {
    ReadingWays ways;
    int sparingFrames = 0;
    int readingOnFrames = 0;
    for (int frame = 0; frame < c.frames; ++frame) {
      const double cost = !ways.readingOn                         ? c.sparing
                          : frame < c.changeAt || c.changeAt == 0 ? c.readingOn
                                                                  : c.readingOnLater;
      (ways.readingOn ? readingOnFrames : sparingFrames)++;
      chooseWay(ways, cost, c.quick, true, c.leastReadingOn);
    }
    EXPECT_EQ(ways.readingOn, c.expectedOn) << c.name;
    EXPECT_LE(sparingFrames, c.mostSparing) << c.name;
    EXPECT_LE(readingOnFrames, c.mostReadingOn) << c.name;
  }
}

}  // namespace
