// Shared test fixtures; see support.h.
#include "tests/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace {
std::string readAll(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}
}  // namespace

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
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string setupError = readAll(channel[0]);
  ::close(channel[0]);
  if (!setupError.empty()) ADD_FAILURE() << "the child could not be set up: " << setupError;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Bytes out = readFile(outPath);
  Bytes err = readFile(errPath);
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  return run;
}

ToolProcess::~ToolProcess() {
  if (pid > 0) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
  if (out >= 0) ::close(out);
}

bool ToolProcess::readLines(size_t count) {
  size_t lines = 0;
  char chunk[256];
  while (lines < count) {
    const ssize_t got = ::read(out, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    printed.append(chunk, static_cast<size_t>(got));
    lines += static_cast<size_t>(std::count(chunk, chunk + got, '\n'));
  }
  return true;
}

int ToolProcess::finish() {
  if (out >= 0) {
    printed += readAll(out);
    ::close(out);
    out = -1;
    if (toolCommand().isWindowsBuild()) printed = linuxSpelling(printed, folder);
  }
  int status = 0;
  if (pid <= 0) return -1;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    if (err < 0 || in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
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

int runShell(const std::string& command, std::string* out) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text = readAll(::fileno(pipe));
  int status = ::pclose(pipe);
  if (out != nullptr) *out = text;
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
