// The built tool in recording folders that are odd or hostile: special files
// where inputs should be, names and paths at the file system's limits,
// links at the outputs' names, and files named like temporary ones. The tool must never hang, never
// change an input, and end each case with its own lines and exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

enum class Outputs { None, EmptyMovie, AudioOnly, All };

struct HostileCase {
  const char* what;
  std::string movieName;
  // Turns a written recording folder hostile; returns false when the system
  // refuses to make it so.
  std::function<bool(const std::string& folder)> setUp;
  // "" stands for a good run's lines, and a leading '+' for lines after them.
  std::string expectedOut;
  int expectedCode;
  Outputs outputs;
  bool deepFolder = false;  // run in a folder whose path is over 255 characters
  // Why a Windows build under Wine cannot meet the case; "" when it can.
  const char* notUnderWine = "";
};

bool isRegularFile(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The inputs that setUp left as plain files, which must keep their bytes.
std::vector<std::pair<std::string, const Bytes*>> plainInputs(const RecordingFolder& recording,
                                                              const std::string& folder) {
  std::vector<std::pair<std::string, const Bytes*>> inputs = {
      {"0.mt", &recording.meta},
      {recording.movieName, &recording.source},
      {recording.firstWavName, &recording.firstWav},
      {recording.secondWavName, &recording.secondWav}};
  inputs.erase(
      std::remove_if(inputs.begin(), inputs.end(),
                     [&](const auto& input) { return !isRegularFile(folder + "/" + input.first); }),
      inputs.end());
  return inputs;
}

void replaceBy(const std::string& path, const std::function<int(const char*)>& make) {
  ::unlink(path.c_str());
  ASSERT_EQ(make(path.c_str()), 0) << path;
}

TEST(HostileFolders, EachEndsWithItsOwnLinesAndLeavesTheInputsAlone) {
  const std::string meta = "max frame number = 100\n64x32@25.000000\n";
  const std::string noSource = meta + "unable to open source!\n";
  const std::string longName = std::string(246, 'm') + ".mov";     // "r_" + it: 252
  const std::string tooLongName = std::string(250, 'n') + ".mov";  // "r_" + it: 256
  const auto fifo = [](const char* path) { return ::mkfifo(path, 0644); };

  const std::vector<HostileCase> cases = {
      {"0.mt is a folder", "clip.mov",
       [&](const std::string& f) {
         replaceBy(f + "/0.mt", [](const char* p) { return ::mkdir(p, 0755); });
         return true;
       },
       "unable read 0.mt\nfailed to read meta.\n", 1, Outputs::None},
      {"0.mt is a FIFO", "clip.mov",
       [&](const std::string& f) {
         replaceBy(f + "/0.mt", fifo);
         return true;
       },
       "unable read 0.mt\nfailed to read meta.\n", 1, Outputs::None},
      {"movie name of 250 characters", longName, [](const std::string&) { return true; }, "", 0,
       Outputs::All},
      // Refused as the movie is created, before a scan that could only be wasted.
      {"movie name too long for r_ in front", tooLongName, [](const std::string&) { return true; },
       meta + "r_" + tooLongName +
           ": the file system refuses this name (too long for it, or characters it cannot "
           "hold); rename the input and run again.\nFailed to create new movie!",
       4, Outputs::None, false, kWineCallsALongNameMissing},
      {"working folder path longer than 255 characters", "clip.mov",
       [](const std::string&) { return true; }, "", 0, Outputs::All, true,
       "a Windows program cannot start in a working folder past 260 characters"},
      {"source is a FIFO", "clip.mov",
       [&](const std::string& f) {
         replaceBy(f + "/clip.mov", fifo);
         return true;
       },
       noSource, 4, Outputs::EmptyMovie},
      {"source is a device node", "clip.mov",
       [](const std::string& f) {
         const std::string path = f + "/clip.mov";
         ::unlink(path.c_str());
         return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;  // /dev/zero
       },
       noSource, 4, Outputs::EmptyMovie},
      {"source is a link to /dev/zero", "clip.mov",
       [](const std::string& f) {
         replaceBy(f + "/clip.mov", [](const char* p) { return ::symlink("/dev/zero", p); });
         return true;
       },
       noSource, 4, Outputs::EmptyMovie},
      {"r_ movie is a link to the source", "clip.mov",
       [](const std::string& f) { return ::symlink("clip.mov", (f + "/r_clip.mov").c_str()) == 0; },
       "", 0, Outputs::All},
      {"r_ audio copy is a link to its input", "clip.mov",
       [](const std::string& f) { return ::symlink("a.wav", (f + "/r_a.wav").c_str()) == 0; }, "",
       0, Outputs::All},
  };

  RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  const bool windowsBuild = toolCommand().isWindowsBuild();
  for (const HostileCase& c : cases) {
    if (windowsBuild && *c.notUnderWine != '\0') {
      std::printf("%s: skipped, %s\n", c.what, c.notUnderWine);
      continue;
    }
    TempDir dir;
    std::string folder = dir.path;
    if (c.deepFolder) {
      for (const char part : {'d', 'e', 'f'}) {
        folder += "/" + std::string(100, part);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      }
    }
    recording.movieName = c.movieName;
    recording.writeTo(folder);
    if (!c.setUp(folder)) {
      // Only a device node needs privileges; the link to /dev/zero covers the same ground.
      if (::geteuid() == 0) ADD_FAILURE() << c.what << ": the system refused to set the case up";
      std::printf("%s: not set up without root, case skipped\n", c.what);
      continue;
    }
    const std::vector<std::string> before = listNames(folder);
    const auto inputs = plainInputs(recording, folder);

    ToolOptions options;
    options.timeoutSeconds = 60;  // a blocking open of a FIFO would hang forever
    const ToolRun run = runTool(folder, options);

    std::string expectedOut = c.expectedOut;
    if (expectedOut.empty() || expectedOut[0] == '+') {
      expectedOut = recording.successOutput() + expectedOut.substr(expectedOut.empty() ? 0 : 1);
    }
    EXPECT_EQ(run.out, expectedOut) << c.what;
    EXPECT_EQ(run.exitCode, c.expectedCode) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    for (const auto& input : inputs) {
      EXPECT_EQ(readFile(folder + "/" + input.first), *input.second)
          << c.what << ": " << input.first << " changed";
    }

    const std::string movie = folder + "/r_" + recording.movieName;
    std::vector<std::string> expectedNames = before;
    const bool movieMade = c.outputs == Outputs::EmptyMovie || c.outputs == Outputs::All;
    const bool audioMade = c.outputs == Outputs::AudioOnly || c.outputs == Outputs::All;
    if (movieMade) expectedNames.push_back("r_" + recording.movieName);
    if (audioMade) {
      expectedNames.push_back("r_" + recording.firstWavName);
      expectedNames.push_back("r_" + recording.secondWavName);
    }
    std::sort(expectedNames.begin(), expectedNames.end());
    expectedNames.erase(std::unique(expectedNames.begin(), expectedNames.end()),
                        expectedNames.end());
    EXPECT_EQ(listNames(folder), expectedNames) << c.what;

    if (movieMade) {
      // A link that stood at the output's name was replaced, not written through.
      EXPECT_TRUE(isRegularFile(movie)) << c.what;
      std::vector<Bytes> samples;
      std::string why;
      EXPECT_TRUE(readMovieSamples(movie, samples, why)) << c.what << ": " << why;
      const std::vector<Bytes> expectedSamples =
          c.outputs == Outputs::EmptyMovie ? std::vector<Bytes>{} : recording.frames;
      EXPECT_TRUE(samples == expectedSamples) << c.what << ": " << samples.size() << " samples";
    }
    if (audioMade) {
      const std::string firstCopy = folder + "/r_" + recording.firstWavName;
      EXPECT_TRUE(isRegularFile(firstCopy)) << c.what;
      EXPECT_EQ(readFile(firstCopy), repairedWav(recording.firstWav)) << c.what;
      EXPECT_EQ(readFile(folder + "/r_" + recording.secondWavName),
                repairedWav(recording.secondWav))
          << c.what;
    }
  }
}

}  // namespace

namespace {

// Files named like temporary ones: a browser's unfinished download of an
// output, the form an earlier version used, and the run's own form. Only a
// plain file of the run's exact form is a killed run's, and it is removed
// only while no run holds the folder; whatever else stands there is a
// user's and stays.
TEST(HostileFolders, FilesNamedLikeTemporariesAreLeftUnlessProvablyAKilledRunsOwn) {
  RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  recording.movieName = "A001C001.MOV";
  const Bytes users = {'m', 'i', 'n', 'e'};
  const std::vector<std::string> usersFiles = {"r_A001C001.MOV.part", "p_0123456789abcdef.part",
                                               "p_prorescue-0123456789abcdef.tmp.part"};
  const std::string stale = "p_prorescue-00000000deadbeef.tmp";
  const std::string staleFolder = "p_prorescue-00000000feedf00d.tmp";

  for (const bool anotherRunHoldsTheFolder : {false, true}) {
    if (anotherRunHoldsTheFolder && toolCommand().isWindowsBuild()) {
      // ConcurrentRuns holds it with a running tool.
      std::printf(
          "another run holds the folder: skipped, a Windows build's lock is a named "
          "mutex, which only a running prorescue.exe holds\n");
      continue;
    }
    SCOPED_TRACE(anotherRunHoldsTheFolder ? "another run holds the folder" : "no other run");
    TempDir dir;
    recording.writeTo(dir.path);
    for (const std::string& name : usersFiles) writeFile(dir.file(name), users);
    writeFile(dir.file(stale), users);
    ASSERT_EQ(::mkdir(dir.file(staleFolder).c_str(), 0755), 0);
    const std::vector<std::string> before = listNames(dir.path);
    // What a live run holds: the folder's lock.
    const int held =
        anotherRunHoldsTheFolder ? ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    if (anotherRunHoldsTheFolder) {
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }

    const ToolRun run = runTool(dir.path);

    if (held >= 0) ::close(held);
    std::string why;
    EXPECT_TRUE(recording.inputsUnchanged(dir.path, why)) << why;
    for (const std::string& name : usersFiles) EXPECT_EQ(readFile(dir.file(name)), users) << name;
    EXPECT_TRUE(isFolder(dir.file(staleFolder)));
    if (anotherRunHoldsTheFolder) {
      EXPECT_EQ(run.exitCode, 4);
      EXPECT_EQ(run.out,
                "another prorescue run is working in this folder: nothing was done; run again "
                "when it has ended.\n");
      EXPECT_EQ(readFile(dir.file(stale)), users) << "a live run's temporary file was touched";
      EXPECT_EQ(listNames(dir.path), before);
    } else {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.out, recording.successOutput());
      std::vector<std::string> expected = before;
      expected.erase(std::find(expected.begin(), expected.end(), stale));
      for (const char* name : {"r_A001C001.MOV", "r_a.wav", "r_b.wav"}) {
        expected.push_back(name);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listNames(dir.path), expected);
    }
  }
}

}  // namespace

namespace {

// Where the folder cannot be locked (the fault plan stands in for a file
// system without locks), the run cannot know it is alone: it still
// recovers everything into temporary files of its own, but removes no file
// left by another run.
TEST(HostileFolders, WithoutTheFoldersLockNoTemporaryFileIsRemoved) {
  const RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  TempDir dir;
  recording.writeTo(dir.path);
  const std::string other = "p_prorescue-00000000deadbeef.tmp";
  const Bytes others = {'b', 'u', 's', 'y'};
  writeFile(dir.file(other), others);
  int code = -1;
  CapturedStdout capture;
  {
    ScopedChdir inFolder(dir.path);
    FaultPlanScope noLock({FaultOp::Lock, 1, true});
    code = runRecovery();
  }
  EXPECT_EQ(capture.finish(), recording.successOutput());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(dir.file(other)), others);
  const std::vector<std::string> besides = recording.namesBesidesInputs(dir.path);
  EXPECT_EQ(besides, (std::vector<std::string>{other, "r_a.wav", "r_b.wav", "r_clip.mov"}));
}

}  // namespace
