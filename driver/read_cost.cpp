// What the sparing road's reads cost and which way to read next: its own
// requests timed and smoothed into a cost per request and per byte, the
// stretches met between frames, how large the first read after a header
// should be, and whether reading on ahead pays.
#include "driver/read_cost.h"

#include <algorithm>

#include "driver/frame_marker.h"

namespace {

// Older reads count for less and less: the storage's cost may change as
// the run goes (another reader, a cache filling, a link slowing down).
constexpr double kTimeSmoothing = 1.0 / 16;
// Until this many reads were timed, their cost is not trusted.
constexpr double kTimesTrusted = 4 * kTimeSmoothing;
// Where reads came in one size only, the time per byte cannot be told from
// the round trip; it is then taken as that of a fast disk, which makes
// larger reads look dear and keeps to fewer bytes.
constexpr double kAssumedByteNanos = 1.0;
// A larger first read is taken only where it is predicted to cost at most
// this share of the smaller one's cost.
constexpr double kClearlyLess = 0.75;
// Where any of the latest reads were quicker than this, they are a local
// disk's: it answers in a tenth of a millisecond, though the reads that
// queue behind the movie's writes take longer. Storage behind a bus, a
// card reader or a network takes longer every time.
constexpr double kLocalRoundTrip = 200e3;
// The longest rhythm of stretches between frames looked for, and how well
// it must be kept: one comparison in this many may miss (a stretch out of
// step misses two).
constexpr size_t kLongestRhythm = 8;
constexpr size_t kRhythmKept = 4;
// Larger reads within this share of the cheapest cost no more than a tie.
constexpr double kNearTie = 1.1;

// The requests and bytes a search needing `need` bytes from the first
// read's start makes when that read asks for first bytes.
void searchCost(size_t first, uint64_t need, double& requests, double& bytes) {
  uint64_t held = first;
  size_t last = first;
  requests += 1;
  while (held < need) {
    last = followingRead(last, held);
    held += last;
    requests += 1;
  }
  bytes += static_cast<double>(held);
}

}  // namespace

void noteReadTime(ReadTimes& times, size_t bytes, double nanos) {
  const double b = static_cast<double>(bytes);
  const double keep = 1 - kTimeSmoothing;
  times.weight = keep * times.weight + kTimeSmoothing;
  times.bytes = keep * times.bytes + kTimeSmoothing * b;
  times.nanos = keep * times.nanos + kTimeSmoothing * nanos;
  times.bytesSquared = keep * times.bytesSquared + kTimeSmoothing * b * b;
  times.bytesNanos = keep * times.bytesNanos + kTimeSmoothing * b * nanos;
  times.latest[times.latestNext] = nanos;
  times.latestNext = (times.latestNext + 1) % kReadTimesKept;
  times.latestCount = std::min(times.latestCount + 1, kReadTimesKept);
}

ReadCost readCost(const ReadTimes& times) {
  if (times.weight < kTimesTrusted) return {};
  const double bytes = times.bytes / times.weight;
  const double nanos = times.nanos / times.weight;
  const double spread = times.bytesSquared / times.weight - bytes * bytes;
  double byteNanos = kAssumedByteNanos;
  // Sizes apart by at least a few blocks tell the time per byte.
  if (spread > 4.0 * kPage * kPage) {
    byteNanos = std::max(kAssumedByteNanos / 10,
                         (times.bytesNanos / times.weight - bytes * nanos) / spread);
  }
  // The second quickest: one read the page cache happened to hold does not
  // make storage local. A copy, as it is found by reordering.
  double latest[kReadTimesKept] = {};
  std::copy(times.latest, times.latest + times.latestCount, latest);
  double* second = latest + 1;
  std::nth_element(latest, second, latest + times.latestCount);
  return {std::max(0.0, nanos - byteNanos * bytes), byteNanos, *second < kLocalRoundTrip};
}

size_t likelyStretches(const Stretches& seen, uint32_t* likely) {
  // Oldest first.
  uint32_t lengths[kStretchesKept];
  const size_t count = seen.count;
  for (size_t i = 0; i < count; ++i) {
    lengths[i] = seen.length[(seen.next + kStretchesKept - count + i) % kStretchesKept];
  }
  // Cameras put their other streams between the frames in a rhythm (every
  // other frame, every fifth): the shortest period whose stretch that many
  // frames back (nearly) always tells whether frames lie back to back; a
  // multiple of it would tell as well, from fewer stretches. Without one,
  // every stretch is as likely.
  size_t period = 1;
  for (size_t p = 1; p <= kLongestRhythm && 2 * p <= count; ++p) {
    size_t misses = 0;
    for (size_t i = p; i < count; ++i) misses += (lengths[i] == 0) != (lengths[i - p] == 0);
    if (misses * kRhythmKept <= count - p) {
      period = p;
      break;
    }
  }
  size_t taken = 0;
  for (size_t back = period; back <= count; back += period) likely[taken++] = lengths[count - back];
  return taken;
}

void noteStretch(Stretches& seen, uint64_t length) {
  seen.length[seen.next] = static_cast<uint32_t>(std::min<uint64_t>(length, kLargestSparingRead));
  seen.next = (seen.next + 1) % kStretchesKept;
  seen.count = std::min(seen.count + 1, kStretchesKept);
}

size_t firstSparingRead(const ReadCost& cost, const Stretches& seen, uint64_t readFrom,
                        uint64_t from, size_t least, double spareBytes) {
  if (cost.requestNanos <= 0 || seen.count == 0) return least;
  uint32_t likely[kStretchesKept];
  const size_t count = likelyStretches(seen, likely);
  // The bytes each likely stretch would need this read to cover.
  uint64_t needs[kStretchesKept];
  for (size_t i = 0; i < count; ++i) {
    const uint64_t headerEnd = from + likely[i] + kHeaderSpan;
    needs[i] = std::max<uint64_t>(least, headerEnd > readFrom ? headerEnd - readFrom : 0);
  }
  struct Expected {
    double bytes = 0;
    double nanos = 0;
  };
  auto expectedOf = [&](size_t first) {
    double requests = 0;
    Expected expected;
    for (size_t i = 0; i < count; ++i) searchCost(first, needs[i], requests, expected.bytes);
    expected.nanos = requests * cost.requestNanos + expected.bytes * cost.byteNanos;
    return expected;
  };
  const Expected smallest = expectedOf(least);
  // Where a round trip is a local disk's, its requests cost about what their
  // share of reading on does: more bytes are not worth the requests they save.
  const bool bytesCount = cost.quick;
  std::sort(needs, needs + count);
  size_t firsts[kStretchesKept];
  Expected expected[kStretchesKept];
  size_t candidates = 0;
  size_t cheapest = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t first =
        static_cast<size_t>(std::min<uint64_t>(roundUp(needs[i], kPage), kLargestSparingRead));
    const Expected here = expectedOf(first);
    if (first <= least || (bytesCount && here.bytes > smallest.bytes)) continue;
    if (here.bytes - smallest.bytes > spareBytes * static_cast<double>(count)) continue;
    firsts[candidates] = first;
    expected[candidates] = here;
    if (here.nanos < expected[cheapest].nanos) cheapest = candidates;
    ++candidates;
  }
  if (candidates == 0 || expected[cheapest].nanos >= kClearlyLess * smallest.nanos) return least;
  // Of reads that cost about the same, the smallest.
  for (size_t i = 0; i < candidates; ++i) {
    if (expected[i].nanos <= kNearTie * expected[cheapest].nanos) return firsts[i];
  }
  return least;
}

void chooseWay(ReadingWays& ways, double frameNanos, bool quick, bool counted,
               double leastReadingOn) {
  ++ways.framesThisWay;
  if (ways.framesThisWay > kUncountedFrames && counted) {
    double& cost = ways.readingOn ? ways.readingOnNanos : ways.sparingNanos;
    cost = cost == 0 ? frameNanos : cost + kWaySmoothing * (frameNanos - cost);
  }
  if (quick) {
    ways.readingOn = false;
    return;
  }
  const bool cheaper =
      ways.readingOnNanos > 0 && ways.readingOnNanos < kClearlyLess * ways.sparingNanos;
  bool next = ways.readingOn;
  if (ways.readingOn) {
    // Reading on is no longer clearly cheaper than sparing reads were, or
    // it is time to time them again. A trial that does not pay ends at its
    // first timed frame: where storage serves one request at a time,
    // reading on is dear.
    const bool timed = ways.readingOnNanos > 0;
    if ((timed && !cheaper) || ways.framesThisWay >= kRetrialFrames) {
      next = false;
    }
  } else if (ways.sparingNanos > 0) {
    // Not where reading a frame's bytes alone would cost about what sparing
    // reads do, however many requests ran together.
    const bool mayPay = leastReadingOn < kClearlyLess * ways.sparingNanos;
    const bool tryAgain =
        mayPay && ways.framesThisWay >= (ways.readingOnNanos == 0 ? kTrialFrames : kRetrialFrames);
    // Back from a trial of sparing reads that did not beat reading on.
    const bool backAgain = ways.framesThisWay == kTrialFrames && cheaper;
    next = tryAgain || backAgain;
  }
  if (next != ways.readingOn) {
    ways.readingOn = next;
    ways.framesThisWay = 0;
  }
}
