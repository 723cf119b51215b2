// Reading the source for the frame scanner: whole windows with the kernel's
// read-ahead, or sparing reads sized to what the search still needs.
#include "driver/source_view.h"

#include <algorithm>
#include <cstring>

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

void windowWithoutHeader(SourceView& view) {
  view.windowRead = kReadAhead;
}

void headerFound(SourceView& view) {
  view.windowRead = kScanWindowSize;
  view.lastRead = 0;
  if (view.sparing && view.readingAhead) {
    view.file->adviseReading(ReadPattern::Scattered);
    view.readingAhead = false;
  }
}

void prefetchFrom(SourceView& view, uint64_t from) {
  if (!view.sparing) return;
  const uint64_t start = from - from % view.align;
  view.file->prefetch(start, roundUp(from + kHeaderSpan, kPage) - start);
}

bool readOn(SourceView& view, uint64_t from) {
  if (from < view.heldFrom || from > view.heldEnd) holdNothingFrom(view, from - from % view.align);
  size_t want = static_cast<size_t>(roundUp(from + kHeaderSpan, kPage) - view.heldEnd);
  if (view.lastRead != 0) {
    const bool shortSoFar = view.heldEnd - view.heldFrom < kShortStretch;
    want = std::min(2 * view.lastRead + static_cast<size_t>(kPage),
                    shortSoFar ? kShortStretchRead : kLargestSparingRead);
  }
  if (view.heldEnd >= view.size || want == 0) return false;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(want, view.size - view.heldEnd));
  makeRoom(view, from, count);
  if (!readMore(view, count)) return false;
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
