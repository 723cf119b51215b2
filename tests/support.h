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

struct ToolOptions {
  uint64_t fileSizeLimit = 0;  // bytes, 0 for none; SIGXFSZ is ignored in the child
  // Bytes of address space (RLIMIT_AS), 0 for none: memory runs out at that size.
  uint64_t addressSpaceLimit = 0;
  // Drops root to the "nobody" user, so that folder permissions bite in the child.
  bool asUnprivileged = false;
  // The child is killed by SIGALRM (exit code 142) after this long; 0 for no limit.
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
// test can hold it at a known point of its run. stderr goes to errPath.
struct ToolProcess {
  ToolProcess() = default;
  ~ToolProcess();  // kills and reaps a tool still running
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Reads stdout until count more lines have arrived; false when it ended first.
  bool readLines(size_t count);
  // Reads the rest of stdout and waits for the end; the exit code, or
  // 128 + the signal that ended the tool.
  int finish();
  long pid = -1;
  int out = -1;
  std::string printed;  // stdout so far; once finished, as runTool's out
  std::string folder;   // the tool's working folder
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

// Runs a shell command; returns its exit status and fills out with stdout.
int runShell(const std::string& command, std::string* out = nullptr);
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
