// Shared test fixtures: temporary folders, whole-file reads and writes, the
// one runner of child processes (the built tool, or test code under a
// file-size limit) and captured stdout. Crafted "0.mt" files come from the
// recording maker, included here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "tests/maker/recording_maker.h"

namespace testing_support {

// A fresh folder under the system temp folder, removed with its contents at
// the end of the test (kept when PRORESCUE_KEEP_TEMP is set, for debugging).
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

void writeFile(const std::string& path, const Bytes& bytes);
void writeText(const std::string& path, const std::string& text);
// Puts each piece at its offset in a file of length bytes and leaves
// everything between as holes, so that the file takes a few kilobytes of
// disk whatever its length (where the file system keeps holes).
bool writeSparse(const std::string& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                 uint64_t length);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);                       // lstat: a dangling link exists too
std::vector<std::string> listNames(const std::string& folder);  // sorted, without . and ..

// How long a test waits for a process it started (its output, its end)
// before it kills it and fails with what it saw: far beyond what any run
// takes on a loaded machine, so that only a hang reaches it. Scaled by
// PRORESCUE_TEST_TIME_SCALE (a whole number) for slower builds: sanitizers,
// emulators.
constexpr unsigned kProcessSeconds = 180;
unsigned scaledSeconds(unsigned seconds);

struct ToolOptions {
  uint64_t fileSizeLimit = 0;  // bytes, 0 for none; SIGXFSZ is ignored in the child
  // Bytes of address space (RLIMIT_AS), 0 for none: memory runs out at that size.
  uint64_t addressSpaceLimit = 0;
  // Drops root to the "nobody" user, so that folder permissions bite in the child.
  bool asUnprivileged = false;
  // The child is killed by SIGALRM (exit code 142) after this long: a
  // limit the test expects to meet. 0: none of its own, and the test fails
  // once kProcessSeconds (scaled) have passed, the child killed.
  unsigned timeoutSeconds = 0;
  // The build beside the tests, whatever other build PRORESCUE_TOOL names.
  bool nativeBuild = false;
};
struct ToolRun {
  // The tool's stdout, byte for byte; a Windows build's as a Linux build
  // would print it (see linuxSpelling).
  std::string out;
  std::string err;  // must stay empty: the tool never writes to stderr
  int exitCode = -1;
};
// Runs the built prorescue with folder as its working folder.
ToolRun runTool(const std::string& folder, const ToolOptions& options = {});

// The built tool running in folder with its stdout on a pipe of one page:
// as long as nobody reads the pipe, the tool blocks on its next line, so a
// test can hold it at a known point of its run. stderr goes to errPath. It
// runs in a process group of its own (with its wrapper, when one runs it),
// so that a test that gives up on it ends all of it.
struct ToolProcess {
  ToolProcess() = default;
  ~ToolProcess();  // kills and reaps a tool still running
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Reads stdout until count more lines have arrived; false when it ended
  // first, or when limitSeconds passed (the test then fails, saying what
  // the tool printed and where it stood, and the tool is killed).
  bool readLines(size_t count);
  // Reads the rest of stdout and waits for the end; the exit code, or
  // 128 + the signal that ended the tool. Past limitSeconds the test fails
  // as above and -1 is returned.
  int finish();
  // Kills the tool's whole group and reaps it, saying in the test's
  // failure why it was given up on.
  void giveUp(const std::string& why);
  long pid = -1;
  int out = -1;
  std::string printed;                      // stdout so far; once finished, as runTool's out
  std::string folder;                       // the tool's working folder
  std::string errPath;                      // its stderr
  unsigned limitSeconds = kProcessSeconds;  // for each wait, before scaling
};
// wrapper, when given, runs the tool (strace with its arguments, say).
void startTool(ToolProcess& tool, const std::string& folder, const std::string& errPath,
               const std::vector<std::string>& wrapper = {});

// A Windows build's stdout as the Linux build prints it: CRLF line ends as
// LF, and the working folder as Wine names it (Z:\tmp\x\r_a.mov) as the
// POSIX path (/tmp/x/r_a.mov). Everything else must already be the same.
std::string linuxSpelling(const std::string& out, const std::string& folder);

// Why strace cannot run the built tool here ("" when it can): not
// installed, an emulated build, no permission to trace, or a sanitizer
// build, whose leak checker refuses to be traced.
std::string whyToolCannotBeTraced();

// Continues the tracee pid that strace (writing its record to trace) holds
// stopped by a signal it injected, once that record says "--- stopped by
// SIGSTOP ---" (a look at the tracee cannot tell: under strace it shows "t"
// at each of its calls too). True once strace records the SIGCONT, false
// when it did not within limitSeconds (scaled).
bool continueUnderStrace(long pid, const std::string& trace, unsigned limitSeconds = 60);

// Runs body in a child process with folder (when not empty) as its working
// folder and its stdout and stderr kept apart; body's result is the child's
// exit code. Every process the tests start goes through here, so a limit or
// a user that cannot be put in place is a test failure, never a child that
// quietly runs without it.
ToolRun runInChild(const std::string& folder, const ToolOptions& options,
                   const std::function<int()>& body);

// Runs body in a child whose files cannot grow past limit bytes (SIGXFSZ
// ignored, so a write past it fails with EFBIG, as on a full disk); returns
// body's result, or -1 when the child died, and what it printed.
int runWithFileSizeLimit(uint64_t limit, const std::function<int()>& body, std::string& printed);

// Runs a shell command in a process group of its own; returns its exit
// status and fills out with stdout. A command still running after
// limitSeconds (scaled) is killed with its group, the test fails with what
// it printed, and -1 is returned.
int runShell(const std::string& command, std::string* out = nullptr,
             unsigned limitSeconds = kProcessSeconds);

// Waits for child pid of this process to end, for up to limitSeconds
// (scaled); its exit code, or 128 + the signal that ended it. Past the
// limit: kills the group the child leads (and the child), fails the test
// with what (a name for it), its state and what it printed (printed), and
// returns -1.
int reapWithin(long pid, const std::string& what, unsigned limitSeconds = kProcessSeconds,
               const std::string& printed = "");

// Waits until the file at path holds text, for up to limitSeconds (scaled):
// for a record another process writes as it goes (strace's -o).
bool waitForText(const std::string& path, const std::string& text,
                 unsigned limitSeconds = kProcessSeconds);
std::string shellQuote(const std::string& text);

// Captures what this process writes to stdout (stdio and fd 1) while alive.
struct CapturedStdout {
  CapturedStdout();
  ~CapturedStdout();
  std::string finish();  // stops capturing and returns the text
  int savedFd = -1;
  std::string tempPath;
  bool done = false;
};

// Runs fn with the working folder switched to folder.
struct ScopedChdir {
  explicit ScopedChdir(const std::string& folder);
  ~ScopedChdir();
  std::string previous;
};

// A fault plan in force for the scope's life.
struct FaultPlanScope {
  explicit FaultPlanScope(const FaultPlan& plan) { setFaultPlan(plan); }
  ~FaultPlanScope() { clearFaultPlan(); }
  FaultPlanScope(const FaultPlanScope&) = delete;
  FaultPlanScope& operator=(const FaultPlanScope&) = delete;
};

}  // namespace testing_support
