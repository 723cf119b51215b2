// Cards for the front door's tests: folders of clips made from the
// recording maker and ffmpeg, the built prorescue-card run as a process,
// and its summary read back as rows.
#pragma once

#include <string>
#include <vector>

#include "tests/prores_fixtures.h"
#include "tests/recording_folder.h"
#include "tests/support.h"

namespace testing_support {

struct CardRun {
  std::string out;  // the summary
  std::string err;  // progress lines
  int exitCode = -1;
};
// Runs the built prorescue-card with args in folder. As an unprivileged
// user (options.asUnprivileged, where the tests run as root) it runs a copy
// of itself and of prorescue from a folder that user can reach.
CardRun runCard(const std::vector<std::string>& args, const std::string& folder = "",
                const ToolOptions& options = {});

// What prorescue-card, run in folder with args, writes on a pseudo-terminal
// of its own (python3's pty module), its exit code in exitCode. In the
// background it runs in a process group of its own, not the terminal's
// foreground one. Bounded as runShell is.
std::string runCardOnTerminal(const std::string& folder, const std::vector<std::string>& args,
                              bool background, int& exitCode);

// The summary table's rows (header line first), each split at runs of two
// or more spaces; the attention lines after it, and the advice after those.
struct Summary {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> attention;
  std::vector<std::string> advice;
};
Summary readSummary(const std::string& out);
// The row whose folder is folder, or an empty one.
std::vector<std::string> rowOf(const Summary& summary, const std::string& folder);

// An intact clip: a movie ffmpeg wrote with its index, and its 0.mt.
bool writeIntactClip(const std::string& folder, std::string& movieName);

// The names in folder and every byte of every file below it, for "nothing
// was written here".
std::string treeSnapshot(const std::string& folder);

// The log prorescue-card made in folder ("" when none, or more than one).
std::string onlyLog(const std::string& folder);

// A broken clip: the recording maker's folder (six real frames, the camera
// counting 100, two WAV files) at folder, made with its parents.
RecordingFolder writeBrokenClip(const std::string& folder);

// A clip of six real frames larger than the tool's scan window whose
// recording ends inside its last frame, as when power went mid-write: the
// tool lists that frame but does not take it.
bool writeCutOffClip(const std::string& folder);

// Reads the JSON summary at path with Python's strict parser (the bytes
// must be strict UTF-8) and gives in out what program prints, a Python
// program that finds the parsed summary in s; false (with why in out) when
// the summary does not parse or the program fails.
bool readJson(const std::string& path, const std::string& program, std::string& out);

}  // namespace testing_support
