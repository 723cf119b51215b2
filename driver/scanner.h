// The frame scanner: walks the damaged source as plain bytes, finds each
// ProRes frame by its header and appends it to the output movie.
#pragma once

#include <cstdint>

#include "driver/frame_marker.h"
#include "platform/file.h"

class RecoveryContext;

// Interrupted: the run was interrupted (Ctrl-C and the like); the scan
// stopped at a window or frame boundary without a line.
enum class ScanOutcome { EndOfSource, WindowSeekFailed, FrameSeekFailed, Interrupted };

// What the scan met on the way, for the exit code: a run whose output is
// incomplete must not report success.
struct ScanStats {
  uint64_t framesRefused = 0;      // frames read whole that the movie could not take
  uint64_t unreadableRegions = 0;  // windows or frames skipped after a read error
};

// One forward pass from offset 0 to the end of the source, appending every
// frame found. A read that fails (rather than meeting the end) skips the
// unreadable window or frame with a line of its own and is counted, so all
// that can be read is still recovered.
ScanOutcome scanFrames(RecoveryContext& context, File& source, ScanStats& stats);
