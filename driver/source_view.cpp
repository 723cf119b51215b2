// Reading the source for the frame scanner: whole windows with the kernel's
// read-ahead, or sparing reads sized to what the search still needs.
#include "driver/source_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "driver/frame_marker.h"
#include "platform/testing.h"

static_assert(kLargestSparingRead <= kFrameBufferSize, "reads lie in the frame buffer");

namespace {

void holdNothingFrom(SourceView& view, uint64_t from) {
  view.heldFrom = from;
  view.heldEnd = from;
  view.plan.lastRead = 0;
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
  const uint64_t from = std::max(view.heldFrom, keepFrom - keepFrom % view.plan.align);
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
  size_t want = std::max<size_t>(view.plan.windowRead, kScanWindowSize);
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
  view.plan.align = std::max<uint32_t>(align, kPage);
  knowStorage(view.plan, view.file->storageClass());
  view.file->adviseReading(ReadPattern::Scattered);
  view.plan.readingAhead = false;
  forgetHeld(view);
}

void readEverything(SourceView& view) {
  view.sparing = false;
  view.file->adviseReading(ReadPattern::Sequential);
}

void windowWithoutHeader(SourceView& view) {
  noteWindowWithoutHeader(view.plan);
}

namespace {

// Keeps the storage reading ahead of the header at `at`, as far as the plan
// says, asked for in steps; the time the asking takes (the system may wait
// for room for the requests) is the frame's.
void readOnAhead(SourceView& view, uint64_t at) {
  ReadPlan& plan = view.plan;
  const uint64_t until = readOnUntil(plan, at, view.size);
  if (plan.readOnTo >= until) return;
  const double started = nowNanos();
  while (plan.readOnTo < until) {
    const uint64_t step = std::min(kReadOnStep, view.size - plan.readOnTo);
    view.file->prefetch(plan.readOnTo, step);
    plan.readOnTo += step;
  }
  plan.frameNanos += nowNanos() - started;
}

}  // namespace

void headerFound(SourceView& view, uint64_t at) {
  const AfterHeader after = noteHeader(view.plan, at, view.sparing);
  if (after.readOn) readOnAhead(view, at);
  if (after.scattered) view.file->adviseReading(ReadPattern::Scattered);
}

void prefetchFrom(SourceView& view, uint64_t from) {
  uint64_t start = 0;
  size_t count = 0;
  if (view.sparing && fetchAheadFor(view.plan, from, start, count)) {
    view.file->prefetch(start, count);
  }
}

bool readOn(SourceView& view, uint64_t from) {
  ReadPlan& plan = view.plan;
  if (from < view.heldFrom || from > view.heldEnd) holdNothingFrom(view, from - from % plan.align);
  const size_t want = nextRead(plan, from, view.heldFrom, view.heldEnd);
  if (view.heldEnd >= view.size || want == 0) return false;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(want, view.size - view.heldEnd));
  makeRoom(view, from, count);
  const bool fetchedAhead = takeFetchedAhead(plan, view.heldEnd);
  const double started = nowNanos();
  if (!readMore(view, count)) return false;
  const double took = readTimeNanos(nowNanos() - started);
  if (noteRead(plan, want, count, took, fetchedAhead)) {
    view.file->adviseReading(ReadPattern::Sequential);
  }
  return true;
}

const uint8_t* sourceBytes(SourceView& view, uint64_t from, uint64_t to) {
  if (!holds(view, from, to)) {
    const bool joins =
        from >= view.heldFrom && from <= view.heldEnd && to - view.heldFrom <= view.capacity;
    if (!joins) holdNothingFrom(view, from - from % view.plan.align);
    if (to - view.heldFrom > view.capacity) return nullptr;
    // Whole pages where the size is known: the next search will want them.
    const uint64_t end = view.sparing ? std::min(roundUp(to, kPage), view.size) : to;
    if (end < to || !readMore(view, static_cast<size_t>(end - view.heldEnd))) return nullptr;
  }
  return view.buffer + (from - view.heldFrom);
}
