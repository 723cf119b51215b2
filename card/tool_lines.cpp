// The tool's lines are a contract (driver/tool_contract.h); only the few
// whose form says how far a run has come, or why it stopped, are read here.
#include "card/tool_lines.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool startsWith(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The frame line: a signed size, " @ ", an unsigned offset, nothing else.
bool takeFrameLine(ToolLines& lines, const std::string& line) {
  int64_t signedSize = 0;
  uint64_t offset = 0;
  char tail = 0;
  if (line.find(kFrameLineSeparator) == std::string::npos ||
      std::sscanf(line.c_str(), "%" SCNd64 " @ %" SCNu64 "%c", &signedSize, &offset, &tail) != 2 ||
      signedSize < 0) {
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(signedSize);
  ++lines.framesFound;
  if (lines.sourceSize == 0 || (offset <= lines.sourceSize && size <= lines.sourceSize - offset)) {
    ++lines.framesTaken;
  }
  lines.lastFrameSize = size;
  lines.lastFrameOffset = offset;
  lines.scannedTo = offset + size;
  return true;
}

// A line's text without its end ("\n", or "\r\n" from a Windows build).
void takeLine(ToolLines& lines, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A frame that could not be written is said without a line end, and the
  // next frame's line runs on after it.
  while (startsWith(line, kSampleNotWrittenLine)) {
    lines.cause = ToolCause::SampleNotWritten;
    line.erase(0, std::strlen(kSampleNotWrittenLine));
  }
  if (takeFrameLine(lines, line)) return;
  int camera = 0;
  char tail = 0;
  const std::string cameraFormat = std::string(kCameraFramesLine) + "%d%c";
  if (startsWith(line, kCameraFramesLine) &&
      std::sscanf(line.c_str(), cameraFormat.c_str(), &camera, &tail) == 1) {
    lines.cameraFrames = camera;
    return;
  }
  uint64_t offset = 0;
  uint64_t skipped = 0;
  if (startsWith(line, kUnreadablePrefix) && line.find(kUnreadableSkipped) != std::string::npos &&
      std::sscanf(line.c_str(), "unable to read %*s at %" SCNu64 ", %" SCNu64, &offset, &skipped) ==
          2) {
    ++lines.unreadableParts;
    if (offset + skipped > lines.scannedTo) lines.scannedTo = offset + skipped;
    return;
  }
  if (line == kEndOfSourceLine) {
    lines.endReached = true;
    return;
  }
  for (const CauseLine& cause : kCauseLines) {
    if (line.find(cause.text) == std::string::npos) continue;
    // An earlier movie kept is what followed from the cause, not the cause.
    if (cause.cause != ToolCause::EarlierKept || lines.cause == ToolCause::None) {
      lines.cause = cause.cause;
    }
    return;
  }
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
