// The bar is drawn with a carriage return and padded to a fixed width, which
// every terminal and the Windows console take without escape sequences.
// Names reach the terminal only as visibleText shows them.
#include "card/progress.h"

#include <algorithm>
#include <cstdio>

#include "card/text.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// At most four drawings a second; each start function sets drawn this far back, so the first show
// call draws at once.
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// Speed samples older than this, plus one second of slack, are dropped by draw and offloadSpeed.
constexpr double kSpeedWindowSeconds = 5;
// Twenty cells, so each '#' stands for 5% of the bytes.
constexpr size_t kBarCells = 20;

// A negative time (recentSpeed knew no speed, so callers pass -1) or over 99 hours shows "--:--".
// Otherwise it is rounded to the second: 90 gives "1:30", and 3725.4 gives 3725, which gives
// "1:02:05".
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

// The name's tail, which tells clips apart (A001C003 from A001C004), cut
// at a character and never inside an escape of visibleText.
std::string shortName(const std::string& visible, size_t most) {
  // Callers pass at least 4, so most - 1 below leaves one column for the "~".
  if (displayColumns(visible) <= most) return visible;
  size_t at = 0;
  // Leading characters are dropped until the tail fits in most - 1 columns. After each step, UTF-8
  // continuation bytes are skipped too, so a multibyte character is never split.
  while (at < visible.size() && displayColumns(visible.substr(at)) > most - 1) {
    // An escape goes whole: "\ooo" in octal, or a backslash and one letter.
    const bool octal = visible[at] == '\\' && at + 1 < visible.size() && visible[at + 1] >= '0' &&
                       visible[at + 1] <= '7';
    // An octal escape is four bytes, a backslash and a letter two, and anything else one.
    at += octal ? 4 : visible[at] == '\\' ? 2 : 1;
    while (at < visible.size() && (static_cast<unsigned char>(visible[at]) & 0xC0) == 0x80) ++at;
  }
  return "~" + visible.substr(at);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With no separator the whole path is the name; a trailing separator gives an empty name.
std::string lastName(const std::string& path) {
  const size_t separator = path.find_last_of(kFolderSeparators);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// A bar may only be drawn on a terminal whose foreground we are: a job in
// the background would write over the shell, or be stopped for writing.
bool mayDraw(const ProgressState& state) {
  return state.terminal && inForegroundOfTerminal();
}

// Clamped to the source size so the share never passes 100%. A size of zero gives 0, not a
// division.
uint64_t scannedOf(const ProgressState& state, const ToolLines& lines) {
  return state.sourceSize == 0 ? 0 : std::min<uint64_t>(lines.scannedTo, state.sourceSize);
}

void draw(ProgressState& state, const ToolLines& lines) {
  const double seconds = secondsSince(state.started);
  // A sample is taken at every call, even when nothing may be drawn, so the speed is current once
  // the job returns to the foreground.
  state.recent.push_back({seconds, scannedOf(state, lines)});
  // At least one sample stays, so recentSpeed always has a point to measure from once the run is
  // old enough.
  while (state.recent.size() > 1 &&
         state.recent.front().first < seconds - kSpeedWindowSeconds - 1) {
    state.recent.erase(state.recent.begin());
  }
  if (!mayDraw(state)) return;
  std::string text = progressBar(state, lines, seconds);
  const size_t width = displayColumns(text);
  // Padding to the full width lets a shorter bar cover the tail of a longer one drawn before it.
  if (width < kBarColumns) text.append(kBarColumns - width, ' ');
  writeStandardError("\r" + text + "\r");
  // Only a bar really written makes clearProgress blank the line.
  state.barShown = true;
}

}  // namespace

std::string humanSize(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  // 999.5 moves up a unit before printing could show "1000". For example, 999500 gives 999.5 kB,
  // which moves on to 0.9995 MB and prints "1.0 MB". PB is the last unit, however large the value.
  while (bytes >= 999.5 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  // Below 9.95 in a unit above bytes, one decimal is shown: 9949 is 9.949 kB, shown "9.9 kB".
  if (unit == 0 || bytes >= 9.95) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

double recentSpeed(const std::vector<std::pair<double, uint64_t>>& recent, double seconds,
                   uint64_t scanned) {
  if (seconds < 1) return 0;
  std::pair<double, uint64_t> from = {0, 0};
  // The samples are in time order, so this finds the oldest one in the window, leaving out one
  // taken at this very moment. In the test, at 15 s the sample at 10 s is chosen, and 5 MB over 5
  // s gives 1 MB/s.
  for (const auto& sample : recent) {
    if (sample.first >= seconds - kSpeedWindowSeconds && sample.first < seconds) {
      from = sample;
      break;
    }
  }
  // Too short a stretch says nothing: the whole run is taken then.
  if (seconds - from.first < 1) from = {0, 0};
  // A count that went backwards gives 0 rather than an unsigned wrap.
  if (scanned < from.second) return 0;
  return static_cast<double>(scanned - from.second) / (seconds - from.first);
}

std::string progressBar(const ProgressState& state, const ToolLines& lines, double seconds) {
  const uint64_t scanned = scannedOf(state, lines);
  const double done = state.sourceSize == 0 ? 0 : static_cast<double>(scanned) / state.sourceSize;
  // done is at most 1 because of scannedOf, so filled is at most kBarCells.
  const size_t filled = static_cast<size_t>(done * kBarCells);
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "]";
  std::string frames = std::to_string(lines.framesTaken);
  // A negative camera count means it is unknown: only the frames taken are shown.
  if (lines.cameraFrames >= 0) frames += "/" + std::to_string(lines.cameraFrames);
  const double speed = recentSpeed(state.recent, seconds, scanned);
  // With no speed yet, -1 makes clockText show "--:--".
  const double left = speed > 0 ? (state.sourceSize - scanned) / speed : -1;
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, " %3d%% %s fr %s/s %s left", static_cast<int>(done * 100),
                frames.c_str(), humanSize(speed).c_str(), clockText(left).c_str());
  const std::string head =
      std::to_string(state.clipNumber) + "/" + std::to_string(state.clipCount) + " ";
  // The head is ASCII digits, so its byte size is its width. The extra one is the space after the
  // name.
  const size_t used = head.size() + bar.size() + displayColumns(numbers) + 1;
  const size_t room = used < kBarColumns ? kBarColumns - used : 0;
  return head + shortName(visibleText(state.clipName), std::max<size_t>(room, 4)) + " " + bar +
         numbers;
}

void startClipProgress(ProgressState& state, const std::string& folder) {
  state.started = std::chrono::steady_clock::now();
  // The first showProgress then finds the drawing old enough and draws.
  state.drawn = state.started - kRedrawEvery;
  state.clipName = lastName(folder);
  state.recent.clear();
  // Without a terminal there is no bar, so the clip's start is said in a line with its whole
  // folder.
  if (!state.terminal) {
    writeStandardError("prorescue-card: " + std::to_string(state.clipNumber) + "/" +
                       std::to_string(state.clipCount) + " " + visibleText(folder) +
                       ": rescuing (" + humanSize(static_cast<double>(state.sourceSize)) + ")\n");
  }
}

void showProgress(ProgressState& state, const ToolLines& lines) {
  if (!state.terminal) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.drawn < kRedrawEvery) return;
  state.drawn = now;
  draw(state, lines);
}

void finishClipProgress(ProgressState& state, const ToolLines& lines) {
  if (!state.terminal) return;
  // drawn is reset so a showProgress right after does not redraw at once.
  state.drawn = std::chrono::steady_clock::now();
  draw(state, lines);
}

void clearProgress(ProgressState& state) {
  if (!state.barShown) return;
  // barShown is cleared even in the background, where nothing is written, so a later call does not
  // blank a line that holds other output.
  state.barShown = false;
  if (!mayDraw(state)) return;
  writeStandardError("\r" + std::string(kBarColumns, ' ') + "\r");
}

void endClipProgress(ProgressState& state, const std::string& folder, const std::string& result) {
  clearProgress(state);
  // A terminal's background job stays silent; elsewhere the line is always written.
  if (state.terminal && !inForegroundOfTerminal()) return;
  writeStandardError("prorescue-card: " + std::to_string(state.clipNumber) + "/" +
                     std::to_string(state.clipCount) + " " + visibleText(folder) + ": " + result +
                     "\n");
}

namespace {

double offloadSpeed(OffloadProgress& state, double seconds) {
  state.recent.push_back({seconds, state.done});
  while (state.recent.size() > 1 &&
         state.recent.front().first < seconds - kSpeedWindowSeconds - 1) {
    state.recent.erase(state.recent.begin());
  }
  return recentSpeed(state.recent, seconds, state.done);
}

}  // namespace

std::string offloadBar(const OffloadProgress& state, double seconds) {
  // An empty total counts as done. filled is clamped because done may pass total.
  const double done = state.total == 0 ? 1 : static_cast<double>(state.done) / state.total;
  const size_t filled = std::min(kBarCells, static_cast<size_t>(done * kBarCells));
  const double speed = recentSpeed(state.recent, seconds, state.done);
  // total >= done guards the unsigned subtraction. In the test, 225 GB left at 7.5 GB/s gives
  // "0:30".
  const double left =
      speed > 0 && state.total >= state.done ? (state.total - state.done) / speed : -1;
  char text[160];
  std::snprintf(text, sizeof text, "copy [%s%s] %3d%% %s of %s %s/s %s left ",
                std::string(filled, '#').c_str(), std::string(kBarCells - filled, '-').c_str(),
                static_cast<int>(done * 100),
                humanSize(static_cast<double>(state.cardDone)).c_str(),
                humanSize(static_cast<double>(state.cardTotal)).c_str(), humanSize(speed).c_str(),
                clockText(left).c_str());
  const std::string head = text;
  const size_t used = displayColumns(head);
  const size_t room = used < kBarColumns ? kBarColumns - used : 0;
  // The file's name goes in only when at least four columns remain after the numbers.
  return head + (room >= 4 ? shortName(visibleText(state.current), room) : "");
}

void startOffloadProgress(OffloadProgress& state, const std::string& what) {
  state.started = std::chrono::steady_clock::now();
  state.drawn = state.started - kRedrawEvery;
  // This line is written whether or not there is a terminal.
  writeStandardError("prorescue-card: " + what + "\n");
}

void showOffloadProgress(OffloadProgress& state) {
  const auto now = std::chrono::steady_clock::now();
  if (now - state.drawn < kRedrawEvery) return;
  state.drawn = now;
  const double seconds = secondsSince(state.started);
  // The speed is sampled after the throttle check, so samples are at least kRedrawEvery apart,
  // terminal or not.
  const double speed = offloadSpeed(state, seconds);
  if (!state.terminal) {
    const unsigned tenths =
        state.total == 0 ? 10 : static_cast<unsigned>(state.done * 10 / state.total);
    // Each tenth from 1 to 9 is said once, as tenthsSaid only rises. Tenths skipped between calls
    // are not said, and an empty total (10) says nothing.
    if (tenths <= state.tenthsSaid || tenths >= 10) return;
    state.tenthsSaid = tenths;
    const double left = speed > 0 ? (state.total - state.done) / speed : -1;
    writeStandardError("prorescue-card: copy " + std::to_string(tenths * 10) +
                       "%: " + humanSize(static_cast<double>(state.cardDone)) + " of " +
                       humanSize(static_cast<double>(state.cardTotal)) + " read from the card, " +
                       humanSize(speed) + "/s, " + clockText(left) + " left\n");
    return;
  }
  // In the background the sample is kept but no bar is drawn.
  if (!inForegroundOfTerminal()) return;
  std::string text = offloadBar(state, seconds);
  const size_t width = displayColumns(text);
  if (width < kBarColumns) text.append(kBarColumns - width, ' ');
  writeStandardError("\r" + text + "\r");
  state.barShown = true;
}

void endOffloadProgress(OffloadProgress& state, const std::string& result) {
  if (state.barShown) {
    state.barShown = false;
    // The line is blanked only in the foreground, though barShown is cleared either way.
    if (inForegroundOfTerminal()) writeStandardError("\r" + std::string(kBarColumns, ' ') + "\r");
  }
  if (state.terminal && !inForegroundOfTerminal()) return;
  writeStandardError("prorescue-card: " + result + "\n");
}
