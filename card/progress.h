// Where the front door is: on a terminal a bar for the running clip,
// redrawn a few times a second over itself; elsewhere one line as each clip
// starts and ends. All of it goes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "card/tool_lines.h"

struct ProgressState {
  bool terminal = false;
  size_t clipNumber = 0;  // 1-based, of clipCount to do
  size_t clipCount = 0;
  std::string clipName;
  uint64_t sourceSize = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point drawn;
  bool barShown = false;
};

// The bar's text for the state after seconds of the clip's run, at most
// kBarColumns wide.
constexpr size_t kBarColumns = 79;
std::string progressBar(const ProgressState& state, const ToolLines& lines, double seconds);

void startClipProgress(ProgressState& state, const std::string& folder);
// Redraws the bar when the last drawing is old enough; nothing elsewhere.
void showProgress(ProgressState& state, const ToolLines& lines);
// Takes the bar away, so that other output starts on a clean line.
void clearProgress(ProgressState& state);
void endClipProgress(ProgressState& state, const std::string& folder, const std::string& result);
