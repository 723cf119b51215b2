// What the sparing road's reads cost, the stretches it meets between
// frames, and the choices made from them: how large a first read is, and
// whether to read on ahead of the scan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Sparing reads start on page boundaries.
constexpr uint64_t kPage = 4096;
// The sparing road's reads double (and a page) while no header turns up,
// but grow no larger than kShortStretchRead within the first kShortStretch
// bytes: most stretches between frames (audio chunks) are shorter, and
// there a read of twice what is left to find costs as much as a read more
// (4, 12 and then 16 KiB reads read 1.15 times what such stretches hold, in
// 2.3 reads a frame). Past that the stretch is long, and reads double up to
// kLargestSparingRead; from kLongStretchRead on the kernel may read ahead
// again.
constexpr uint64_t kShortStretch = 64 * 1024;
constexpr size_t kShortStretchRead = 16 * 1024;
constexpr size_t kLargestSparingRead = size_t{1} << 20;
constexpr size_t kLongStretchRead = size_t{1} << 18;

inline uint64_t roundUp(uint64_t value, uint64_t step) {
  return (value + step - 1) / step * step;
}

// The read after a sparing read of lastRead bytes that found no header,
// with held bytes of the stretch held so far.
inline size_t followingRead(size_t lastRead, uint64_t held) {
  return std::min(2 * lastRead + static_cast<size_t>(kPage),
                  held < kShortStretch ? kShortStretchRead : kLargestSparingRead);
}

// The sparing road reads at most this many times the bytes its searches
// could not have done without, however dear round trips seem: bytes are
// what a network or a worn card pays for.
constexpr double kByteBudget = 3;
// Reading on ahead: a trial of this many frames (the first ones of a trial,
// while the requests ahead fill up, are not counted), again after this many
// frames the other way; how far ahead of the scan is asked for, and in
// steps of how much.
constexpr uint32_t kTrialFrames = 8;
constexpr uint32_t kUncountedFrames = 2;
constexpr uint32_t kRetrialFrames = 512;
constexpr uint64_t kReadOnAhead = uint64_t{8} << 20;
constexpr uint64_t kTrialReadOnAhead = uint64_t{1} << 20;
// Each step is one request to fetch ahead, whose reads the storage may run
// together with the others. Linux reads no more for one than its read-ahead
// for the device or its largest request, whichever is more (often 1 MiB or
// more, on a card reader less): where that leaves holes, the scan's own
// reads fill them and reading on is timed the dearer for it.
constexpr uint64_t kReadOnStep = uint64_t{128} << 10;
// Per-frame costs are smoothed by this much.
constexpr double kWaySmoothing = 1.0 / 4;

// What the sparing road has timed of its own reads, smoothed: sizes and
// times, and what a line through them needs. A read's time is taken as one
// round trip to the storage plus a time per byte.
constexpr size_t kReadTimesKept = 16;
struct ReadTimes {
  double weight = 0;  // how much of the smoothed sums samples have filled
  double bytes = 0;
  double nanos = 0;
  double bytesSquared = 0;
  double bytesNanos = 0;
  // The latest reads' times as they were, for a quantile stalls cannot move.
  double latest[kReadTimesKept] = {};
  size_t latestCount = 0;
  size_t latestNext = 0;
};

// What a read is expected to cost, in nanoseconds: requestNanos for each
// request and byteNanos for each byte. quick: reads are answered as a local
// disk answers them.
struct ReadCost {
  double requestNanos = 0;
  double byteNanos = 0;
  bool quick = false;
};

// The stretches from a frame's end to the next header lately met.
constexpr size_t kStretchesKept = 16;
struct Stretches {
  uint32_t length[kStretchesKept] = {};
  size_t count = 0;
  size_t next = 0;
};

// Adds one timed read to the smoothed sums.
void noteReadTime(ReadTimes& times, size_t bytes, double nanos);
// The cost the timed reads tell of; nothing (both zero) until enough were
// timed.
ReadCost readCost(const ReadTimes& times);
void noteStretch(Stretches& seen, uint64_t length);
// The stretches seen that tell most of the next one, into likely (room for
// kStretchesKept); how many. Where the stretches follow a rhythm, those of
// the same place in it; else all.
size_t likelyStretches(const Stretches& seen, uint32_t* likely);

// How many bytes the first read after a header asks for, reading from
// `readFrom` on (a block boundary) for a search from `from` that needs at
// least `least` bytes, reading on average at most spareBytes more than the
// smallest read would. Where round trips cost more than bytes, it covers
// what the stretches lately seen need as well, so that the next header
// usually comes in this one request; a larger read is taken only where it
// is predicted to cost clearly less than the smaller reads it saves, so a
// near tie goes to fewer bytes.
size_t firstSparingRead(const ReadCost& cost, const Stretches& seen, uint64_t readFrom,
                        uint64_t from, size_t least, double spareBytes);

// What the sparing road has timed of its two ways of reading: its searches'
// own requests, or every byte read on ahead of the scan in large requests
// the storage may run together. Each per frame, smoothed; 0 until timed.
struct ReadingWays {
  bool readingOn = false;  // the way taken now
  uint32_t framesThisWay = 0;
  double sparingNanos = 0;
  double readingOnNanos = 0;
};

// Which way the next frame is read, the current one having cost
// frameNanos (counted: not a frame whose reads were fetched before): a
// short trial of reading on once the sparing reads were timed (and again
// now and then, as the storage may change), kept only where it costs
// clearly less; none where reading a frame's bytes alone would cost
// leastReadingOn, about what sparing reads do. Never on a local disk, where
// the bytes count.
void chooseWay(ReadingWays& ways, double frameNanos, bool quick, bool counted = true,
               double leastReadingOn = 0);
