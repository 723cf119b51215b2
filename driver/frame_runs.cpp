// Taking found frames into the movie: alone, or gathered into runs that
// share the source's blocks, with their lines held until their bytes are in.
#include "driver/frame_runs.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

namespace {

// The partial head block of the run being gathered, kept while the scan
// reads on past it.
alignas(64) uint8_t gRunHead[kLargestSharedBlock];

// A run holds back its frames' lines until its bytes are in the movie; this
// bounds what is held back.
constexpr size_t kMostFramesHeld = 128;
constexpr uint64_t kMostBytesHeld = uint64_t{256} << 20;

void printFrameLine(uint64_t start, uint32_t size) {
  std::printf("%" PRId32 " @ %" PRIu64 "\n", asSigned32(size), start);
}

// Once the kernel cannot copy into the movie, the frames are read whole
// anyway: the sparing reads would only add calls.
void followMovieRoad(FrameRuns& runs) {
  if (runs.view.sparing && runs.context.sourceReads().framesRead) readEverything(runs.view);
}

// Prints the frame's line and takes it alone, saying what the scan meets.
// Its bytes go from the source to the movie inside the kernel, shared
// where the file system can, else through the frame buffer, read whole
// before it is written.
Stop takeFrameAlone(FrameRuns& runs, uint64_t start, uint32_t size) {
  printFrameLine(start, size);
  if (!runs.source.seek(start)) {
    std::puts("error seek!");
    return ScanOutcome::FrameSeekFailed;
  }
  const SampleSource from = sampleInFile(runs.source, start, {frameBuffer(), kFrameBufferSize});
  const SampleAdd added = runs.context.appendFrame(from, static_cast<int32_t>(size));
  if (added != SampleAdd::Copied) forgetHeld(runs.view);  // the frame was read over it
  followMovieRoad(runs);
  switch (added) {
    case SampleAdd::Copied:
    case SampleAdd::Written:
      return std::nullopt;
    case SampleAdd::Refused:
      ++runs.stats.framesRefused;
      return std::nullopt;
    case SampleAdd::Unreadable:
      std::printf("unable to read frame at %" PRIu64 ", %" PRIu32 " bytes skipped\n", start, size);
      ++runs.stats.unreadableRegions;
      return std::nullopt;
    case SampleAdd::SourceEnded:
      return endOfSource();
  }
  return std::nullopt;
}

// Keeps the source's bytes of the run's partial head block while the scan
// reads on past them; the run then cannot be put in as a whole when they
// cannot be read.
void keepRunHead(FrameRuns& runs, uint64_t headBytes) {
  const uint64_t from = runs.run.sourceStart;
  const uint8_t* bytes =
      headBytes <= sizeof gRunHead ? sourceBytes(runs.view, from, from + headBytes) : nullptr;
  runs.runHeadMissing = bytes == nullptr;
  if (bytes == nullptr) return;
  std::memcpy(gRunHead, bytes, static_cast<size_t>(headBytes));
  runs.runHeadBytes = static_cast<size_t>(headBytes);
}

// A run's first frame: its partial head block is at hand now.
void beginRun(FrameRuns& runs) {
  const RunSplit split = runs.context.splitRun(runs.run);
  const uint64_t headBytes = split.sharedFrom - runs.run.movieStart;
  if (headBytes > 0) keepRunHead(runs, headBytes);
}

}  // namespace

ScanOutcome endOfSource() {
  std::puts("reach end of file!");
  return ScanOutcome::EndOfSource;
}

Stop settleRun(FrameRuns& runs) {
  SampleRun& run = runs.run;
  if (run.samples.empty()) return std::nullopt;
  const RunSplit split = runs.context.splitRun(run);
  const uint64_t headBytes = split.sharedFrom - run.movieStart;
  const uint64_t tailFrom = run.sourceStart + (split.sharedTo - run.movieStart);
  const uint64_t sourceEnd = run.sourceStart + run.length;
  if (headBytes > runs.runHeadBytes) keepRunHead(runs, headBytes);
  const uint8_t* tail =
      tailFrom < sourceEnd ? sourceBytes(runs.view, tailFrom, sourceEnd) : nullptr;
  const bool copied = !runs.runHeadMissing && (tail != nullptr || tailFrom == sourceEnd) &&
                      runs.context.appendRun(runs.source, run, gRunHead, tail);
  const SampleRun settled = std::move(run);
  run = SampleRun{};
  runs.runHeadBytes = 0;
  runs.runHeadMissing = false;
  if (copied) {
    for (const SampleSpan& frame : settled.samples) printFrameLine(frame.sourceOffset, frame.size);
    return std::nullopt;
  }
  followMovieRoad(runs);
  for (const SampleSpan& frame : settled.samples) {
    if (Stop stop = takeFrameAlone(runs, frame.sourceOffset, frame.size)) return stop;
  }
  return std::nullopt;
}

// Where the kernel copies every byte, gathering runs would only set its
// reads of the frames apart from the scan's reads of the headers, which
// now follow each other as one stream that its read-ahead keeps ahead of.
Stop takeFoundFrame(FrameRuns& runs, uint64_t start, uint32_t size) {
  SourceView& view = runs.view;
  if (!view.sparing) return takeFrameAlone(runs, start, size);
  // Where the source's size is known, a frame that runs past its end is
  // known to come back short.
  if (start > view.size || size > view.size - start) {
    if (Stop stop = settleRun(runs)) return stop;
    printFrameLine(start, size);
    return endOfSource();
  }
  // The scan's next read, after this frame, is known now: the system can
  // fetch it while a run is put in.
  if (!runs.context.extendRun(runs.run, start, size)) {
    prefetchFrom(view, start + size);
    if (Stop stop = settleRun(runs)) return stop;
    if (!view.sparing || !runs.context.extendRun(runs.run, start, size)) {
      return takeFrameAlone(runs, start, size);
    }
  }
  if (runs.run.samples.size() == 1) beginRun(runs);
  if (runs.run.samples.size() >= kMostFramesHeld || runs.run.length >= kMostBytesHeld) {
    prefetchFrom(view, start + size);
    return settleRun(runs);
  }
  return std::nullopt;
}
