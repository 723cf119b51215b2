// The built tool's promise about its outputs: each is flushed before it is
// named and its folder after; an output name that stands in the way is
// respected; a run that knows its movie lacks frames never destroys the one
// already there; and every movie it leaves, even on a failure path, opens in
// ffprobe, GPAC's reader and mkvmerge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/file.h"
#include "platform/publish.h"
#include "tests/ffprobe.h"
#include "tests/readers.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

const char* const kMetaLines = "max frame number = 100\n64x32@25.000000\n";

struct TracedCall {
  std::string name;
  std::string args;
  long result = -1;
};

// strace's lines for the calls we follow, in order.
std::vector<TracedCall> readTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  const std::regex shape(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, shape)) continue;
    calls.push_back({match[1], match[2], std::stol(match[3])});
  }
  return calls;
}

bool isRename(const TracedCall& call) {
  return call.name == "rename" || call.name == "renameat" || call.name == "renameat2";
}

// The quoted strings of a call's arguments, in order.
std::vector<std::string> quotedArgs(const std::string& args) {
  std::vector<std::string> quoted;
  const std::regex string(R"re("([^"]*)")re");
  for (std::sregex_iterator it(args.begin(), args.end(), string), end; it != end; ++it) {
    quoted.push_back((*it)[1]);
  }
  return quoted;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFlushOf(const TracedCall& call, long fd) {
  return (call.name == "fsync" || call.name == "fdatasync") && call.args == std::to_string(fd) &&
         call.result == 0;
}

// Where the temporary file that was renamed into place at rename was made
// and flushed: the descriptor that gave it its name (a link of a nameless
// file, or the create of a named one), from the open that made it to its
// close. "" when it was flushed before limit.
std::string checkFlushed(const std::vector<TracedCall>& calls, size_t rename, size_t limit) {
  const std::string temp = quotedArgs(calls[rename].args)[0];
  long fd = -1;
  size_t born = 0;
  for (size_t at = rename; at-- > 0 && fd < 0;) {
    const TracedCall& c = calls[at];
    const std::vector<std::string> paths = quotedArgs(c.args);
    if (c.name == "linkat" && c.result == 0 && paths.size() == 2 && paths[1] == temp &&
        paths[0].rfind("/proc/self/fd/", 0) == 0) {
      fd = std::stol(paths[0].substr(14));
      born = at;
      while (born > 0 && !(calls[born].name == "openat" && calls[born].result == fd)) --born;
    } else if (c.name == "openat" && c.result >= 0 && !paths.empty() && paths[0] == temp &&
               c.args.find("O_CREAT") != std::string::npos) {
      fd = c.result;
      born = at;
    }
  }
  if (fd < 0) return temp + " was never made";
  for (size_t at = born + 1; at < calls.size(); ++at) {
    if (calls[at].name == "close" && calls[at].args == std::to_string(fd)) break;
    if (isFlushOf(calls[at], fd)) {
      return at < limit ? "" : temp + " was flushed after an output was renamed into place";
    }
  }
  return temp + " was never flushed";
}

// Checks that the run published its outputs as one step: each output's file
// was flushed, under a temporary name of the run's own, before the first
// rename into a final name; then each was renamed into place; then the
// folder was flushed. "" when so.
std::string checkPublished(const std::vector<TracedCall>& calls,
                           const std::vector<std::string>& names) {
  std::vector<size_t> renames;
  for (const std::string& name : names) {
    size_t at = 0;
    for (; at < calls.size(); ++at) {
      const std::vector<std::string> paths = quotedArgs(calls[at].args);
      if (isRename(calls[at]) && calls[at].result == 0 && paths.size() == 2 &&
          (paths[1] == name || endsWith(paths[1], "/" + name))) {
        break;
      }
    }
    if (at == calls.size()) return name + ": never renamed into place";
    const std::string temp = quotedArgs(calls[at].args)[0];
    if (!isTemporaryName(splitPath(temp).name)) return name + ": renamed from " + temp;
    renames.push_back(at);
  }
  const size_t firstRename = *std::min_element(renames.begin(), renames.end());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string why = checkFlushed(calls, renames[i], firstRename);
    if (!why.empty()) return names[i] + ": " + why;
  }
  long folderFd = -1;
  for (size_t at = *std::max_element(renames.begin(), renames.end()) + 1; at < calls.size(); ++at) {
    const TracedCall& c = calls[at];
    if (c.name == "openat" && c.args.find("O_DIRECTORY") != std::string::npos && c.result >= 0) {
      folderFd = c.result;
    } else if (folderFd >= 0 && isFlushOf(c, folderFd)) {
      return "";
    }
  }
  return "the folder was not flushed after the last rename";
}

TEST(Durability, EveryOutputIsFlushedBeforeAnyIsRenamedAndTheFolderAfterAll) {
  if (runShell("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/test.sh installs it)";
  }
  const ToolCommand tool = toolCommand();
  if (!tool.emulator.empty()) GTEST_SKIP() << "system calls are traced on the native build only";
  const RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  TempDir scratch;
  const std::string trace = scratch.file("trace");
  std::string out;
  const int status =
      runShell("cd " + shellQuote(dir.path) + " && strace -qq -o " + shellQuote(trace) +
                   " -e trace=openat,close,fsync,fdatasync,rename,renameat,renameat2,linkat " +
                   shellQuote(tool.binary),
               &out);
  if (status != 0 && out.empty()) {
    // LeakSanitizer refuses to run under a tracer, so a sanitizer build ends here.
    GTEST_SKIP() << "the tool would not run under strace here: no permission to trace, or a "
                    "sanitizer build whose leak checker refuses to be traced";
  }
  ASSERT_EQ(out, recording.successOutput());
  const std::vector<TracedCall> calls = readTrace(trace);
  EXPECT_EQ(checkPublished(calls, {"r_" + recording.movieName, "r_" + recording.firstWavName,
                                   "r_" + recording.secondWavName}),
            "");
}

// Where /proc is missing, a file made without a name could be named only
// with a privilege. An unprivileged run there starts each output under a
// name of its own, so that publishing never copies a whole movie into a
// second temporary file: no nameless file is made, nothing is linked, one
// temporary file per output, and the movie is written once.
TEST(Durability, WithoutProcEveryOutputStartsUnderANameAndIsNeverCopiedTwice) {
  if (runShell("command -v strace unshare >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace and unshare are needed (scripts/test.sh installs them)";
  }
  const ToolCommand tool = toolCommand();
  if (!tool.emulator.empty()) GTEST_SKIP() << "system calls are traced on the native build only";
  if (runShell("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0) {
    GTEST_SKIP() << "hiding /proc needs root and a mount namespace (unshare -m)";
  }
  const RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  TempDir scratch;
  ASSERT_EQ(::chmod(scratch.path.c_str(), 0777), 0);
  const std::string trace = scratch.file("trace");
  // The build tree may sit below a folder only root can enter (a clone in
  // a private temporary folder), so nobody runs a copy of the tool.
  const std::string binary = scratch.file("prorescue");
  ASSERT_EQ(runShell("cp " + shellQuote(tool.binary) + " " + shellQuote(binary)), 0);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  std::string out;
  runShell("unshare -m sh -c 'mount -t tmpfs none /proc && cd " + shellQuote(dir.path) +
               " && exec strace -qq -u nobody -o " + shellQuote(trace) +
               " -e trace=openat,open,linkat,copy_file_range " + shellQuote(binary) + "'",
           &out);
  ASSERT_EQ(out, recording.successOutput());
  size_t temporaries = 0;
  for (const TracedCall& call : readTrace(trace)) {
    EXPECT_EQ(call.args.find("O_TMPFILE"), std::string::npos) << call.name << "(" << call.args;
    EXPECT_NE(call.name, "linkat") << call.args;
    const std::vector<std::string> quoted = quotedArgs(call.args);
    if (call.args.find("O_CREAT") != std::string::npos && !quoted.empty() &&
        isTemporaryName(splitPath(quoted[0]).name)) {
      ++temporaries;
    }
  }
  EXPECT_EQ(temporaries, 3u) << "one temporary file for the movie and each audio copy";
  std::vector<std::string> expected = recording.inputNames();
  for (const std::string& name :
       {recording.movieName, recording.firstWavName, recording.secondWavName}) {
    expected.push_back("r_" + name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames(dir.path), expected);
}

// A Windows build under Wine: its flushes (FlushFileBuffers, an fsync
// underneath) are the tool's calls and its renames the Wine server's, so the
// two are traced together, with a server of a private copy of the prefix
// started under the trace. Every output is flushed before the first is
// renamed into place, from a temporary name of the run's own.
TEST(Durability, AWindowsBuildFlushesEveryOutputBeforeWineRenamesAny) {
  const ToolCommand tool = toolCommand();
  if (!tool.isWindowsBuild()) GTEST_SKIP() << "for a Windows build under Wine (ctest -L windows)";
  if (runShell("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/test.sh installs it)";
  }
  const char* lanePrefix = std::getenv("WINEPREFIX");
  ASSERT_NE(lanePrefix, nullptr) << "WINEPREFIX names the lane's Wine prefix";
  TempDir scratch;
  const std::string prefix = scratch.file("prefix");
  ASSERT_EQ(runShell("cp -a " + shellQuote(lanePrefix) + " " + shellQuote(prefix)), 0);
  const RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  const std::string trace = scratch.file("trace");
  std::string out;
  runShell("cd " + shellQuote(dir.path) + " && WINEPREFIX=" + shellQuote(prefix) +
               " strace -f -qq -o " + shellQuote(trace) +
               " -e trace=fsync,fdatasync,rename,renameat,renameat2 " + shellQuote(tool.emulator) +
               " " + shellQuote(tool.binary) + " 2>/dev/null",
           &out);
  EXPECT_EQ(linuxSpelling(out, dir.path), recording.successOutput());

  const std::vector<TracedCall> calls = readTrace(trace);
  size_t firstRename = calls.size();
  for (const std::string name : {"r_clip.mov", "r_a.wav", "r_b.wav"}) {
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& call) {
      const std::vector<std::string> paths = quotedArgs(call.args);
      return isRename(call) && call.result == 0 && paths.size() == 2 &&
             endsWith(paths[1], "/" + name) && isTemporaryName(splitPath(paths[0]).name);
    });
    EXPECT_NE(renamed, calls.end()) << name << " is not renamed into place from a temporary name";
    firstRename = std::min(firstRename, static_cast<size_t>(renamed - calls.begin()));
  }
  const auto flushes =
      std::count_if(calls.begin(), calls.begin() + firstRename, [](const TracedCall& call) {
        return (call.name == "fsync" || call.name == "fdatasync") && call.result == 0;
      });
  EXPECT_GE(flushes, 3) << "three outputs, flushed before the first is renamed into place";
}

struct StandingCase {
  const char* what;
  std::string movieName;
  std::string firstWavName;
  std::function<void(const std::string& folder)> place;
  std::string expectedOut;  // a leading '+' stands for a good run's lines before it
  int expectedCode;
  std::vector<std::string> keptAsTheyWere;  // names whose bytes must not change
  std::vector<std::string> made;            // outputs that must be whole afterwards
  const char* notUnderWine = "";            // why a Windows build cannot meet it
};

void makeReadOnly(const std::string& path, const Bytes& bytes) {
  writeFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
}

TEST(Durability, AnOutputNameThatCannotBeTakenIsRespected) {
  const ToolCommand tool = toolCommand();
  const Bytes old = {'o', 'l', 'd'};
  const std::string longWav = std::string(251, 'w') + ".wav";  // "r_" + it: 257
  const std::vector<StandingCase> cases = {
      {"a read-only movie at the movie's output name",
       "clip.mov",
       "a.wav",
       [&](const std::string& f) { makeReadOnly(f + "/r_clip.mov", old); },
       std::string(kMetaLines) + "Failed to create new movie!",
       4,
       {"r_clip.mov"},
       {}},
      {"a read-only copy at an audio copy's name",
       "clip.mov",
       "a.wav",
       [&](const std::string& f) { makeReadOnly(f + "/r_a.wav", old); },
       "+unable to write file r_a.wav!\n",
       0,
       {"r_a.wav"},
       {"r_clip.mov", "r_b.wav"}},
      {"an audio copy name longer than an entry can be",
       "clip.mov",
       longWav,
       [](const std::string&) {},
       "+r_" + longWav +
           ": the file system refuses this name (too long for it, or characters it cannot "
           "hold); rename the input and run again.\nunable to write file r_" +
           longWav + "!\n",
       0,
       {},
       {"r_clip.mov", "r_b.wav"},
       kWineCallsALongNameMissing},
  };
  for (const StandingCase& c : cases) {
    if (tool.isWindowsBuild() && *c.notUnderWine != '\0') {
      std::printf("%s: skipped, %s\n", c.what, c.notUnderWine);
      continue;
    }
    SCOPED_TRACE(c.what);
    RecordingFolder recording = makeRecording(3);
    ASSERT_FALSE(recording.frames.empty());
    recording.movieName = c.movieName;
    recording.firstWavName = c.firstWavName;
    TempDir dir;
    recording.writeTo(dir.path);
    c.place(dir.path);
    std::vector<std::string> expectedNames = listNames(dir.path);

    const ToolRun run = runTool(dir.path);

    const std::string expectedOut = c.expectedOut[0] == '+'
                                        ? recording.successOutput() + c.expectedOut.substr(1)
                                        : c.expectedOut;
    EXPECT_EQ(run.out, expectedOut);
    EXPECT_EQ(run.exitCode, c.expectedCode);
    std::string why;
    EXPECT_TRUE(recording.inputsUnchanged(dir.path, why)) << why;
    for (const std::string& name : c.keptAsTheyWere) EXPECT_EQ(readFile(dir.file(name)), old);
    for (const std::string& name : c.made) {
      EXPECT_TRUE(fileExists(dir.file(name))) << name;
      expectedNames.push_back(name);
    }
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(listNames(dir.path), expectedNames) << "no temporary file is left";
  }
}

// A second run on a card with room for a few frames only (here, a file-size
// limit) must not replace the complete movie of the first.
TEST(Durability, ARunThatRunsOutOfRoomKeepsTheMovieAlreadyThere) {
  const RecordingFolder recording = makeRecording(6);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  const ToolRun first = runTool(dir.path);
  ASSERT_EQ(first.exitCode, 0) << first.out;
  const std::string movie = dir.file("r_" + recording.movieName);
  const Bytes complete = readFile(movie);

  // Room for all but the last frame, and for the index of the frames before it.
  ToolOptions nearlyFull;
  nearlyFull.fileSizeLimit = complete.size() - recording.frames.back().size();
  const ToolRun second = runTool(dir.path, nearlyFull);
  // Wine turns the limit's EFBIG into an error that Windows gives for
  // neither a full disk nor a file at its largest size, so a Windows build
  // under Wine cannot say why the frame did not fit.
  const bool reasonKnown = !toolCommand().isWindowsBuild();

  EXPECT_EQ(second.exitCode, 4);
  EXPECT_NE(second.out.find("Error write sample!"), std::string::npos) << second.out;
  // After the audio lines: what became of the movie, and why it lacks frames.
  const std::string kept =
      "r_" + recording.movieName +
      " already exists and was kept: this run's movie lacks frames and was "
      "not saved.\n" +
      (reasonKnown ? "the movie reached the largest file allowed here (4 GiB "
                     "on FAT32): 5 of the 6 frames found fitted, and no new r_" +
                         recording.movieName + " was saved.\n"
                   : "");
  EXPECT_EQ(second.out.substr(second.out.size() - std::min(second.out.size(), kept.size())), kept);
  EXPECT_EQ(readFile(movie), complete);
  for (const std::string& name : listNames(dir.path)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name << " was left behind";
  }

  // With nothing at the name, the frames that fitted are still worth having.
  TempDir fresh;
  recording.writeTo(fresh.path);
  const ToolRun alone = runTool(fresh.path, nearlyFull);
  EXPECT_EQ(alone.exitCode, 4);
  const std::string full = reasonKnown
                               ? "the movie reached the largest file allowed here (4 GiB "
                                 "on FAT32): r_" +
                                     recording.movieName + " holds 5 of the 6 frames found.\n"
                               : "reach end of file!\n";
  EXPECT_EQ(alone.out.substr(alone.out.size() - std::min(alone.out.size(), full.size())), full);
  std::vector<Bytes> samples;
  std::string why;
  ASSERT_TRUE(readMovieSamples(fresh.file("r_" + recording.movieName), samples, why)) << why;
  EXPECT_EQ(samples, std::vector<Bytes>(recording.frames.begin(), recording.frames.end() - 1));
}

// A rerun on a card that has started to fail: a run that could not read
// every frame keeps the complete movie an earlier run left (exit 5, and a
// line that says so); with nothing at the name, its movie of every readable
// frame is published. Read errors come from the fault plan, at every read.
TEST(Durability, ARerunThatMeetsReadErrorsKeepsTheCompleteMovie) {
  const RecordingFolder recording = makeRecording(6, 1, 100000);
  ASSERT_FALSE(recording.frames.empty());
  const std::string kept = "r_" + recording.movieName +
                           " already exists and was kept: this run's movie lacks frames and was "
                           "not saved.\n";
  size_t lossyRuns = 0;
  setKernelCopyAllowed(false);  // frames are read, so each read can fail
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("read fault at " + std::to_string(n));
    bool hit = false;
    for (const bool rerun : {true, false}) {
      TempDir dir;
      recording.writeTo(dir.path);
      Bytes complete;
      if (rerun) {
        const ToolRun first = runTool(dir.path);
        ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
        complete = readFile(dir.file("r_" + recording.movieName));
      }
      int code = -1;
      CapturedStdout capture;
      {
        ScopedChdir inFolder(dir.path);
        FaultPlanScope faults({FaultOp::Read, n, false});
        code = runRecovery();
        hit = faultCount(FaultOp::Read) >= n;
      }
      const std::string out = capture.finish();
      const bool lossy = out.find("unable to read source at") != std::string::npos ||
                         out.find("unable to read frame at") != std::string::npos;
      if (!lossy) continue;
      lossyRuns += rerun;
      EXPECT_EQ(code, 5) << out;
      const std::string movie = dir.file("r_" + recording.movieName);
      if (rerun) {
        EXPECT_EQ(readFile(movie), complete);
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), kept.size())), kept);
      } else {
        std::vector<Bytes> samples;
        std::string why;
        ASSERT_TRUE(readMovieSamples(movie, samples, why)) << why;
        EXPECT_EQ(samples, recording.framesOutsideSkips(out));
      }
    }
    if (!hit) break;
  }
  setKernelCopyAllowed(true);
  EXPECT_GT(lossyRuns, 0u) << "no read fault cost the movie a frame";
}

struct FailurePathCase {
  const char* what;
  int8_t codecId;
  bool sourceIsFolder;
  std::string expectedTail;  // the lines after the geometry line
  int expectedCode;
  const char* codecType;  // as the readers name it; "" for a description never filled
};

// The movies a run leaves when it could not take any frame: each must still
// open cleanly with one video track and no samples.
TEST(FailurePathMovies, OpenInEveryReaderWithOneTrackAndNoSamples) {
  PRORESCUE_REQUIRE_READERS();
  const std::vector<FailurePathCase> cases = {
      {"unsupported codec 22", 22, false, "unsupported codec 22\n", 4, ""},
      {"unsupported codec 200", static_cast<int8_t>(200), false, "unsupported codec -56\n", 4, ""},
      {"unsupported codec 15", 15, false, "unsupported codec 15\n", 4, ""},
      {"source that cannot be opened", 18, true, "unable to open source!\n", 4, "apcn"},
  };
  for (const FailurePathCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ShotValues shot;
    shot.width = 64;
    shot.height = 32;
    shot.codecId = c.codecId;
    writeFile(dir.file("0.mt"), goodMeta(shot));
    if (c.sourceIsFolder) {
      ASSERT_EQ(::mkdir(dir.file("clip.mov").c_str(), 0755), 0);
    } else {
      writeFile(dir.file("clip.mov"), Bytes(70000, 0));
    }
    const ToolRun run = runTool(dir.path);
    EXPECT_EQ(run.out, std::string(kMetaLines) + c.expectedTail);
    EXPECT_EQ(run.exitCode, c.expectedCode);

    const std::string movie = dir.file("r_clip.mov");
    const ProbeResult probe = probeMovie(movie);
    EXPECT_EQ(probe.errors, "");
    ASSERT_EQ(probe.streams.size(), 1u) << probe.json;
    EXPECT_EQ(probe.streams[0].packets, 0);

    ReaderReport gpac = readMovieWith("mp4box", movie);
    EXPECT_TRUE(gpac.ran);
    EXPECT_TRUE(gpac.errors.empty()) << (gpac.errors.empty() ? "" : gpac.errors.front());
    EXPECT_EQ(gpac.tracks, 1);
    EXPECT_EQ(gpac.track["width"], "64");
    EXPECT_EQ(gpac.track["height"], "32");
    EXPECT_EQ(gpac.track["samples"], "0");
    if (*c.codecType != '\0') {
      EXPECT_EQ(gpac.track["codec"], c.codecType);
    }

    const ReaderReport mkv = readMovieWith("mkvmerge", movie);
    EXPECT_TRUE(mkv.ran);
    EXPECT_TRUE(mkv.errors.empty()) << (mkv.errors.empty() ? "" : mkv.errors.front());
  }
}

}  // namespace
