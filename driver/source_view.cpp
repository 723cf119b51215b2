// Reading the source for the frame scanner: whole windows with the kernel's
// read-ahead, or sparing reads sized to what the search still needs.
#include "driver/source_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#ifdef PRORESCUE_READ_TRACE
#include <cstdio>
#endif

#include "driver/frame_marker.h"

static_assert(kLargestSparingRead <= kFrameBufferSize, "reads lie in the frame buffer");

namespace {

// Across a stretch without frames the window road reads this much at once:
// far fewer calls than one per window, which keeps such a stretch at the
// speed of reading it.
constexpr size_t kReadAhead = size_t{1} << 18;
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

double nowNanos() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

}  // namespace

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

void readEverything(SourceView& view) {
  view.sparing = false;
  view.file->adviseReading(ReadPattern::Sequential);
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
    const ReadCost cost = costSoFar(view);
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
size_t firstRead(SourceView& view, uint64_t readFrom, uint64_t from) {
  const size_t least = static_cast<size_t>(roundUp(from + kHeaderSpan, kPage) - readFrom);
  const bool assumed = assumedReadCost().requestNanos > 0 || assumedReadCost().byteNanos > 0;
  const ReadCost cost = assumed ? assumedReadCost() : costSoFar(view);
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

ReadCost costSoFar(SourceView& view) {
  ReadCost cost = readCost(view.times);
  view.localDisk = view.localDisk || cost.quick;
  cost.quick = view.localDisk;
  return cost;
}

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
