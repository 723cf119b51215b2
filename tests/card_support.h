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
// Runs the built prorescue-card with args in folder.
CardRun runCard(const std::vector<std::string>& args, const std::string& folder = "");

// The summary table's rows (header line first), each split at runs of two
// or more spaces; the attention lines after it.
struct Summary {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> attention;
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

}  // namespace testing_support
