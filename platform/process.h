// Child processes and the console of the card-wide front door
// (prorescue-card): it starts the tool in a clip's folder and reads its
// lines, and it must tell a terminal from a pipe and a console it owns from
// one it shares. Each platform's terms live in process_posix.cpp or
// process_win32.cpp; its folder calls go through the file door (file.h).
// The fault plan can fail a start (FaultOp::Start), a read of the child's
// output (FaultOp::ChildRead) and a helper program's run (FaultOp::Run), as
// it fails the file door's calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A running child whose standard output comes to us through a pipe.
struct ChildProcess {
  ChildProcess() = default;
  ~ChildProcess();  // stops and reaps a child still running, closes the pipe
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int64_t id = -1;      // the process (a pid, or a process handle on Windows)
  int64_t output = -1;  // the pipe's reading end
};

// NotFound: no program at that path (or on the search path for a bare name).
enum class StartOutcome { Started, NotFound, Failed };
// Starts program with no arguments, folder as its working folder, its
// standard output on a pipe to us and standard error shared with ours.
StartOutcome startChild(ChildProcess& child, const std::string& program, const std::string& folder);

enum class ChildOutput { Data, Quiet, End, Failed };
// Waits at most waitMilliseconds for the child's output: Data with count
// bytes, Quiet when nothing came (or a signal broke the wait), End once the
// child closed its output.
ChildOutput readChildOutput(ChildProcess& child, char* into, size_t capacity, size_t& count,
                            int waitMilliseconds);
// Passes an interruption on to the child as what it is (exitCode 130, 143
// or 129: SIGINT, SIGTERM or SIGHUP). On Windows a console's Ctrl-C already
// reaches every process of the console, so nothing more is sent there.
void interruptChild(const ChildProcess& child, int exitCode);
// Waits for the child's end: its exit code, or 128 + the signal that ended it.
int waitForChild(ChildProcess& child);

// A helper program run to its end with arguments, as the report runs a
// decoder: its standard output collected, its standard error discarded, its
// standard input empty.
enum class RunOutcome {
  Finished,     // it ended by itself: exitCode and output are its own
  NotFound,     // no program at that path (or on the search path for a bare name)
  Failed,       // it could not be started or read, or said more than was allowed
  TimedOut,     // still running at the time limit: it was killed
  Interrupted,  // an interruption of ours came first: it was killed
};
struct ProgramRun {
  RunOutcome outcome = RunOutcome::Failed;
  int exitCode = -1;  // Finished: its exit code, or 128 + the signal that ended it
  std::string output;
};
// Runs program (a path, or a bare name looked for on the search path) with
// args, for at most limitMilliseconds, keeping at most mostOutput bytes of
// what it prints; it is never left running.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      int limitMilliseconds, size_t mostOutput);
// This computer's name, as the system gives it ("" when it does not).
std::string hostName();

// The path of a program called name in the folder of our own executable,
// or "" when there is none there.
std::string programBeside(const std::string& name);
// The name with the platform's executable suffix (".exe" on Windows).
std::string executableName(const std::string& name);

// Whether standard error is a terminal (a console on Windows).
bool standardErrorIsTerminal();
// Whether this process is in the foreground of that terminal: a job sent to
// the background (Ctrl-Z, then bg) must not draw over the shell's line.
// Always true for a Windows console, which has no background jobs.
bool inForegroundOfTerminal();
// Writes text to standard error unbuffered; a failure changes nothing.
void writeStandardError(const std::string& text);
// Whether this process is the only one of its console: started by a
// double-click or a drop in Explorer, so the window closes with it.
bool ownsConsole();
// Waits until Enter is pressed (or the input ends).
void waitForEnter();
// The program's arguments in UTF-8, whatever the system's code page.
std::vector<std::string> programArguments(int argc, char** argv);

// This machine's name on its network, for the record of who made a copy
// ("" when the system does not say).
std::string machineName();
