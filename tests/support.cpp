// Shared test fixtures; see support.h.
#include "tests/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/tool_command.h"

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/prorescue-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  path = buffer.data();
}

TempDir::~TempDir() {
  if (std::getenv("PRORESCUE_KEEP_TEMP") != nullptr) return;
  // Folders made read-only by a test are opened up again first.
  runShell("chmod -R u+rwx " + shellQuote(path) + " 2>/dev/null; rm -rf " + shellQuote(path));
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void writeText(const std::string& path, const std::string& text) {
  writeFile(path, Bytes(text.begin(), text.end()));
}

bool writeSparse(const std::string& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                 uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool written = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  for (const auto& piece : pieces) {
    const ssize_t put =
        ::pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first));
    written = written && put == static_cast<ssize_t>(piece.second.size());
  }
  return ::close(fd) == 0 && written;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

unsigned scaledSeconds(unsigned seconds) {
  const char* scale = std::getenv("PRORESCUE_TEST_TIME_SCALE");
  const long factor = scale != nullptr ? std::atol(scale) : 1;
  return seconds * static_cast<unsigned>(factor > 1 ? factor : 1);
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(unsigned seconds) {
  return Clock::now() + std::chrono::seconds(scaledSeconds(seconds));
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

void pauseBriefly(int milliseconds) {
  struct timespec pause = {0, milliseconds * 1000L * 1000L};
  ::nanosleep(&pause, nullptr);
}

enum class PipeRead { Data, End, TimedOut };

// One read from fd as soon as it has something, or its end, before deadline.
PipeRead readSome(int fd, Clock::time_point deadline, std::string& text) {
  for (;;) {
    struct pollfd waiting = {fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (Clock::now() >= deadline) return PipeRead::TimedOut;
      continue;
    }
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return PipeRead::End;
    text.append(chunk, static_cast<size_t>(got));
    return PipeRead::Data;
  }
}

// Everything fd gives until its end; false when deadline came first.
bool readAllBefore(int fd, Clock::time_point deadline, std::string& text) {
  for (;;) {
    switch (readSome(fd, deadline, text)) {
      case PipeRead::Data:
        continue;
      case PipeRead::End:
        return true;
      case PipeRead::TimedOut:
        return false;
    }
  }
}

// What /proc says a process is doing: its state and the kernel call it
// waits in, for a test's failure message.
std::string processState(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const Bytes status = readFile(proc + "/status");
  const std::string text(status.begin(), status.end());
  const size_t at = text.find("State:");
  if (at == std::string::npos) return "no longer running";
  std::string state = text.substr(at, text.find('\n', at) - at);
  const Bytes wchan = readFile(proc + "/wchan");
  if (!wchan.empty()) state += ", waiting in " + std::string(wchan.begin(), wchan.end());
  return state;
}

// A child leads a process group of its own (see below): the group goes
// with it, so that nothing it started outlives the test's patience.
void killGroup(long pid) {
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// waitpid for up to deadline; true with status once the child ended.
bool reapBefore(long pid, Clock::time_point deadline, int& status) {
  int pauseMs = 1;
  for (;;) {
    const pid_t ended = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (ended == static_cast<pid_t>(pid)) return true;
    if (ended < 0 && errno != EINTR) {
      status = 255 << 8;  // not ours, or reaped already: no exit code to give
      return true;
    }
    if (Clock::now() >= deadline) return false;
    pauseBriefly(pauseMs);
    pauseMs = std::min(pauseMs * 2, 50);
  }
}

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills a child the test gave up on and reaps it; a child that does not
// die at once (stuck in the kernel) is left to the system rather than
// waited for.
std::string endGivenUp(long pid) {
  const std::string state = processState(pid);
  killGroup(pid);
  int status = 0;
  const bool reaped = reapBefore(pid, Clock::now() + std::chrono::seconds(10), status);
  return state + (reaped ? "; killed" : "; killed, but it had not ended 10 s later");
}

}  // namespace

int reapWithin(long pid, const std::string& what, unsigned limitSeconds,
               const std::string& printed) {
  int status = 0;
  if (reapBefore(pid, deadlineAfter(limitSeconds), status)) return exitCodeOf(status);
  const std::string state = endGivenUp(pid);
  ADD_FAILURE() << what << " (pid " << pid << ") had not ended after "
                << scaledSeconds(limitSeconds) << " s (" << state << "); it printed:\n"
                << printed;
  return -1;
}

bool waitForText(const std::string& path, const std::string& text, unsigned limitSeconds) {
  const Clock::time_point deadline = deadlineAfter(limitSeconds);
  for (;;) {
    const Bytes held = readFile(path);
    if (std::search(held.begin(), held.end(), text.begin(), text.end()) != held.end()) return true;
    if (Clock::now() >= deadline) return false;
    pauseBriefly(5);
  }
}

namespace {

// Tells the parent why the child could not be set up, then ends the child.
[[noreturn]] void setupFailed(int channel, const char* what) {
  const std::string text = std::string(what) + ": " + std::strerror(errno);
  ssize_t written = ::write(channel, text.data(), text.size());
  (void)written;
  ::_exit(127);
}

// A test's runs stand for runs started from a terminal, where these signals
// reach the tool. A test binary started as a script's background job, or
// under nohup, has them ignored, and an ignored signal stays ignored across
// exec: the tool, rightly, keeps ignoring it.
void restoreTerminalSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
}

// In the child, before body runs; anything that cannot be put in place ends it.
void setUpChild(int channel, const std::string& folder, const ToolOptions& options,
                const std::string& outPath, const std::string& errPath) {
  // A group of its own, so that a test that gives up on it ends whatever
  // it started too (the front door's tool, a wrapper's child).
  if (::setpgid(0, 0) != 0) setupFailed(channel, "cannot make a process group");
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) setupFailed(channel, "cannot open the child's streams");
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
    setupFailed(channel, "cannot enter the working folder");
  }
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    setupFailed(channel, "cannot redirect the child's streams");
  }
  restoreTerminalSignals();
  if (options.fileSizeLimit > 0) {
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) setupFailed(channel, "cannot ignore SIGXFSZ");
    struct rlimit limit;
    limit.rlim_cur = options.fileSizeLimit;
    limit.rlim_max = options.fileSizeLimit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      setupFailed(channel, "cannot set the file size limit");
    }
  }
  if (options.addressSpaceLimit > 0) {
    struct rlimit limit;
    limit.rlim_cur = options.addressSpaceLimit;
    limit.rlim_max = options.addressSpaceLimit;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      setupFailed(channel, "cannot set the address-space limit");
    }
  }
  if (options.asUnprivileged && ::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      setupFailed(channel, "cannot become the unprivileged user");
    }
  }
  // An alarm outlives exec, so a tool that hangs is ended without help.
  if (options.timeoutSeconds > 0) ::alarm(options.timeoutSeconds);
}

}  // namespace

bool continueUnderStrace(long pid, const std::string& trace, unsigned limitSeconds) {
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  return waitForText(trace, "--- SIGCONT ", limitSeconds);
}

ToolRun runInChild(const std::string& folder, const ToolOptions& options,
                   const std::function<int()>& body) {
  TempDir scratch;
  const std::string outPath = scratch.file("stdout");
  const std::string errPath = scratch.file("stderr");
  // Closed by a successful exec, so only a failed setup writes into it.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for the child: " << std::strerror(errno);
    return ToolRun{};
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    setUpChild(channel[1], folder, options, outPath, errPath);
    const int result = body();
    std::fflush(stdout);
    ::_exit(result);
  }
  ::close(channel[1]);
  ToolRun run;
  if (child < 0) {
    ADD_FAILURE() << "cannot start a child: " << std::strerror(errno);
    ::close(channel[0]);
    return run;
  }
  // A limit the child is expected to meet is its own (the alarm); the
  // wait here only outlasts it.
  const unsigned limit = options.timeoutSeconds > 0 ? options.timeoutSeconds + 60 : kProcessSeconds;
  int status = 0;
  const bool ended = reapBefore(child, deadlineAfter(limit), status);
  const std::string givenUp = ended ? "" : endGivenUp(child);
  std::string setupError;
  // Once the child has ended (or been killed) the channel's end is near.
  readAllBefore(channel[0], Clock::now() + std::chrono::seconds(10), setupError);
  ::close(channel[0]);
  if (!setupError.empty()) ADD_FAILURE() << "the child could not be set up: " << setupError;
  run.exitCode = ended ? exitCodeOf(status) : -1;
  Bytes out = readFile(outPath);
  Bytes err = readFile(errPath);
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  if (!ended) {
    ADD_FAILURE() << "a child process had not ended after " << scaledSeconds(limit) << " s ("
                  << givenUp << "); stdout:\n"
                  << run.out << "stderr:\n"
                  << run.err;
  }
  return run;
}

ToolProcess::~ToolProcess() {
  if (pid > 0) {
    killGroup(pid);
    int status = 0;
    reapBefore(pid, Clock::now() + std::chrono::seconds(10), status);
  }
  if (out >= 0) ::close(out);
}

void ToolProcess::giveUp(const std::string& why) {
  const std::string state = endGivenUp(pid);
  pid = -1;
  const Bytes errors = readFile(errPath);
  ADD_FAILURE() << "gave up on the tool in " << folder << ": " << why << " (" << state
                << "); stdout so far:\n"
                << printed << "stderr:\n"
                << std::string(errors.begin(), errors.end());
}

bool ToolProcess::readLines(size_t count) {
  const Clock::time_point deadline = deadlineAfter(limitSeconds);
  size_t lines = 0;
  while (lines < count) {
    std::string more;
    switch (readSome(out, deadline, more)) {
      case PipeRead::Data:
        printed += more;
        lines += static_cast<size_t>(std::count(more.begin(), more.end(), '\n'));
        continue;
      case PipeRead::End:
        return false;
      case PipeRead::TimedOut:
        giveUp("no " + std::to_string(count) + " lines within " +
               std::to_string(scaledSeconds(limitSeconds)) + " s");
        return false;
    }
  }
  return true;
}

int ToolProcess::finish() {
  const Clock::time_point deadline = deadlineAfter(limitSeconds);
  if (out >= 0) {
    const bool whole = readAllBefore(out, deadline, printed);
    ::close(out);
    out = -1;
    if (toolCommand().isWindowsBuild()) printed = linuxSpelling(printed, folder);
    if (!whole) {
      giveUp("its output had not ended within " + std::to_string(scaledSeconds(limitSeconds)) +
             " s");
      return -1;
    }
  }
  if (pid <= 0) return -1;
  int status = 0;
  if (!reapBefore(pid, deadline, status)) {
    giveUp("it had not ended within " + std::to_string(scaledSeconds(limitSeconds)) + " s");
    return -1;
  }
  pid = -1;
  return exitCodeOf(status);
}

void startTool(ToolProcess& tool, const std::string& folder, const std::string& errPath,
               const std::vector<std::string>& wrapper) {
  const ToolCommand command = toolCommand();
  std::vector<std::string> args = wrapper;
  if (!command.emulator.empty()) args.push_back(command.emulator);
  args.push_back(command.binary);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for the tool: " << std::strerror(errno);
    return;
  }
  ::fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (::setpgid(0, 0) != 0 || err < 0 || in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(pipeEnds[1], 1);
    ::dup2(err, 2);
    restoreTerminalSignals();
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  if (child < 0) {
    ADD_FAILURE() << "cannot start the tool: " << std::strerror(errno);
    ::close(pipeEnds[0]);
    return;
  }
  tool.pid = child;
  tool.out = pipeEnds[0];
  tool.folder = folder;
  tool.errPath = errPath;
}

namespace {
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}
}  // namespace

std::string linuxSpelling(const std::string& out, const std::string& folder) {
  std::string text = out;
  replaceAll(text, "\r\n", "\n");
  if (folder.empty() || folder[0] != '/') return text;
  std::string windowsFolder = "Z:" + folder;
  std::replace(windowsFolder.begin(), windowsFolder.end(), '/', '\\');
  replaceAll(text, windowsFolder + "\\", folder + "/");
  return text;
}

std::string whyToolCannotBeTraced() {
  if (runShell("command -v strace >/dev/null 2>&1") != 0) {
    return "strace is not installed (scripts/test.sh installs it)";
  }
  if (!toolCommand().emulator.empty()) return "strace traces the native build only";
  TempDir empty;
  TempDir scratch;
  ToolProcess probe;
  startTool(probe, empty.path, scratch.file("stderr"), {"strace", "-qqq", "-o", "/dev/null"});
  // The tool's own exit code here is 1, which is also what a leak checker
  // that refuses to be traced ends with: only its words on stderr tell.
  const int probed = probe.finish();
  const Bytes errors = readFile(scratch.file("stderr"));
  const bool leakCheckerRefused =
      std::string(errors.begin(), errors.end()).find("LeakSanitizer") != std::string::npos;
  if (probed != 1 || leakCheckerRefused ||
      probe.printed != "unable read 0.mt\nfailed to read meta.\n") {
    return "the tool would not run under strace here: no permission to trace, or a sanitizer "
           "build whose leak checker refuses to be traced";
  }
  return "";
}

ToolRun runTool(const std::string& folder, const ToolOptions& options) {
  TempDir scratch;
  ToolCommand command = options.nativeBuild ? ToolCommand{"", PRORESCUE_BIN} : toolCommand();
  if (options.asUnprivileged && ::geteuid() == 0) {
    // The build tree may sit below a folder only root can enter, so the
    // unprivileged child runs a copy from a folder it can reach.
    const std::string copy = scratch.file("prorescue");
    if (runShell("cp " + shellQuote(command.binary) + " " + shellQuote(copy)) != 0 ||
        ::chmod(scratch.path.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot copy the tool where the unprivileged user can run it";
      return ToolRun{};
    }
    command.binary = copy;
  }
  ToolRun run = runInChild(folder, options, [&command] {
    execTool(command);
    return 127;
  });
  if (command.isWindowsBuild()) run.out = linuxSpelling(run.out, folder);
  return run;
}

int runWithFileSizeLimit(uint64_t limit, const std::function<int()>& body, std::string& printed) {
  ToolOptions options;
  options.fileSizeLimit = limit;
  const ToolRun run = runInChild("", options, body);
  printed = run.out;
  return run.exitCode < 128 ? run.exitCode : -1;
}

int runShell(const std::string& command, std::string* out, unsigned limitSeconds) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    if (::dup2(pipeEnds[1], 1) < 0) ::_exit(127);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  if (child < 0) {
    ::close(pipeEnds[0]);
    return -1;
  }
  const Clock::time_point deadline = deadlineAfter(limitSeconds);
  std::string text;
  int status = 0;
  bool ended = false;
  // Read until the output ends. A command whose own children keep the pipe
  // after it ended (a daemon) ends the reading too, once a quiet stretch
  // after its end shows that all it wrote has been read.
  for (;;) {
    const bool endedBefore = ended;
    const PipeRead read = readSome(
        pipeEnds[0], std::min(deadline, Clock::now() + std::chrono::milliseconds(200)), text);
    if (read == PipeRead::End) break;
    if (read == PipeRead::Data) continue;
    if (endedBefore || Clock::now() >= deadline) break;
    ended = reapBefore(child, Clock::now(), status);
  }
  ::close(pipeEnds[0]);
  if (out != nullptr) *out = text;
  if (!ended && !reapBefore(child, deadline, status)) {
    const std::string state = endGivenUp(child);
    ADD_FAILURE() << "the command had not ended after " << scaledSeconds(limitSeconds) << " s ("
                  << state << "): " << command << "\nit printed:\n"
                  << text;
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CapturedStdout::CapturedStdout() {
  std::fflush(stdout);
  char pattern[] = "/tmp/prorescue-stdout-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) std::abort();
  tempPath = pattern;
  savedFd = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
}

CapturedStdout::~CapturedStdout() {
  finish();
}

std::string CapturedStdout::finish() {
  if (done) return {};
  done = true;
  std::fflush(stdout);
  ::dup2(savedFd, 1);
  ::close(savedFd);
  Bytes bytes = readFile(tempPath);
  ::unlink(tempPath.c_str());
  return std::string(bytes.begin(), bytes.end());
}

ScopedChdir::ScopedChdir(const std::string& folder) {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) != nullptr) previous = buffer;
  if (::chdir(folder.c_str()) != 0) std::abort();
}

ScopedChdir::~ScopedChdir() {
  if (!previous.empty() && ::chdir(previous.c_str()) != 0) std::abort();
}

}  // namespace testing_support
