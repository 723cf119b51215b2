// A run interrupted part way, by Ctrl-C, a polite kill, a closed terminal or
// SIGKILL, at each stage of its work, and the run after it. Interrupted
// politely, a run removes its temporary files, publishes nothing, says so in
// one line and ends with the conventional exit code; once its outputs are
// being put in place it finishes instead. Killed, it leaves no file under a
// final name, and the next run removes whatever temporary file it left.
// Signals come from the test (the tool held on a full stdout pipe during its
// scan) or from strace, which delivers them on entry to a chosen call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/publish.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

const std::string kInterruptedLine =
    "interrupted: nothing new was published, the folder's files are as they were.\n";

struct SignalCase {
  int signal;
  const char* name;
  int exitCode;
};
const SignalCase kPoliteSignals[] = {
    {SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}};

// What a folder holds, down to which file stands at each name.
struct Entry {
  ino_t inode = 0;
  Bytes bytes;
  bool operator==(const Entry& other) const { return inode == other.inode && bytes == other.bytes; }
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const std::string& folder) {
  Snapshot taken;
  for (const std::string& name : listNames(folder)) {
    struct stat info;
    Entry entry;
    if (::lstat((folder + "/" + name).c_str(), &info) == 0) entry.inode = info.st_ino;
    entry.bytes = readFile(folder + "/" + name);
    taken[name] = entry;
  }
  return taken;
}

// An interrupted run's stdout: its lines up to the interruption, each one a
// good run's, then the one line that says it was interrupted.
std::string checkInterruptedOutput(const RecordingFolder& recording, const std::string& out) {
  if (out.size() < kInterruptedLine.size() ||
      out.compare(out.size() - kInterruptedLine.size(), kInterruptedLine.size(),
                  kInterruptedLine) != 0) {
    return "the last line does not say the run was interrupted";
  }
  const std::string before = out.substr(0, out.size() - kInterruptedLine.size());
  if (recording.successOutput().compare(0, before.size(), before) != 0) {
    return "the lines before it are not a good run's";
  }
  return "";
}

// The tool's stderr, without the one line strace prints for a path it
// resolved (a relative path is what matches the tool's own calls).
std::string toolErrors(const std::string& path) {
  const Bytes bytes = readFile(path);
  std::string text(bytes.begin(), bytes.end());
  const std::string straceLine = "strace: Requested path ";
  if (text.compare(0, straceLine.size(), straceLine) == 0) text.erase(0, text.find('\n') + 1);
  return text;
}

bool namelessFilesIn(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// strace's arguments that deliver a signal on entry to the first of calls
// (restricted to a path relative to the tool's folder, when given).
std::vector<std::string> signalOn(const std::string& calls, const std::string& signal,
                                  const std::string& path = "") {
  std::vector<std::string> args = {"strace", "-qqq", "-o", "/dev/null"};
  if (!path.empty()) args.insert(args.end(), {"-P", path});
  args.insert(args.end(),
              {"-e", "trace=" + calls, "-e", "inject=" + calls + ":signal=" + signal + ":when=1"});
  return args;
}

struct Stage {
  const char* what;
  // The wrapper that interrupts the tool in that stage; empty: the test
  // sends the signal itself while the tool is held in its scan.
  std::function<std::vector<std::string>(const std::string& signal)> interrupter;
};

const Stage kStages[] = {
    {"during the scan", nullptr},
    {"during the audio copies",
     [](const std::string& signal) { return signalOn("openat", signal, "a.wav"); }},
    {"while its outputs are flushed",
     [](const std::string& signal) { return signalOn("fsync,fdatasync", signal); }}};

RecordingFolder longRecording() {
  // Many small real frames, so that the scan prints far more than the pipe holds.
  return makeRecording(1500);
}

// Starts the tool and interrupts it in stage; returns its exit code.
int interruptRun(ToolProcess& tool, const Stage& stage, const SignalCase& signal,
                 const std::string& folder, const std::string& errPath) {
  if (stage.interrupter) {
    startTool(tool, folder, errPath, stage.interrupter(signal.name));
    return tool.finish();
  }
  startTool(tool, folder, errPath);
  // The metadata and geometry lines come first; then the pipe fills up again.
  EXPECT_TRUE(tool.readLines(102));
  ::kill(static_cast<pid_t>(tool.pid), signal.signal);
  return tool.finish();
}

TEST(Interruption, APoliteSignalInAnyStagePublishesNothingAndSaysSo) {
  const RecordingFolder recording = longRecording();
  ASSERT_FALSE(recording.frames.empty());
  const std::string noStrace = whyToolCannotBeTraced();
  const bool windowsBuild = toolCommand().isWindowsBuild();
  for (const Stage& stage : kStages) {
    if (stage.interrupter && !noStrace.empty()) {
      std::printf("%s: skipped, %s\n", stage.what, noStrace.c_str());
      continue;
    }
    for (const SignalCase& signal : kPoliteSignals) {
      if (windowsBuild && signal.signal != SIGINT) {
        std::printf(
            "%s, %s: skipped, Wine ends a Windows program on it without the console "
            "event Windows would send; only SIGINT reaches it, as Ctrl-C\n",
            stage.what, signal.name);
        continue;
      }
      for (const bool earlierOutputs : {false, true}) {
        SCOPED_TRACE(std::string(stage.what) + ", " + signal.name +
                     (earlierOutputs ? ", over an earlier run's outputs" : ", in a fresh folder"));
        TempDir dir;
        TempDir scratch;
        recording.writeTo(dir.path);
        if (earlierOutputs) {
          ASSERT_EQ(runTool(dir.path).exitCode, 0);
        }
        const Snapshot before = snapshot(dir.path);

        ToolProcess tool;
        const int code = interruptRun(tool, stage, signal, dir.path, scratch.file("stderr"));

        EXPECT_EQ(code, signal.exitCode);
        EXPECT_EQ(checkInterruptedOutput(recording, tool.printed), "") << tool.printed;
        EXPECT_EQ(toolErrors(scratch.file("stderr")), "");
        EXPECT_TRUE(snapshot(dir.path) == before) << "the folder changed";

        const ToolRun again = runTool(dir.path);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.out, recording.successOutput());
        EXPECT_EQ(recording.checkRecovered(dir.path), "");
      }
    }
  }
}

// Once the first output is being renamed into place, the run finishes its
// publishing and ends as a run that was not interrupted.
TEST(Interruption, ASignalOnceRenamesBeganLetsTheRunFinish) {
  const std::string noStrace = whyToolCannotBeTraced();
  if (!noStrace.empty()) GTEST_SKIP() << noStrace;
  const RecordingFolder recording = longRecording();
  ASSERT_FALSE(recording.frames.empty());
  for (const SignalCase& signal : kPoliteSignals) {
    SCOPED_TRACE(signal.name);
    TempDir dir;
    TempDir scratch;
    recording.writeTo(dir.path);
    ToolProcess tool;
    startTool(tool, dir.path, scratch.file("stderr"),
              signalOn("rename,renameat,renameat2", signal.name));
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(tool.printed, recording.successOutput());
    EXPECT_EQ(recording.checkRecovered(dir.path), "");
  }
}

// A run started with a signal ignored, as a script's background job ignores
// Ctrl-C and nohup a closed terminal, keeps ignoring it and ends as a run
// that was never signalled.
TEST(Interruption, ASignalTheRunWasStartedToIgnoreLetsItFinish) {
  if (toolCommand().isWindowsBuild()) {
    GTEST_SKIP() << "Wine hands SIGINT to a Windows program as Ctrl-C, whatever it inherited";
  }
  if (runShell("env --ignore-signal=SIGINT true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this env cannot start a program with a signal ignored (coreutils 9)";
  }
  const RecordingFolder recording = longRecording();
  ASSERT_FALSE(recording.frames.empty());
  for (const SignalCase& signal : {kPoliteSignals[0], kPoliteSignals[2]}) {
    SCOPED_TRACE(signal.name);
    TempDir dir;
    TempDir scratch;
    recording.writeTo(dir.path);
    ToolProcess tool;
    startTool(tool, dir.path, scratch.file("stderr"),
              {"env", std::string("--ignore-signal=") + signal.name});
    EXPECT_TRUE(tool.readLines(102));
    ::kill(static_cast<pid_t>(tool.pid), signal.signal);
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(tool.printed, recording.successOutput());
    EXPECT_EQ(recording.checkRecovered(dir.path), "");
  }
}

// Killed, a run leaves nothing under a final name. Its temporary files have
// no name until its outputs are put in place where the system has nameless
// files; a temporary file it had named is removed by the next run.
TEST(Interruption, RunAfterAKilledRunRecoversEverything) {
  const RecordingFolder recording = longRecording();
  ASSERT_FALSE(recording.frames.empty());
  const std::string noStrace = whyToolCannotBeTraced();
  // Each stage, with whether the run's temporary files have names by then
  // even where the system offers nameless ones.
  const std::pair<Stage, bool> killed[] = {
      {kStages[0], false},
      {kStages[1], false},
      {kStages[2], false},
      {{"as its first output is renamed into place",
        [](const std::string& signal) { return signalOn("rename,renameat,renameat2", signal); }},
       true},
  };
  for (const auto& [stage, namedByThen] : killed) {
    if (stage.interrupter && !noStrace.empty()) {
      std::printf("%s: skipped, %s\n", stage.what, noStrace.c_str());
      continue;
    }
    SCOPED_TRACE(stage.what);
    TempDir dir;
    TempDir scratch;
    recording.writeTo(dir.path);

    ToolProcess tool;
    EXPECT_EQ(
        interruptRun(tool, stage, {SIGKILL, "SIGKILL", 137}, dir.path, scratch.file("stderr")),
        128 + SIGKILL);
    EXPECT_EQ(toolErrors(scratch.file("stderr")), "");

    std::string why;
    EXPECT_TRUE(recording.inputsUnchanged(dir.path, why)) << why;
    const std::vector<std::string> left = recording.namesBesidesInputs(dir.path);
    // A Windows build's temporary files always have names.
    const bool named = namedByThen || !namelessFilesIn(dir.path) || toolCommand().isWindowsBuild();
    if (named) {
      EXPECT_FALSE(left.empty()) << "a named temporary file was expected to stay";
    } else {
      EXPECT_TRUE(left.empty()) << "a nameless temporary file stayed";
    }
    for (const std::string& name : left) {
      EXPECT_TRUE(isTemporaryName(name)) << name << " was left under a final name";
    }

    const ToolRun again = runTool(dir.path);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, recording.successOutput());
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(recording.checkRecovered(dir.path), "") << "the killed run's temporary files stay";
  }
}

}  // namespace
