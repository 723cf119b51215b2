// The frame scanner: one forward pass over the source in overlapping windows,
// taking every frame whose header passes the test, into the movie in runs of
// frames that lie there as they lie in the source.
#include "driver/scanner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/source_view.h"
#include "movie/recovery_context.h"
#include "platform/bytes.h"
#include "platform/interruption.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Lives in zero-initialised static storage and is never cleared by hand, so
// only the pages that windows and frames actually reach are ever touched.
alignas(64) uint8_t gFrameBuffer[kFrameBufferSize];

constexpr char kIdentifier[] = "icpf";
constexpr char kCreatorA[] = "fmpg";
constexpr char kCreatorB[] = "ZARO";

// The partial head block of the run being gathered, kept while the scan
// reads on past it.
alignas(64) uint8_t gRunHead[kLargestSharedBlock];

// The highest candidate whose whole header span lies inside the buffer.
constexpr int32_t kLastCandidate = static_cast<int32_t>(kFrameBufferSize) - kHeaderSpan;

bool isCreatorByte(uint8_t value, int at) {
  return value == static_cast<uint8_t>(kCreatorA[at]) ||
         value == static_cast<uint8_t>(kCreatorB[at]);
}

// Each creator byte is judged alone, so codes mixing the two makers pass too.
bool passesHeaderTest(const uint8_t* candidate) {
  if (std::memcmp(candidate + 4, kIdentifier, 4) != 0) return false;
  for (int at = 0; at < 4; ++at) {
    if (!isCreatorByte(candidate[12 + at], at)) return false;
  }
  return true;
}

// Candidates are sifted a group at a time: a group is looked at closely only
// when one of its candidates has the identifier's first and last bytes in
// place, which random frame data does about once in a thousand groups.
constexpr int32_t kGroupSize = 64;

// The four vectors of a group are spelled out: compilers at -O2 keep a
// loop of four, and its branch costs as much as the compares.
#if defined(__SSE2__) || defined(__aarch64__)
static_assert(kGroupSize == 4 * 16, "a group is four vectors");
#endif
#if defined(__SSE2__)
__m128i vectorMayHoldHeader(const uint8_t* candidates) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates + 4));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates + 7));
  return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(kIdentifier[0])),
                       _mm_cmpeq_epi8(b, _mm_set1_epi8(kIdentifier[3])));
}

bool groupMayHoldHeader(const uint8_t* group) {
  const __m128i low = _mm_or_si128(vectorMayHoldHeader(group), vectorMayHoldHeader(group + 16));
  const __m128i high =
      _mm_or_si128(vectorMayHoldHeader(group + 32), vectorMayHoldHeader(group + 48));
  return _mm_movemask_epi8(_mm_or_si128(low, high)) != 0;
}
#elif defined(__aarch64__)
uint8x16_t vectorMayHoldHeader(const uint8_t* candidates) {
  const uint8x16_t a = vld1q_u8(candidates + 4);
  const uint8x16_t b = vld1q_u8(candidates + 7);
  return vandq_u8(vceqq_u8(a, vdupq_n_u8(static_cast<uint8_t>(kIdentifier[0]))),
                  vceqq_u8(b, vdupq_n_u8(static_cast<uint8_t>(kIdentifier[3]))));
}

bool groupMayHoldHeader(const uint8_t* group) {
  const uint8x16_t low = vorrq_u8(vectorMayHoldHeader(group), vectorMayHoldHeader(group + 16));
  const uint8x16_t high =
      vorrq_u8(vectorMayHoldHeader(group + 32), vectorMayHoldHeader(group + 48));
  return vmaxvq_u8(vorrq_u8(low, high)) != 0;
}
#else
// Sets the top bit of exactly the zero bytes of word; unlike the shorter
// "has a zero byte" trick it never marks a byte after a zero one, so two
// marks can be ANDed place by place.
uint64_t zeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// Eight candidates per word; both words are loaded in the same byte order,
// so their byte places line up whatever the machine's order is.
bool groupMayHoldHeader(const uint8_t* group) {
  constexpr uint64_t kEveryByte = 0x0101010101010101ull;
  const uint64_t first = kEveryByte * static_cast<uint8_t>(kIdentifier[0]);
  const uint64_t last = kEveryByte * static_cast<uint8_t>(kIdentifier[3]);
  uint64_t any = 0;
  for (int at = 0; at < kGroupSize; at += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, group + at + 4, sizeof a);
    std::memcpy(&b, group + at + 7, sizeof b);
    any |= zeroBytes(a ^ first) & zeroBytes(b ^ last);
  }
  return any != 0;
}
#endif

int32_t firstPassing(int32_t first, int32_t limit) {
  for (int32_t candidate = first; candidate < limit; ++candidate) {
    if (passesHeaderTest(gFrameBuffer + candidate)) return candidate;
  }
  return -1;
}

// Zero would leave the scan where it stands, finding the same header forever.
bool sizeIsTaken(uint32_t size) {
  return size != 0 && size <= kFrameBufferSize;
}

// A run holds back its frames' lines until its bytes are in the movie; this
// bounds what is held back.
constexpr size_t kMostFramesHeld = 128;
constexpr uint64_t kMostBytesHeld = uint64_t{256} << 20;

struct Scan {
  Scan(RecoveryContext& context, File& source, ScanStats& stats)
      : context(context), source(source), stats(stats) {}
  RecoveryContext& context;
  File& source;
  ScanStats& stats;
  SourceView view;
  // Off once the kernel cannot copy between the files: frames then go
  // through the buffer one by one.
  bool kernelRoad = true;
  // Candidates below this are known to fail the header test.
  uint64_t searchedTo = 0;
  // Frames that lie in the movie as in the source, whose lines wait until
  // their bytes are in: a failure must be told right after its own line.
  SampleRun run;
  size_t runHeadBytes = 0;  // of the run's partial head block, in gRunHead
  bool runHeadMissing = false;
};

using Stop = std::optional<ScanOutcome>;

ScanOutcome endOfSource() {
  std::puts("reach end of file!");
  return ScanOutcome::EndOfSource;
}

ScanOutcome seekFailed(ScanOutcome outcome) {
  std::puts("error seek!");
  return outcome;
}

void printFrameLine(uint64_t start, uint32_t size) {
  std::printf("%" PRId32 " @ %" PRIu64 "\n", asSigned32(size), start);
}

enum class FrameStep { Taken, Unreadable, EndOfSource, SeekFailed };

// One frame on its own, its line already printed. Two roads. Inside the
// kernel, its bytes go from the source to the movie without passing through
// the buffer, and are shared where the file system can. Through the buffer,
// one read and one write; that road is taken for the rest of the run once
// the kernel says it cannot copy, and for any frame whose kernel copy
// failed, so that the failure shows up as what it is: a read error, a write
// error, or the end of the source.
FrameStep takeFrame(Scan& scan, uint64_t start, uint32_t size) {
  if (!scan.source.seek(start)) return FrameStep::SeekFailed;
  const SampleOrigin origin{&scan.source, start};
  const int32_t signedSize = static_cast<int32_t>(size);
  if (scan.kernelRoad) {
    switch (scan.context.appendFrame(origin, signedSize, nullptr)) {
      case AddOutcome::Added:
        return FrameStep::Taken;
      case AddOutcome::Unsupported:
        scan.kernelRoad = false;
        break;
      case AddOutcome::Failed:
        break;
    }
  }
  forgetHeld(scan.view);  // the frame is read over it
  const ReadResult frame = scan.source.read(gFrameBuffer, size);
  if (frame.failed) return FrameStep::Unreadable;
  if (frame.count != size) return FrameStep::EndOfSource;
  if (scan.context.appendFrame(origin, signedSize, gFrameBuffer) != AddOutcome::Added) {
    ++scan.stats.framesRefused;
  }
  return FrameStep::Taken;
}

// Prints the frame's line and takes it alone, saying what the scan meets.
Stop takeFrameAlone(Scan& scan, uint64_t start, uint32_t size) {
  printFrameLine(start, size);
  switch (takeFrame(scan, start, size)) {
    case FrameStep::Taken:
      return std::nullopt;
    case FrameStep::Unreadable:
      std::printf("unable to read frame at %" PRIu64 ", %" PRIu32 " bytes skipped\n", start, size);
      ++scan.stats.unreadableRegions;
      return std::nullopt;
    case FrameStep::EndOfSource:
      return endOfSource();
    case FrameStep::SeekFailed:
      return seekFailed(ScanOutcome::FrameSeekFailed);
  }
  return std::nullopt;
}

// Once the kernel cannot copy, the frames are read whole anyway: the
// sparing reads would only add calls.
void leaveKernelRoad(Scan& scan) {
  scan.kernelRoad = false;
  scan.view.sparing = false;
  scan.source.adviseReading(ReadPattern::Sequential);
}

// Keeps the source's bytes of the run's partial head block while the scan
// reads on past them; the run then cannot be put in as a whole when they
// cannot be read.
void keepRunHead(Scan& scan, uint64_t headBytes) {
  const uint64_t from = scan.run.sourceStart;
  const uint8_t* bytes =
      headBytes <= sizeof gRunHead ? sourceBytes(scan.view, from, from + headBytes) : nullptr;
  scan.runHeadMissing = bytes == nullptr;
  if (bytes == nullptr) return;
  std::memcpy(gRunHead, bytes, static_cast<size_t>(headBytes));
  scan.runHeadBytes = static_cast<size_t>(headBytes);
}

// A run's first frame: its partial head block is at hand now.
void beginRun(Scan& scan) {
  const RunSplit split = runSplit(scan.context.output, scan.run);
  const uint64_t headBytes = split.sharedFrom - scan.run.movieStart;
  if (headBytes > 0) keepRunHead(scan, headBytes);
}

// Puts the run's frames into the movie and prints their lines. Where the
// run as a whole cannot be put in, its frames are taken again one by one,
// so that the lines, and any failure after its frame's line, are those of
// a scan that never gathered them; that may end the scan.
Stop settleRun(Scan& scan) {
  SampleRun& run = scan.run;
  if (run.samples.empty()) return std::nullopt;
  const RunSplit split = runSplit(scan.context.output, run);
  const uint64_t headBytes = split.sharedFrom - run.movieStart;
  const uint64_t tailFrom = run.sourceStart + (split.sharedTo - run.movieStart);
  const uint64_t sourceEnd = run.sourceStart + run.length;
  if (headBytes > scan.runHeadBytes) keepRunHead(scan, headBytes);
  const uint8_t* tail =
      tailFrom < sourceEnd ? sourceBytes(scan.view, tailFrom, sourceEnd) : nullptr;
  AddOutcome copied = AddOutcome::Failed;
  if (!scan.runHeadMissing && (tail != nullptr || tailFrom == sourceEnd)) {
    copied = scan.context.appendRun(scan.source, run, gRunHead, tail);
  }
  const SampleRun settled = std::move(run);
  run = SampleRun{};
  scan.runHeadBytes = 0;
  scan.runHeadMissing = false;
  switch (copied) {
    case AddOutcome::Added:
      for (const SampleSpan& frame : settled.samples)
        printFrameLine(frame.sourceOffset, frame.size);
      return std::nullopt;
    case AddOutcome::Unsupported:
      leaveKernelRoad(scan);
      break;
    case AddOutcome::Failed:
      break;
  }
  for (const SampleSpan& frame : settled.samples) {
    if (Stop stop = takeFrameAlone(scan, frame.sourceOffset, frame.size)) return stop;
  }
  return std::nullopt;
}

// A frame whose size was taken: into the run on the sparing road, else
// alone. Where the kernel copies every byte, gathering runs would only set
// its reads of the frames apart from the scan's reads of the headers, which
// now follow each other as one stream that its read-ahead keeps ahead of.
Stop takeFoundFrame(Scan& scan, uint64_t start, uint32_t size) {
  if (!scan.kernelRoad || !scan.view.sparing) return takeFrameAlone(scan, start, size);
  // Where the source's size is known, a frame that runs past its end is
  // known to come back short.
  if (start > scan.view.size || size > scan.view.size - start) {
    if (Stop stop = settleRun(scan)) return stop;
    printFrameLine(start, size);
    return endOfSource();
  }
  // The scan's next read, after this frame, is known now: the system can
  // fetch it while a run is put in.
  const MovieOutput& movie = scan.context.output;
  if (!extendRun(movie, scan.run, start, size)) {
    prefetchFrom(scan.view, start + size);
    if (Stop stop = settleRun(scan)) return stop;
    if (!scan.kernelRoad || !extendRun(movie, scan.run, start, size)) {
      return takeFrameAlone(scan, start, size);
    }
  }
  if (scan.run.samples.size() == 1) beginRun(scan);
  if (scan.run.samples.size() >= kMostFramesHeld || scan.run.length >= kMostBytesHeld) {
    prefetchFrom(scan.view, start + size);
    return settleRun(scan);
  }
  return std::nullopt;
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

uint8_t* frameBuffer() {
  return gFrameBuffer;
}

int32_t findFrameMarker(int32_t first, int32_t limit) {
  if (first < 0) first = 0;
  if (limit > kLastCandidate + 1) limit = kLastCandidate + 1;
  if (first >= limit) return -1;
  if (limit - first < kGroupSize) return firstPassing(first, limit);
  // The last group is drawn back to end at the limit rather than run past
  // it; the candidates it repeats have already failed, and fail again.
  const int32_t lastGroup = limit - kGroupSize;
  for (int32_t group = first;; group += kGroupSize) {
    if (group > lastGroup) group = lastGroup;
    if (groupMayHoldHeader(gFrameBuffer + group)) {
      const int32_t found = firstPassing(group, group + kGroupSize);
      if (found >= 0) return found;
    }
    if (group == lastGroup) return -1;
  }
}

ScanOutcome scanFrames(RecoveryContext& context, File& source, ScanStats& stats) {
  Scan scan(context, source, stats);
  scan.kernelRoad = kernelCopyAllowed();
  scan.view.file = &source;
  scan.view.buffer = gFrameBuffer;
  scan.view.capacity = kFrameBufferSize;
  // Where the movie shares the source's blocks, the frames are never read:
  // only the blocks that hold headers, the stretches between frames and the
  // movie's partial blocks are.
  if (kernelCopyAllowed() && context.output.sharedBlock != 0) {
    spareReads(scan.view, context.output.sharedBlock);
  }
  uint64_t position = 0;
  for (;;) {
    if (pendingInterruption() != 0) {
      // The frames found so far are put in and told, as at any other stop.
      if (Stop stop = settleRun(scan)) return *stop;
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
        if (Stop stop = settleRun(scan)) return *stop;
        return endOfSource();
      case Search::Unreadable:
        if (Stop stop = settleRun(scan)) return *stop;
        std::printf("unable to read source at %" PRIu64 ", %" PRId32 " bytes skipped\n", position,
                    kScanStep);
        ++stats.unreadableRegions;
        position += kScanStep;
        continue;
      case Search::SeekFailed:
        if (Stop stop = settleRun(scan)) return *stop;
        return seekFailed(ScanOutcome::WindowSeekFailed);
    }
    headerFound(scan.view, found.start);
    const uint64_t start = found.start;
    const uint32_t size = get32be(gFrameBuffer + (start - scan.view.heldFrom));
    if (!sizeIsTaken(size)) {
      if (Stop stop = settleRun(scan)) return *stop;
      std::printf("error buffer size %" PRId32 ", skip\n", asSigned32(size));
      position = start + kHeaderSpan;
      scan.searchedTo = position;
      continue;
    }
    if (Stop stop = takeFoundFrame(scan, start, size)) return *stop;
    position = start + size;
    scan.searchedTo = position;
  }
}
