// The frame scanner: one forward pass over the source in overlapping windows,
// taking every frame whose header passes the test, into the movie in runs of
// frames that lie there as they lie in the source.
#include "driver/scanner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/frame_runs.h"
#include "platform/bytes.h"
#include "platform/interruption.h"

namespace {

// Zero would leave the scan where it stands, finding the same header forever.
bool sizeIsTaken(uint32_t size) {
  return size != 0 && size <= kFrameBufferSize;
}

struct Scan {
  Scan(RecoveryContext& context, File& source, ScanStats& stats)
      : stats(stats), runs(context, source, view, stats) {}
  ScanStats& stats;
  SourceView view;
  FrameRuns runs;
  // Candidates below this are known to fail the header test.
  uint64_t searchedTo = 0;
};

ScanOutcome seekFailed(ScanOutcome outcome) {
  std::puts("error seek!");
  return outcome;
}

enum class Search { Header, None, End, Unreadable, SeekFailed };

struct Found {
  Search result = Search::None;
  uint64_t start = 0;
};

Search searchOf(WindowLoad load) {
  switch (load) {
    case WindowLoad::Loaded:
      return Search::None;
    case WindowLoad::End:
      return Search::End;
    case WindowLoad::Unreadable:
      return Search::Unreadable;
    case WindowLoad::SeekFailed:
      return Search::SeekFailed;
  }
  return Search::SeekFailed;
}

// The lowest candidate of the window at position that passes the header
// test. Windows are read whole, or, on the sparing road, a few blocks at a
// time until a header turns up: the lowest one found so is the window's
// lowest, and the source's size, known, tells whether the whole window
// could have been read. A sparing read that fails is left to a whole
// window read, which says what the scan makes of it.
Found searchWindow(Scan& scan, uint64_t position) {
  SourceView& view = scan.view;
  const uint64_t limit = position + kScanStep;
  if (view.sparing && (view.size < kScanWindowSize || position > view.size - kScanWindowSize)) {
    return {Search::End};
  }
  if (!view.sparing) {
    const WindowLoad load = loadWindow(view, position);
    if (load != WindowLoad::Loaded) return {searchOf(load)};
  }
  uint64_t from = std::max(position, scan.searchedTo);
  for (;;) {
    if (from >= view.heldFrom && view.heldEnd >= view.heldFrom + kHeaderSpan) {
      const uint64_t top = std::min(limit, view.heldEnd - kHeaderSpan + 1);
      if (from < top) {
        const int32_t found = findFrameMarker(static_cast<int32_t>(from - view.heldFrom),
                                              static_cast<int32_t>(top - view.heldFrom));
        if (found >= 0) return {Search::Header, view.heldFrom + static_cast<uint64_t>(found)};
        from = top;
      }
    }
    scan.searchedTo = from;
    if (from >= limit) return {Search::None};
    if (!readOn(view, from)) {
      const WindowLoad load = loadWindow(view, position);
      if (load != WindowLoad::Loaded) return {searchOf(load)};
      from = position;
    }
  }
}

}  // namespace

ScanOutcome scanFrames(RecoveryContext& context, File& source, ScanStats& stats) {
  Scan scan(context, source, stats);
  scan.view.file = &source;
  scan.view.buffer = frameBuffer();
  scan.view.capacity = kFrameBufferSize;
  // Where the movie shares the source's blocks, the frames are never read:
  // only the blocks that hold headers, the stretches between frames and the
  // movie's partial blocks are.
  const SourceReads reads = context.sourceReads();
  if (!reads.framesRead) spareReads(scan.view, reads.align);
  uint64_t position = 0;
  for (;;) {
    if (pendingInterruption() != 0) {
      // The frames found so far are put in and told, as at any other stop.
      if (Stop stop = settleRun(scan.runs)) return *stop;
      return ScanOutcome::Interrupted;
    }
    const Found found = searchWindow(scan, position);
    switch (found.result) {
      case Search::Header:
        break;
      case Search::None:
        position += kScanStep;
        windowWithoutHeader(scan.view);
        continue;
      case Search::End:
        if (Stop stop = settleRun(scan.runs)) return *stop;
        return endOfSource();
      case Search::Unreadable:
        if (Stop stop = settleRun(scan.runs)) return *stop;
        std::printf("unable to read source at %" PRIu64 ", %" PRId32 " bytes skipped\n", position,
                    kScanStep);
        ++stats.unreadableRegions;
        position += kScanStep;
        continue;
      case Search::SeekFailed:
        if (Stop stop = settleRun(scan.runs)) return *stop;
        return seekFailed(ScanOutcome::WindowSeekFailed);
    }
    headerFound(scan.view, found.start);
    const uint64_t start = found.start;
    const uint32_t size = get32be(frameBuffer() + (start - scan.view.heldFrom));
    if (!sizeIsTaken(size)) {
      if (Stop stop = settleRun(scan.runs)) return *stop;
      std::printf("error buffer size %" PRId32 ", skip\n", asSigned32(size));
      position = start + kHeaderSpan;
      scan.searchedTo = position;
      continue;
    }
    if (Stop stop = takeFoundFrame(scan.runs, start, size)) return *stop;
    position = start + size;
    scan.searchedTo = position;
  }
}
