// The tool's lines are a contract (see its man page); only the few whose
// form says how far a run has come are read here.
#include "card/tool_lines.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// A line's text without its end ("\n", or "\r\n" from a Windows build).
void takeLine(ToolLines& lines, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  int64_t signedSize = 0;
  uint64_t offset = 0;
  char tail = 0;
  int camera = 0;
  // The frame line: a signed size, " @ ", an unsigned offset, nothing else.
  if (std::sscanf(line.c_str(), "%" SCNd64 " @ %" SCNu64 "%c", &signedSize, &offset, &tail) == 2 &&
      line.find(" @ ") != std::string::npos && signedSize >= 0) {
    ++lines.framesFound;
    lines.lastFrameSize = static_cast<uint64_t>(signedSize);
    lines.lastFrameOffset = offset;
    lines.scannedTo = offset + lines.lastFrameSize;
    return;
  }
  if (std::sscanf(line.c_str(), "max frame number = %d%c", &camera, &tail) == 1) {
    lines.cameraFrames = camera;
    return;
  }
  uint64_t skipped = 0;
  if (line.compare(0, 15, "unable to read ") == 0 &&
      std::sscanf(line.c_str(), "unable to read %*s at %" SCNu64 ", %" SCNu64 " bytes skipped",
                  &offset, &skipped) == 2) {
    ++lines.unreadableParts;
    if (offset + skipped > lines.scannedTo) lines.scannedTo = offset + skipped;
    return;
  }
  if (line == "reach end of file!") lines.endReached = true;
}

}  // namespace

void takeToolOutput(ToolLines& lines, const char* bytes, size_t count) {
  const char* end = bytes + count;
  while (bytes < end) {
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', end - bytes));
    if (newline == nullptr) {
      lines.pending.append(bytes, end);
      return;
    }
    if (lines.pending.empty()) {
      takeLine(lines, std::string(bytes, newline));
    } else {
      lines.pending.append(bytes, newline);
      takeLine(lines, lines.pending);
      lines.pending.clear();
    }
    bytes = newline + 1;
  }
}

void finishToolOutput(ToolLines& lines) {
  if (lines.pending.empty()) return;
  takeLine(lines, lines.pending);
  lines.pending.clear();
}
