// POSIX processes and terminals for the card-wide front door.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"

namespace {

// Closes a descriptor that is still open and sets it to -1, so that a second call on the same
// field, as from waitForChild and then the destructor, closes nothing twice.
void closeQuietly(int64_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// Our own executable's path, through the system's record of it: argv[0]
// may be a bare name found on the search path.
std::string ownExecutable() {
#ifdef __APPLE__
  // The first call, given no buffer, only reports in size how many bytes the path needs; the
  // second fills a string of that size.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(&path[0], &size) != 0) return "";
  // The size reported may leave room past the terminator, so the string is cut at its first NUL.
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  // readlink writes no terminator and fills at most PATH_MAX bytes, so the returned length alone
  // marks where the path ends.
  char path[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
#endif
}

// A monotonic clock, so a deadline built on it does not move when the wall clock is set. Example:
// 12 s and 345678901 ns give 12345 ms.
int64_t nowMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Closes both ends of a pipe that was made but will not be used.
void closeBoth(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// Waits for the child's end and collects its status, starting the wait again when a signal breaks
// it off.
void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Forks a child that runs program with args, its standard input, output
// and error on the three pipes' ends; how the exec went comes back through
// a fourth pipe. 0 with errno set when it could not be started.
pid_t forkProgram(const std::string& program, const std::vector<std::string>& args, int in[2],
                  int out[2], int err[2], int& execError) {
  // If the exec succeeds, this pipe's write end closes with it, so the parent's read gets end of
  // file (0 bytes). If the exec fails, the child writes its errno there.
  int errorFds[2];
  if (::pipe(errorFds) != 0) return 0;
  for (const int fd : {in[1], out[0], err[0], errorFds[0], errorFds[1]}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The argument list is built before the fork, so the child only has to call exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // As in startChild: interruptions blocked over the fork, then back to
  // their defaults in the child before it takes them again.
  sigset_t interruptions;
  sigset_t previous;
  sigemptyset(&interruptions);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, signal);
  ::sigprocmask(SIG_BLOCK, &interruptions, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current;
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        ::signal(signal, SIG_DFL);
      }
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    int error = 0;
    // A dup2 that fails is reported through the error pipe just as a failed exec is.
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err[1], STDERR_FILENO) < 0) {
      error = errno;
    } else {
      ::execvp(program.c_str(), argv.data());
      error = errno;
    }
    // _exit, not exit: the child must not run the parent's atexit handlers or flush stdio buffers
    // it copied from the parent.
    ssize_t ignored = ::write(errorFds[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::close(errorFds[1]);
  if (pid < 0) {
    ::close(errorFds[0]);
    return 0;
  }
  // This read blocks until the child has either exec'd or failed; anything shorter than a whole
  // int counts as a successful start.
  ssize_t got;
  do {
    got = ::read(errorFds[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(errorFds[0]);
  if (got != static_cast<ssize_t>(sizeof execError)) execError = 0;
  return pid;
}

}  // namespace

// A child still running when its holder goes away is killed and reaped, so no zombie is left
// behind. waitForChild sets id to -1, which skips this step.
ChildProcess::~ChildProcess() {
  closeQuietly(output);
  if (id > 0) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(id), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

StartOutcome startChild(ChildProcess& child, const std::string& program,
                        const std::string& folder) {
  // A start failed by the fault plan makes no pipe and forks nothing.
  if (faultHits(FaultOp::Start)) return StartOutcome::Failed;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return StartOutcome::Failed;
  // The child tells an exec that failed through this pipe: it closes on a
  // successful exec and carries errno otherwise.
  int errorFds[2];
  if (::pipe(errorFds) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return StartOutcome::Failed;
  }
  ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(errorFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(errorFds[1], F_SETFD, FD_CLOEXEC);
  // A program name without a slash goes to execlp, which searches PATH; any path with a slash is
  // run as it is given. Either way the child's argv[0] is "prorescue".
  const bool searched = program.find('/') == std::string::npos;
  // Until exec the child would run our handlers, which only note an
  // interruption in its own copy of memory: one arriving then would be
  // lost. Blocked over the fork, the child sets them to their defaults (an
  // ignored one stays ignored) before it takes them again.
  sigset_t interruptions;
  sigset_t previous;
  sigemptyset(&interruptions);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, signal);
  ::sigprocmask(SIG_BLOCK, &interruptions, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current;
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        ::signal(signal, SIG_DFL);
      }
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    int error = 0;
    // The working folder is changed in the child only, after the fork, so our own working folder
    // stays as it is.
    if (::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::chdir(folder.c_str()) != 0) {
      error = errno;
    } else {
      // Once dup2 has copied the write end onto standard output, the original descriptor would
      // only keep the pipe open a second time.
      if (pipeFds[1] != STDOUT_FILENO) ::close(pipeFds[1]);
      if (searched) {
        ::execlp(program.c_str(), "prorescue", static_cast<char*>(nullptr));
      } else {
        ::execl(program.c_str(), "prorescue", static_cast<char*>(nullptr));
      }
      error = errno;
    }
    ssize_t ignored = ::write(errorFds[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::close(pipeFds[1]);
  ::close(errorFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(errorFds[0]);
    return StartOutcome::Failed;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(errorFds[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(errorFds[0]);
  // A whole errno came back, so the exec failed. That child has already exited with 127 and is
  // reaped here. ENOENT or ENOTDIR means the program is not there, and this returns NotFound.
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return error == ENOENT || error == ENOTDIR ? StartOutcome::NotFound : StartOutcome::Failed;
  }
  // On success the child owns the pid and the read end; its destructor or waitForChild releases
  // them.
  child.id = pid;
  child.output = pipeFds[0];
  return StartOutcome::Started;
}

// Makes at most one poll and one read. A read of 0 bytes after poll means the child closed its
// output, so this returns End.
ChildOutput readChildOutput(ChildProcess& child, char* into, size_t capacity, size_t& count,
                            int waitMilliseconds) {
  count = 0;
  if (faultHits(FaultOp::ChildRead)) return ChildOutput::Failed;
  struct pollfd watched = {static_cast<int>(child.output), POLLIN, 0};
  const int ready = ::poll(&watched, 1, waitMilliseconds);
  if (ready < 0) return errno == EINTR ? ChildOutput::Quiet : ChildOutput::Failed;
  if (ready == 0) return ChildOutput::Quiet;
  const ssize_t got = ::read(static_cast<int>(child.output), into, capacity);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? ChildOutput::Quiet : ChildOutput::Failed;
  if (got == 0) return ChildOutput::End;
  count = static_cast<size_t>(got);
  return ChildOutput::Data;
}

// The exit code is turned back into its signal: 130 − 128 = 2 (SIGINT), 143 → 15 (SIGTERM), 129 →
// 1 (SIGHUP). A code of 128 or less was not caused by a signal, so nothing is sent.
void interruptChild(const ChildProcess& child, int exitCode) {
  if (child.id <= 0 || exitCode <= 128) return;
  ::kill(static_cast<pid_t>(child.id), exitCode - 128);
}

int waitForChild(ChildProcess& child) {
  closeQuietly(child.output);
  if (child.id <= 0) return -1;
  int status = 0;
  pid_t ended;
  do {
    ended = ::waitpid(static_cast<pid_t>(child.id), &status, 0);
  } while (ended < 0 && errno == EINTR);
  // The child is reaped, or the wait failed; either way the destructor must not kill or wait on
  // this pid again.
  child.id = -1;
  if (ended < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      int limitMilliseconds, size_t mostOutput) {
  ProgramRun run;
  if (faultHits(FaultOp::Run)) return run;
  int in[2];
  int out[2];
  int err[2];
  if (::pipe(in) != 0) return run;
  if (::pipe(out) != 0) {
    closeBoth(in);
    return run;
  }
  if (::pipe(err) != 0) {
    closeBoth(in);
    closeBoth(out);
    return run;
  }
  int execError = 0;
  // The child's own copies of the pipe ends go with its exec. The parent closes its copies below,
  // so end of file on out and err comes only from the program.
  const pid_t pid = forkProgram(program, args, in, out, err, execError);
  // Its input ends at once; its output and error are ours to read.
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  int status = 0;
  if (pid == 0 || execError != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (pid != 0) reap(pid, status);
    run.outcome =
        execError == ENOENT || execError == ENOTDIR ? RunOutcome::NotFound : RunOutcome::Failed;
    return run;
  }
  // The poll below waits at most 100 ms each time, so an interruption is noticed within that time.
  // A 250 ms limit, for example, polls for 100, 100 and then 50 ms.
  const int64_t deadline = nowMilliseconds() + limitMilliseconds;
  struct pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  run.outcome = RunOutcome::Finished;
  char buffer[64 * 1024];
  while (open > 0) {
    if (pendingInterruption() != 0) {
      run.outcome = RunOutcome::Interrupted;
      break;
    }
    const int64_t left = deadline - nowMilliseconds();
    if (left <= 0) {
      run.outcome = RunOutcome::TimedOut;
      break;
    }
    const int ready = ::poll(watched, 2, static_cast<int>(left < 100 ? left : 100));
    if (ready < 0 && errno != EINTR) {
      run.outcome = RunOutcome::Failed;
      break;
    }
    for (struct pollfd& one : watched) {
      // POLLHUP and POLLERR are read too, so that a closed pipe reaches the read returning 0 and
      // leaves the loop.
      if (one.fd < 0 || (one.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const bool isOutput = &one == &watched[0];
      const ssize_t got = ::read(one.fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ::close(one.fd);
        one.fd = -1;
        --open;
        continue;
      }
      // Standard error is read only so that the program never blocks on it.
      if (!isOutput) continue;
      // Going over the cap fails the whole run instead of cutting the output short. Example: with
      // a cap of 100000 bytes, 70000 bytes held plus a 65536-byte read make 135536, and the run
      // fails.
      if (run.output.size() + static_cast<size_t>(got) > mostOutput) {
        run.outcome = RunOutcome::Failed;
        open = 0;
        break;
      }
      run.output.append(buffer, static_cast<size_t>(got));
    }
  }
  for (const struct pollfd& one : watched) {
    if (one.fd >= 0) ::close(one.fd);
  }
  // A child that was not Finished may still be running, so it is killed before it is reaped; the
  // reap then never blocks for long.
  if (run.outcome != RunOutcome::Finished) ::kill(pid, SIGKILL);
  reap(pid, status);
  if (run.outcome != RunOutcome::Finished) {
    run.output.clear();
    return run;
  }
  // A normal exit gives its own code. A child ended by a signal gives 128 + that signal's number,
  // as waitForChild does.
  run.exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
  return run;
}

std::string hostName() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so a name that is
  // cut short still ends in a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A look that the fault plan fails finds nothing there.
std::string programBeside(const std::string& name) {
  // A look failed by the fault plan answers as though no program were beside us.
  if (faultHits(FaultOp::Inspect)) return "";
  const std::string self = ownExecutable();
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  // The program is looked for in the folder of our own executable and is only returned if it can
  // be executed.
  const std::string path = self.substr(0, slash + 1) + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// POSIX executables have no suffix, so the name comes back unchanged.
std::string executableName(const std::string& name) {
  return name;
}

bool standardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool inForegroundOfTerminal() {
  // tcgetpgrp fails when standard error is not a terminal, so this answers false there.
  const pid_t foreground = ::tcgetpgrp(STDERR_FILENO);
  return foreground >= 0 && foreground == ::getpgrp();
}

void writeStandardError(const std::string& text) {
  size_t done = 0;
  // A partial write is continued from where it stopped. A write broken off by a signal is tried
  // again. Any other failure, or a write of 0 bytes, gives up without a word.
  while (done < text.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// On POSIX this always answers false, and waitForEnter does nothing.
bool ownsConsole() {
  return false;
}

void waitForEnter() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  // argv[0] is dropped; the other arguments are passed on as the bytes they are.
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string machineName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
