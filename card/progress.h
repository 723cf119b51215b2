// Where the front door is: on a terminal, while the program is in its
// foreground, a bar for the running clip redrawn a few times a second over
// itself, and a line as each clip ends; elsewhere one line as each clip
// starts and ends. All of it goes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // (seconds since the clip started, bytes scanned) at each drawing of the
  // last few seconds: the speed is taken over them, as rsync and curl do.
  std::vector<std::pair<double, uint64_t>> recent;
};

// The bar's text for the state after seconds of the clip's run, at most
// kBarColumns wide.
constexpr size_t kBarColumns = 79;
std::string progressBar(const ProgressState& state, const ToolLines& lines, double seconds);
// The speed in bytes a second over the last few seconds of recent (the
// whole run while it is younger), and 0 until it has run a second.
double recentSpeed(const std::vector<std::pair<double, uint64_t>>& recent, double seconds,
                   uint64_t scanned);
// A size in decimal units, as disks are sold: "512 B", "4.7 GB", "118 GB".
std::string humanSize(double bytes);

void startClipProgress(ProgressState& state, const std::string& folder);
// Redraws the bar when the last drawing is old enough; nothing elsewhere.
void showProgress(ProgressState& state, const ToolLines& lines);
// Draws the bar once more with the clip's last counts, whatever its age.
void finishClipProgress(ProgressState& state, const ToolLines& lines);
// Takes the bar away, so that other output starts on a clean line.
void clearProgress(ProgressState& state);
// The clip's end, in one line: its result and what it holds.
void endClipProgress(ProgressState& state, const std::string& folder, const std::string& result);

// The offload's progress (--to), for the whole card at once: the bytes read
// from the card and read back from each destination, of all there are to
// read, their speed over the last few seconds and the time left. On a
// terminal a bar redrawn over itself; elsewhere a line at each tenth.
struct OffloadProgress {
  bool terminal = false;
  uint64_t total = 0;  // bytes to read: from the card, and back from each destination
  uint64_t done = 0;
  uint64_t cardTotal = 0;  // of which from the card
  uint64_t cardDone = 0;
  // What was read from the card indeed: cardDone takes in the whole of a
  // file whose read failed, so that the bar goes on from there.
  uint64_t cardRead = 0;
  std::string current;  // the file being copied, from the card's root
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point drawn;
  bool barShown = false;
  unsigned tenthsSaid = 0;
  std::vector<std::pair<double, uint64_t>> recent;
};
std::string offloadBar(const OffloadProgress& state, double seconds);
// what: the card and where it goes, said once as the copy starts.
void startOffloadProgress(OffloadProgress& state, const std::string& what);
void showOffloadProgress(OffloadProgress& state);
// Takes the bar away and says how the copy ended, in one line.
void endOffloadProgress(OffloadProgress& state, const std::string& result);
