// Reading the source for the frame scanner: whole windows with the kernel's
// read-ahead, or sparing reads sized to what the search still needs.
#include "driver/source_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#ifdef PRORESCUE_READ_TRACE
#include <cstdio>
#endif

#include "driver/scanner.h"

namespace {

constexpr uint64_t kPage = 4096;
// Across a stretch without frames the window road reads this much at once:
// far fewer calls than one per window, which keeps such a stretch at the
// speed of reading it.
constexpr size_t kReadAhead = size_t{1} << 18;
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
static_assert(kLargestSparingRead <= kFrameBufferSize, "reads lie in the frame buffer");

uint64_t roundUp(uint64_t value, uint64_t step) {
  return (value + step - 1) / step * step;
}

// The read after a sparing read of lastRead bytes that found no header,
// with held bytes of the stretch held so far.
size_t followingRead(size_t lastRead, uint64_t held) {
  return std::min(2 * lastRead + static_cast<size_t>(kPage),
                  held < kShortStretch ? kShortStretchRead : kLargestSparingRead);
}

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

void holdNothingFrom(SourceView& view, uint64_t from) {
  view.heldFrom = from;
  view.heldEnd = from;
  view.lastRead = 0;
}

// A failed read past which no whole window remains has reached the end, or
// else a source that fails every read would be walked forever.
bool windowFitsBefore(File& source, uint64_t position, bool& fits) {
  uint64_t end = 0;
  if (!source.seekToEnd(end)) return false;
  fits = end >= kScanWindowSize && position <= end - kScanWindowSize;
  return true;
}

// Makes room behind the held bytes for count more, dropping those before
// keepFrom's block.
void makeRoom(SourceView& view, uint64_t keepFrom, size_t count) {
  if (view.heldEnd - view.heldFrom + count <= view.capacity) return;
  const uint64_t from = std::max(view.heldFrom, keepFrom - keepFrom % view.align);
  std::memmove(view.buffer, view.buffer + (from - view.heldFrom),
               static_cast<size_t>(view.heldEnd - from));
  view.heldFrom = from;
}

// Reads count bytes at heldEnd onto the held ones; all or nothing.
bool readMore(SourceView& view, size_t count) {
  const ReadResult read =
      view.file->readAt(view.heldEnd, view.buffer + (view.heldEnd - view.heldFrom), count);
  if (read.failed || read.count != count) return false;
  view.heldEnd += count;
  return true;
}

ReadCost gAssumedCost;

double nowNanos() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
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

void setAssumedReadCost(const ReadCost& cost) {
  gAssumedCost = cost;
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

bool holds(const SourceView& view, uint64_t from, uint64_t to) {
  return from >= view.heldFrom && to <= view.heldEnd;
}

void forgetHeld(SourceView& view) {
  holdNothingFrom(view, 0);
}

WindowLoad loadWindow(SourceView& view, uint64_t position) {
  if (holds(view, position, position + kScanWindowSize)) return WindowLoad::Loaded;
  holdNothingFrom(view, position);
  File& source = *view.file;
  size_t want = std::max<size_t>(view.windowRead, kScanWindowSize);
  if (view.sparing) want = kScanWindowSize;  // this very window, no more
  if (!source.seek(position)) return WindowLoad::SeekFailed;
  ReadResult window = source.read(view.buffer, want);
  if (window.failed && want > static_cast<size_t>(kScanWindowSize)) {
    // Whether this very window can be read decides what is said of it.
    want = kScanWindowSize;
    if (!source.seek(position)) return WindowLoad::SeekFailed;
    window = source.read(view.buffer, want);
  }
  if (window.failed) {
    bool fits = false;
    if (!windowFitsBefore(source, position, fits)) return WindowLoad::SeekFailed;
    return fits ? WindowLoad::Unreadable : WindowLoad::End;
  }
  if (window.count < static_cast<size_t>(kScanWindowSize)) return WindowLoad::End;
  view.heldEnd = position + window.count;
  return WindowLoad::Loaded;
}

void spareReads(SourceView& view, uint32_t align) {
  if (!view.file->seekToEnd(view.size)) return;
  view.sparing = true;
  view.align = std::max<uint32_t>(align, kPage);
  view.file->adviseReading(ReadPattern::Scattered);
  view.readingAhead = false;
  forgetHeld(view);
}

void windowWithoutHeader(SourceView& view) {
  view.windowRead = kReadAhead;
}

namespace {

// Keeps the storage reading every byte up to kReadOnAhead past the header
// at `at`, asked for in steps; the time the asking takes (the system may
// wait for room for the requests) is the frame's.
void readOnAhead(SourceView& view, uint64_t at) {
  if (view.readOnTo < at) view.readOnTo = at - at % view.align;
  auto ahead = [&] { return view.readOnTo > at ? view.readOnTo - at : 0; };
  // A trial asks for less: where it does not pay, what it asked for still
  // holds the storage up after it.
  const uint64_t most = view.ways.framesThisWay <= kTrialFrames ? kTrialReadOnAhead : kReadOnAhead;
  if (ahead() >= most / 2 || view.readOnTo >= view.size) return;
  const double started = nowNanos();
  while (ahead() < most && view.readOnTo < view.size) {
    const uint64_t step = std::min(kReadOnStep, view.size - view.readOnTo);
    view.file->prefetch(view.readOnTo, step);
    view.readOnTo += step;
  }
  view.frameNanos += nowNanos() - started;
}

}  // namespace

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

void headerFound(SourceView& view, uint64_t at) {
  view.windowRead = kScanWindowSize;
  view.lastRead = 0;
  if (view.stretchFrom <= at) {
    noteStretch(view.stretches, at - view.stretchFrom);
    // The blocks no search could have done without: from the one holding
    // the stretch's start to the one holding the header's end.
    view.bytesNeeded += roundUp(at + kHeaderSpan, kPage) - view.stretchFrom / kPage * kPage;
  }
  view.stretchFrom = UINT64_MAX;
  if (view.sparing) {
    const bool wasReadingOn = view.ways.readingOn;
    // Sparing reads of what reading on fetched come from memory: not timed.
    const bool counted = view.ways.readingOn || at >= view.readOnTo;
    if (view.lastHeader < at) {
      const double span = static_cast<double>(at - view.lastHeader);
      view.frameSpan =
          view.frameSpan == 0 ? span : view.frameSpan + kWaySmoothing * (span - view.frameSpan);
    }
    view.lastHeader = at;
    const ReadCost cost = readCost(view.times);
    chooseWay(view.ways, view.frameNanos, cost.quick, counted, view.frameSpan * cost.byteNanos);
    view.frameNanos = 0;
#ifdef PRORESCUE_READ_TRACE
    if (view.ways.readingOn != wasReadingOn) {
      std::fprintf(stderr, "way at %llu: %s; a frame sparing %.3f ms, reading on %.3f ms\n",
                   static_cast<unsigned long long>(at),
                   view.ways.readingOn ? "reading on" : "sparing", view.ways.sparingNanos / 1e6,
                   view.ways.readingOnNanos / 1e6);
    }
#else
    (void)wasReadingOn;
#endif
    if (view.ways.readingOn) readOnAhead(view, at);
  }
  if (view.sparing && view.readingAhead) {
    view.file->adviseReading(ReadPattern::Scattered);
    view.readingAhead = false;
  }
}

namespace {

// The first read after a header, from readFrom on, for a search from `from`.
size_t firstRead(const SourceView& view, uint64_t readFrom, uint64_t from) {
  const size_t least = static_cast<size_t>(roundUp(from + kHeaderSpan, kPage) - readFrom);
  const bool assumed = gAssumedCost.requestNanos > 0 || gAssumedCost.byteNanos > 0;
  const ReadCost cost = assumed ? gAssumedCost : readCost(view.times);
  const double allowed = kByteBudget * static_cast<double>(view.bytesNeeded);
  const double spare = std::max(0.0, allowed - static_cast<double>(view.bytesRead));
  const size_t chosen = firstSparingRead(cost, view.stretches, readFrom, from, least, spare);
#ifdef PRORESCUE_READ_TRACE
  // A benchmark's build tells each choice and what it was made of; the
  // tool's users never see it.
  std::fprintf(stderr,
               "first read at %llu: %zu bytes (least %zu), request %.0f ns, byte %.3f ns, %s\n",
               static_cast<unsigned long long>(readFrom), chosen, least, cost.requestNanos,
               cost.byteNanos, cost.quick ? "quick" : "slow");
#endif
  return chosen;
}

}  // namespace

void prefetchFrom(SourceView& view, uint64_t from) {
  if (!view.sparing || view.ways.readingOn) return;
  const uint64_t start = from - from % view.align;
  view.file->prefetch(start, firstRead(view, start, from));
  view.prefetched = start;
}

bool readOn(SourceView& view, uint64_t from) {
  if (from < view.heldFrom || from > view.heldEnd) holdNothingFrom(view, from - from % view.align);
  size_t want = 0;
  if (view.lastRead == 0) {
    if (view.stretchFrom == UINT64_MAX) view.stretchFrom = from;
    want = firstRead(view, view.heldEnd, from);
  } else {
    want = followingRead(view.lastRead, view.heldEnd - view.heldFrom);
  }
  if (view.heldEnd >= view.size || want == 0) return false;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(want, view.size - view.heldEnd));
  makeRoom(view, from, count);
  const bool fetchedAhead = view.prefetched == view.heldEnd;
  view.prefetched = UINT64_MAX;
  const double started = nowNanos();
  if (!readMore(view, count)) return false;
  const double took = nowNanos() - started;
  view.frameNanos += took;
  if (!fetchedAhead && !view.ways.readingOn) noteReadTime(view.times, count, took);
#ifdef PRORESCUE_READ_TRACE
  std::fprintf(stderr, "read %zu bytes in %.0f ns%s\n", count, nowNanos() - started,
               fetchedAhead ? " (fetched ahead)" : "");
#endif
  view.bytesRead += count;
  view.lastRead = want;
  if (want >= kLongStretchRead && !view.readingAhead) {
    view.file->adviseReading(ReadPattern::Sequential);
    view.readingAhead = true;
  }
  return true;
}

const uint8_t* sourceBytes(SourceView& view, uint64_t from, uint64_t to) {
  if (!holds(view, from, to)) {
    const bool joins =
        from >= view.heldFrom && from <= view.heldEnd && to - view.heldFrom <= view.capacity;
    if (!joins) holdNothingFrom(view, from - from % view.align);
    if (to - view.heldFrom > view.capacity) return nullptr;
    // Whole pages where the size is known: the next search will want them.
    const uint64_t end = view.sparing ? std::min(roundUp(to, kPage), view.size) : to;
    if (end < to || !readMore(view, static_cast<size_t>(end - view.heldEnd))) return nullptr;
  }
  return view.buffer + (from - view.heldFrom);
}
