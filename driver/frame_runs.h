// The frames the scan found, on their way into the movie with their lines:
// each alone; or, where the movie shares the source's blocks, gathered into
// runs that lie in the movie as they lie in the source, whose whole blocks
// are shared in one call and whose partial blocks come from memory.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/scanner.h"
#include "driver/source_view.h"
#include "movie/recovery_context.h"

// Set: the scan ends, its line printed.
using Stop = std::optional<ScanOutcome>;

struct FrameRuns {
  FrameRuns(RecoveryContext& context, File& source, SourceView& view, ScanStats& stats)
      : context(context), source(source), view(view), stats(stats) {}
  RecoveryContext& context;
  File& source;
  SourceView& view;
  ScanStats& stats;
  // Frames that lie in the movie as in the source, whose lines wait until
  // their bytes are in: a failure must be told right after its own line.
  SampleRun run;
  size_t runHeadBytes = 0;  // of the run's partial head block, kept aside
  bool runHeadMissing = false;
};

// Prints "reach end of file!".
ScanOutcome endOfSource();

// A frame whose size was taken: into the run on the sharing road, else
// alone, its line printed before its bytes go in.
Stop takeFoundFrame(FrameRuns& runs, uint64_t start, uint32_t size);
// Puts the gathered frames into the movie and prints their lines. Where the
// run as a whole cannot be put in, its frames are taken again one by one,
// so that the lines, and any failure after its frame's line, are those of
// a scan that never gathered them; that may end the scan.
Stop settleRun(FrameRuns& runs);
