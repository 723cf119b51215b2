// The bar is drawn with a carriage return and padded to a fixed width, which
// every terminal and the Windows console take without escape sequences.
#include "card/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/file.h"
#include "platform/process.h"

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr size_t kBarCells = 20;

std::string clockText(double seconds) {
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const unsigned long whole = static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  }
  return text;
}

// The name's tail, which tells clips apart (A001C003 from A001C004).
std::string shortName(const std::string& name, size_t most) {
  size_t characters = 0;
  for (const char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters <= most) return name;
  size_t skip = characters - (most - 1);
  size_t at = 0;
  while (skip > 0 || (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80)) {
    if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) --skip;
    ++at;
  }
  return "~" + name.substr(at);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lastName(const std::string& path) {
  const size_t separator = path.find_last_of(kFolderSeparators);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

std::string progressBar(const ProgressState& state, const ToolLines& lines, double seconds) {
  const uint64_t scanned =
      state.sourceSize == 0 ? 0 : std::min<uint64_t>(lines.scannedTo, state.sourceSize);
  const double done = state.sourceSize == 0 ? 0 : static_cast<double>(scanned) / state.sourceSize;
  const size_t filled = static_cast<size_t>(done * kBarCells);
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "]";
  char numbers[96];
  std::string frames = std::to_string(lines.framesFound);
  if (lines.cameraFrames >= 0) frames += "/" + std::to_string(lines.cameraFrames);
  const double speed = seconds > 0 ? scanned / seconds : 0;
  const double left = speed > 0 ? (state.sourceSize - scanned) / speed : -1;
  std::snprintf(numbers, sizeof numbers, " %3d%% %s fr %.0f MB/s %s left",
                static_cast<int>(done * 100), frames.c_str(), speed / 1e6, clockText(left).c_str());
  const std::string head =
      std::to_string(state.clipNumber) + "/" + std::to_string(state.clipCount) + " ";
  const size_t used = head.size() + bar.size() + std::string(numbers).size() + 1;
  const size_t room = used < kBarColumns ? kBarColumns - used : 0;
  return head + shortName(state.clipName, std::max<size_t>(room, 4)) + " " + bar + numbers;
}

void startClipProgress(ProgressState& state, const std::string& folder) {
  state.started = std::chrono::steady_clock::now();
  state.drawn = state.started - kRedrawEvery;
  state.clipName = lastName(folder);
  if (!state.terminal) {
    writeStandardError("prorescue-card: " + std::to_string(state.clipNumber) + "/" +
                       std::to_string(state.clipCount) + " " + folder + ": rescuing (" +
                       std::to_string(state.sourceSize) + " bytes)\n");
  }
}

void showProgress(ProgressState& state, const ToolLines& lines) {
  if (!state.terminal) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.drawn < kRedrawEvery) return;
  state.drawn = now;
  std::string text = progressBar(state, lines, secondsSince(state.started));
  size_t width = 0;
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (width < kBarColumns) text.append(kBarColumns - width, ' ');
  writeStandardError("\r" + text + "\r");
  state.barShown = true;
}

void clearProgress(ProgressState& state) {
  if (!state.barShown) return;
  writeStandardError("\r" + std::string(kBarColumns, ' ') + "\r");
  state.barShown = false;
}

void endClipProgress(ProgressState& state, const std::string& folder, const std::string& result) {
  clearProgress(state);
  if (state.terminal) return;
  writeStandardError("prorescue-card: " + std::to_string(state.clipNumber) + "/" +
                     std::to_string(state.clipCount) + " " + folder + ": " + result + "\n");
}
