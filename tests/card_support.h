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
// or more spaces; under --to the lines about each copy after them; the
// attention lines, the advice, and the verdict lines ("verdict: ...").
struct Summary {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> copies;
  std::vector<std::string> attention;
  std::vector<std::string> advice;
  std::vector<std::string> verdict;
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

// prorescue-card running on its own, for a test that acts while it runs:
// started in folder with args, each env entry ("NAME=value") added to its
// environment, and under wrapper when given (strace and its arguments);
// its stdout and stderr go to files. It leads a process group of its own;
// one still running when the test gives up on it is killed with its group.
struct CardProcess {
  CardProcess() = default;
  ~CardProcess();
  CardProcess(const CardProcess&) = delete;
  CardProcess& operator=(const CardProcess&) = delete;
  // Waits, at most limitSeconds (scaled), for its end: its exit code, or
  // 128 + the signal that ended it; -1 (the test failing) past the limit.
  CardRun finish(unsigned limitSeconds = kProcessSeconds);
  long pid = -1;
  TempDir scratch;
};
void startCard(CardProcess& card, const std::vector<std::string>& args, const std::string& folder,
               const std::vector<std::string>& env = {},
               const std::vector<std::string>& wrapper = {});

// The ASC MHL reference implementation (tests/third_party/ascmhl's
// run-ascmhl, else an "ascmhl" on the search path) run with arguments:
// its exit code, and what it printed in out. whyNoAscmhl says why it
// cannot run here ("" when it can); whyNoXmllint the same of xmllint.
int runAscmhl(const std::string& arguments, std::string& out);
std::string whyNoAscmhl();
std::string whyNoXmllint();
// Every file of root's ascmhl/ validated by xmllint against the format's
// schemas; false, with xmllint's words in why, when one is not.
bool historyValidates(const std::string& root, std::string& why);
// Every file root's history records (our own reading of it) lies there
// with the hash recorded; false with why otherwise.
bool historyHolds(const std::string& root, std::string& why);

// The names in folder and below, files and folders ('/' between names),
// sorted, without what is under an ascmhl folder.
std::vector<std::string> treeNames(const std::string& folder);
// Every file of card is in copy, byte for byte, and every file in copy
// that has a real name is the card's, a rescue's output (r_...) or its
// log; false with why otherwise. Nothing unverified under a real name.
bool copyIsTheCards(const std::string& card, const std::string& copy, std::string& why);
// Every plain file with a real name in copy equals the card's file of
// that path (the copy may lack files); false with why otherwise.
bool copyHoldsOnlyTheCards(const std::string& card, const std::string& copy, std::string& why);

}  // namespace testing_support
