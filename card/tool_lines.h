// What the front door learns from the tool's lines as they stream past:
// the camera's frame count, each frame found and where, parts that could
// not be read, and the last line that says why a run could not finish. The
// lines themselves go to the log untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/tool_contract.h"

struct ToolLines {
  uint64_t sourceSize = 0;    // the movie's, when known: a frame past it is not taken
  int64_t cameraFrames = -1;  // "max frame number = N", -1 until seen
  uint64_t framesFound = 0;   // "SIZE @ OFFSET" lines
  // Frames whose bytes all lie in the source: those the movie takes, so
  // that the progress shows the count the summary will.
  uint64_t framesTaken = 0;
  uint64_t lastFrameSize = 0;
  uint64_t lastFrameOffset = 0;
  uint64_t scannedTo = 0;        // the end of the latest frame or skipped part
  uint64_t unreadableParts = 0;  // "unable to read ..." lines
  bool endReached = false;       // "reach end of file!"
  ToolCause cause = ToolCause::None;
  std::string pending;  // a line not yet ended
};

// Takes the next bytes of the tool's output, as they came.
void takeToolOutput(ToolLines& lines, const char* bytes, size_t count);
// Takes a last line that the output ended without a line end.
void finishToolOutput(ToolLines& lines);
