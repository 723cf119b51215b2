// Runs whose exit code 0 would be read as "the rescue is done, the card can
// be formatted" although it is not: lines that could not be written (closed
// descriptors, a full device, a reader that went away), a recording folder
// renamed or replaced mid-run, a source still being copied while it is
// read, and a source in which no frame is found. Each ends with a code of
// its own or a complete result, never replaces a complete output with a
// lesser one, and writes nothing outside the recording folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/mounted_image.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

constexpr int kLinesLost = 7;
constexpr int kNoFrame = 6;
constexpr int kSourceChanged = 8;

// The built tool, its descriptors arranged by arrange in the child before
// the exec (the child starts with stdout and stderr on files of the test's).
ToolRun runToolArranged(const std::string& folder, const std::function<void()>& arrange) {
  const ToolCommand command = toolCommand();
  return runInChild(folder, {}, [&] {
    arrange();
    execTool(command);
    return 127;
  });
}

std::string changedLine(const std::string& source) {
  return source +
         " changed while it was read (is it still being copied?): run again once it is "
         "complete.\n";
}

std::string noFrameLine(const std::string& source) {
  return "no frame was found in " + source + ": no movie was written.\n";
}

// Fills the file system that holds folder, so that the next write there
// fails for want of room.
void fillUp(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(65536, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

struct LostLinesCase {
  const char* what;
  std::function<void()> arrange;
  // Wine itself cannot start without its standard descriptors: its own
  // connection to its server takes their numbers and breaks ("Protocol
  // error"), before the Windows build is even run.
  bool closesDescriptors = false;
};

const LostLinesCase kLostLinesCases[] = {
    {"stdin and stdout closed",
     [] {
       ::close(0);
       ::close(1);
     },
     true},
    {"every standard descriptor closed",
     [] {
       ::close(0);
       ::close(1);
       ::close(2);
     },
     true},
    {"stdout on /dev/full",
     [] {
       const int full = ::open("/dev/full", O_WRONLY);
       if (full >= 0) ::dup2(full, 1);
     }},
    {"stdout a pipe whose reader has gone",
     [] {
       int ends[2];
       if (::pipe(ends) != 0) return;
       ::close(ends[0]);
       ::dup2(ends[1], 1);
       ::close(ends[1]);
     }},
};

// The rescue is kept and published as usual; only the code says the lines
// are gone. A complete movie of an earlier run is replaced by a complete one
// only, never by one with lines written into it.
TEST(LostLines, TheRescueIsPublishedAndTheCodeSaysTheLinesAreGone) {
  const RecordingFolder recording = makeRecording(40, 5, 70000);
  ASSERT_FALSE(recording.frames.empty());
  for (const LostLinesCase& c : kLostLinesCases) {
    if (c.closesDescriptors && toolCommand().isWindowsBuild()) {
      std::printf("not tried under Wine: %s\n", c.what);
      continue;
    }
    for (const bool earlierRun : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (earlierRun ? ", over an earlier run's outputs" : ""));
      TempDir dir;
      recording.writeTo(dir.path);
      if (earlierRun) {
        ASSERT_EQ(runTool(dir.path).exitCode, 0);
      }
      const ToolRun run = runToolArranged(dir.path, c.arrange);
      EXPECT_EQ(run.exitCode, kLinesLost);
      EXPECT_EQ(recording.checkRecovered(dir.path), "");
    }
  }
}

TEST(LostLines, StdoutOnAFullFileSystem) {
  MountedImage small(FsKind::Tmpfs, 1);
  if (!small.mounted) GTEST_SKIP() << small.why;
  const RecordingFolder recording = makeRecording(40);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  fillUp(small.mountPoint);
  const std::string linesPath = small.mountPoint + "/lines.txt";
  const ToolRun run = runToolArranged(dir.path, [&] {
    const int lines = ::open(linesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (lines >= 0) ::dup2(lines, 1);
  });
  EXPECT_EQ(run.exitCode, kLinesLost);
  EXPECT_EQ(recording.checkRecovered(dir.path), "");
}

// Temporary files that have no name until published (ext4, tmpfs) and named
// ones (exFAT): a reader that went away leaves no temporary behind on either.
TEST(LostLines, AReaderThatGoesAwayLeavesNoTemporaryOnEitherRoad) {
  const RecordingFolder recording = makeRecording(40);
  ASSERT_FALSE(recording.frames.empty());
  TempDir local;
  MountedImage card(FsKind::ExFat, 32);
  std::vector<std::string> folders = {local.path};
  if (card.mounted) {
    folders.push_back(card.mountPoint);
  } else {
    std::printf("named temporaries not tried: %s\n", card.why.c_str());
  }
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    recording.writeTo(folder);
    const ToolRun run = runToolArranged(folder, kLostLinesCases[3].arrange);
    EXPECT_EQ(run.exitCode, kLinesLost);
    EXPECT_EQ(recording.checkRecovered(folder), "") << "no temporary file may stay behind";
  }
}

enum class Replacement { Folder, Link };

// The tool is held on its stdout pipe in the middle of its scan while its
// folder is renamed and something else is put at the old path.
TEST(MovingFolder, OutputsFollowTheFolderAndNothingElseIsWritten) {
  if (toolCommand().isWindowsBuild()) {
    GTEST_SKIP() << "Windows refuses to rename a folder that a process has as its working "
                    "folder; Wine allows it and resolves the run's names by the old path, which "
                    "is not what Windows does";
  }
  const RecordingFolder recording = makeRecording(1500);
  ASSERT_FALSE(recording.frames.empty());
  for (const Replacement replacement : {Replacement::Folder, Replacement::Link}) {
    SCOPED_TRACE(replacement == Replacement::Folder ? "a new folder" : "a link to another folder");
    TempDir top;
    const std::string original = top.file("A001C001");
    const std::string moved = top.file("A001C001-moved");
    const std::string other = top.file("elsewhere");
    ASSERT_EQ(::mkdir(original.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    recording.writeTo(original);
    const Bytes othersMovie = {'k', 'e', 'e', 'p'};
    writeFile(other + "/r_" + recording.movieName, othersMovie);

    ToolProcess tool;
    startTool(tool, original, top.file("stderr"));
    ASSERT_TRUE(tool.readLines(20));
    ASSERT_EQ(::rename(original.c_str(), moved.c_str()), 0);
    if (replacement == Replacement::Folder) {
      ASSERT_EQ(::mkdir(original.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(::symlink(other.c_str(), original.c_str()), 0);
    }
    EXPECT_EQ(tool.finish(), 0) << tool.printed;
    EXPECT_EQ(tool.printed, recording.successOutput());
    EXPECT_EQ(recording.checkRecovered(moved), "");
    EXPECT_EQ(listNames(other), (std::vector<std::string>{"r_" + recording.movieName}));
    EXPECT_EQ(readFile(other + "/r_" + recording.movieName), othersMovie);
    if (replacement == Replacement::Folder) {
      EXPECT_TRUE(listNames(original).empty());
    }
  }
}

struct Road {
  const char* what;
  const char* variable;  // set for the run, or null
};
const Road kRoads[] = {{"kernel copies", nullptr},
                       {"through the buffer", "PRORESCUE_TEST_BUFFERED_ROAD"},
                       {"where blocks are shared", "PRORESCUE_TEST_ASSUME_SHARING"}};

struct Change {
  const char* what;
  std::function<void(const std::string& path, const Bytes& bytes)> make;
};
const Change kChanges[] = {
    {"grown as a copy still arriving",
     [](const std::string& path, const Bytes&) {
       const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
       const std::vector<char> more(300000, 'm');
       ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
       ::close(fd);
     }},
    {"truncated and written again in place",
     [](const std::string& path, const Bytes& bytes) {
       // A new copy of the same bytes: only its time says it is another.
       struct timespec pause = {0, 20 * 1000 * 1000};
       ::nanosleep(&pause, nullptr);
       writeFile(path, bytes);
     }},
    {"replaced by a new copy renamed over it",
     [](const std::string& path, const Bytes& bytes) {
       writeFile(path + ".part", bytes);
       ASSERT_EQ(::rename((path + ".part").c_str(), path.c_str()), 0);
     }},
};

// Whole frames taken before the change stay what their lines say; the movie
// is published only where nothing stands at its name.
TEST(ChangingSource, ARunThatSeesItsSourceChangeSaysSoOnEveryRoad) {
  const RecordingFolder recording = makeRecording(1500);
  ASSERT_FALSE(recording.frames.empty());
  for (const Road& road : kRoads) {
    for (const Change& change : kChanges) {
      for (const bool earlierRun : {false, true}) {
        SCOPED_TRACE(std::string(road.what) + ", " + change.what +
                     (earlierRun ? ", over an earlier movie" : ""));
        TempDir dir;
        recording.writeTo(dir.path);
        const std::string movie = dir.file("r_" + recording.movieName);
        const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
        if (earlierRun) writeFile(movie, earlier);
        if (road.variable != nullptr) ::setenv(road.variable, "1", 1);
        ToolProcess tool;
        startTool(tool, dir.path, dir.file("stderr"));
        if (road.variable != nullptr) ::unsetenv(road.variable);
        ASSERT_TRUE(tool.readLines(20));
        change.make(dir.file(recording.movieName), recording.source);
        const int code = tool.finish();
        ::unlink(dir.file("stderr").c_str());

        EXPECT_EQ(code, kSourceChanged) << tool.printed;
        const std::string line = changedLine(recording.movieName);
        ASSERT_GE(tool.printed.size(), line.size());
        const std::string lines = tool.printed.substr(0, tool.printed.find(line));
        EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), "reach end of file!\n");
        EXPECT_NE(tool.printed.find(line), std::string::npos) << tool.printed;
        if (earlierRun) {
          EXPECT_EQ(readFile(movie), earlier);
          continue;
        }
        std::vector<Bytes> samples;
        std::string why;
        ASSERT_TRUE(readMovieSamples(movie, samples, why)) << why;
        EXPECT_GE(samples.size(), 20u);
        EXPECT_TRUE(isInOrderSubsequence(samples, recording.frames));
      }
    }
  }
}

// The process that a wrapper (strace) starts as its only child, once it has.
long childOf(long parent) {
  const std::string children =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int tries = 0; tries < 600; ++tries) {
    const Bytes listed = readFile(children);
    const long child = std::atol(std::string(listed.begin(), listed.end()).c_str());
    if (child > 0) return child;
    struct timespec pause = {0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return 0;
}

// strace stops the tool on its first read or copy of the audio file, once
// it has taken the file's size; the file then grows, as a copy still
// arriving does, and the tool goes on.
TEST(ChangingSource, AnAudioFileThatGrowsWhileItIsCopiedIsSaidSo) {
  const std::string noStrace = whyToolCannotBeTraced();
  if (!noStrace.empty()) GTEST_SKIP() << noStrace;
  const RecordingFolder recording = makeRecording(6);
  ASSERT_FALSE(recording.frames.empty());
  const std::string calls = "read,pread64,copy_file_range,sendfile,splice";
  for (const bool earlierCopy : {false, true}) {
    SCOPED_TRACE(earlierCopy ? "over an earlier copy" : "in a fresh folder");
    TempDir dir;
    TempDir scratch;
    recording.writeTo(dir.path);
    const std::string copy = dir.file("r_" + recording.firstWavName);
    const Bytes earlier = {'k', 'e', 'e', 'p'};
    if (earlierCopy) writeFile(copy, earlier);
    const std::string trace = scratch.file("trace");
    ToolProcess tool;
    startTool(tool, dir.path, scratch.file("stderr"),
              {"strace", "-qqq", "-o", trace, "-P", recording.firstWavName, "-e", "trace=" + calls,
               "-e", "inject=" + calls + ":signal=SIGSTOP:when=1"});
    if (!waitForText(trace, "--- stopped by SIGSTOP ---", 60)) {
      const Bytes traced = readFile(trace);
      tool.giveUp("it never stopped at the audio copy; strace saw:\n" +
                  std::string(traced.begin(), traced.end()));
      return;
    }
    const int fd = ::open(dir.file(recording.firstWavName).c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "more sound", 10), 10);
    ::close(fd);
    // Asked only now: strace's own short-lived probes of the system, at its
    // start, are its children too for a while.
    const long toolPid = childOf(tool.pid);
    ASSERT_GT(toolPid, 0);
    if (!continueUnderStrace(toolPid, trace)) {
      tool.giveUp("it was not seen going on after SIGCONT");
      return;
    }
    const int code = tool.finish();

    EXPECT_EQ(code, kSourceChanged) << tool.printed;
    EXPECT_EQ(tool.printed, recording.successOutput() + changedLine(recording.firstWavName));
    if (earlierCopy) {
      EXPECT_EQ(readFile(copy), earlier);
    } else {
      EXPECT_EQ(readFile(copy), repairedWav(recording.firstWav)) << "the audio as it was opened";
    }
    EXPECT_EQ(readFile(dir.file("r_" + recording.secondWavName)), repairedWav(recording.secondWav));
  }
}

// Frames of an encoder other than the camera's, and no frame at all: the
// line says so, no movie is published (one already there stays as it was),
// the audio is repaired, and the code is one of its own.
TEST(NoFrame, NoMovieIsWrittenAndAnEarlierOneStays) {
  const RecordingFolder recording = makeRecording(12);
  ASSERT_FALSE(recording.frames.empty());
  Bytes otherEncoder = recording.source;
  for (const uint64_t start : recording.starts) std::memcpy(&otherEncoder[start + 12], "apl0", 4);
  const struct {
    const char* what;
    Bytes source;
  } sources[] = {{"another encoder's frames", otherEncoder}, {"no frame at all", Bytes(300000, 0)}};
  for (const auto& source : sources) {
    for (const bool earlierRun : {false, true}) {
      SCOPED_TRACE(std::string(source.what) + (earlierRun ? ", over an earlier movie" : ""));
      TempDir dir;
      recording.writeTo(dir.path);
      const std::string movie = dir.file("r_" + recording.movieName);
      Bytes earlierMovie;
      if (earlierRun) {
        ASSERT_EQ(runTool(dir.path).exitCode, 0);
        earlierMovie = readFile(movie);
      }
      writeFile(dir.file(recording.movieName), source.source);
      const ToolRun run = runTool(dir.path);
      EXPECT_EQ(run.exitCode, kNoFrame);
      const std::string successOut = recording.successOutput();
      const std::string head =
          successOut.substr(0, successOut.find('\n', successOut.find('@')) + 1);
      EXPECT_EQ(run.out, head + "reach end of file!\n" + noFrameLine(recording.movieName));
      EXPECT_EQ(run.err, "");
      if (earlierRun) {
        EXPECT_EQ(readFile(movie), earlierMovie);
      } else {
        EXPECT_FALSE(fileExists(movie));
      }
      EXPECT_EQ(readFile(dir.file("r_" + recording.firstWavName)), repairedWav(recording.firstWav));
      EXPECT_EQ(readFile(dir.file("r_" + recording.secondWavName)),
                repairedWav(recording.secondWav));
    }
  }
}

}  // namespace
