// The tool under test when it is another build than the one beside the
// tests (the Windows build under Wine, a cross build under qemu): run with
// the native build on copies of one folder, it must end with the same exit
// code, print the same lines (a Windows build's as the Linux build prints
// them) and leave the same files holding the same bytes. The recording's
// names are Chinese, as a camera set to that language writes them. And what
// the Windows build needs of the system it runs on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ffprobe.h"
#include "tests/prores_fixtures.h"
#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

const std::string kClip =
    "\xe7\x89\x87\xe6\xae\xb5"
    "01";  // 片段01
const std::string kMovie = kClip + ".MOV";
const std::string kWav = kClip + ".WAV";

struct Side {
  std::string folder;
  ToolRun run;
};

std::string listTree(const std::string& folder) {
  std::string listing;
  runShell("cd " + shellQuote(folder) + " && find . | LC_ALL=C sort", &listing);
  return listing;
}

// What a run printed, with its own folder's path written the same for every side.
std::string withoutFolder(std::string out, const std::string& folder) {
  for (size_t at = out.find(folder); at != std::string::npos; at = out.find(folder, at)) {
    out.replace(at, folder.size(), "<folder>");
  }
  return out;
}

struct AgreementCase {
  const char* what;
  // Turns the written recording into the case.
  std::function<void(const std::string& folder)> change;
  int expectedCode;   // -1: whatever the native build's is
  std::string movie;  // the movie of every frame the run must leave, "" for none
  std::string below;  // where in the folder the recording lies, "" for its top
  // What else the run of the build under test must have left or printed.
  std::function<void(const std::string& folder, const ToolRun& run)> check = nullptr;
};

class BuildsAgree : public ::testing::Test {
 protected:
  // Reading the clip is the slow part, so it is read once for the suite.
  static void SetUpTestSuite() {
    clip = std::make_unique<ProresClip>();
    if (!makeProresClip(kProresFlavours[2], 12, 320, 240, *clip)) return;
    plan = std::make_unique<RecordingPlan>();
    plan->shot = shotFor(*clip);
    plan->maxFrame = 12;
    // Six frames, a stretch longer than a scan window, six more.
    plan->layout.frameCount = 12;
    plan->layout.gapAfter = 5;
    plan->layout.gapSize = 70000;
    plan->wavs = {{kWav, 96044, WavHeader::Unsized}, {"A001C001.wav", 96044, WavHeader::Whole}};
  }
  static void TearDownTestSuite() {
    clip.reset();
    plan.reset();
  }
  void SetUp() override {
    if (toolCommand().binary == PRORESCUE_BIN) {
      GTEST_SKIP() << "the tool under test is the native build; PRORESCUE_TOOL names another "
                      "(ctest -L windows, scripts/cross-check.sh)";
    }
    ASSERT_NE(plan, nullptr) << "the clip could not be made";
  }

  void writeRecording(const std::string& folder, const std::string& movie) const {
    ASSERT_EQ(runShell("mkdir -p " + shellQuote(folder)), 0);
    RecordingPlan named = *plan;
    named.movieName = movie;
    std::vector<FrameSpan> laid;
    std::string why;
    ASSERT_TRUE(testing_support::writeRecording(folder, named, clipFrames(*clip), laid, why))
        << why;
  }

  void expectWholeMovie(const std::string& path) const {
    const ProbeResult probe = probeMovie(path);
    ASSERT_EQ(probe.streams.size(), 1u) << probe.json;
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.streams[0].codecTag, clip->flavour.codecTag);
    EXPECT_EQ(probe.streams[0].width, 320);
    EXPECT_EQ(probe.streams[0].height, 240);
    EXPECT_EQ(probe.streams[0].frameRate, clip->flavour.probedRate);
    EXPECT_EQ(probe.streams[0].packets, 12);
    std::vector<Bytes> samples;
    std::string why;
    ASSERT_TRUE(readMovieSamples(path, samples, why)) << why;
    EXPECT_TRUE(samples == clipFrames(*clip))
        << "the frames are not the recording's, byte for byte";
    EXPECT_EQ(frameHashes(path), clip->hashes) << "the frames do not decode as recorded";
  }

  static std::unique_ptr<ProresClip> clip;
  static std::unique_ptr<RecordingPlan> plan;
};

std::unique_ptr<ProresClip> BuildsAgree::clip;
std::unique_ptr<RecordingPlan> BuildsAgree::plan;

TEST_F(BuildsAgree, OnEveryFolderBothBuildsPrintAndLeaveTheSame) {
  const Bytes users = {'m', 'i', 'n', 'e'};
  const std::string stale = "p_prorescue-0123456789abcdef.tmp";
  const std::string longMovie = kClip + std::string(70, 'L') + ".MOV";
  const std::string deep =
      std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f');
  const std::vector<AgreementCase> cases = {
      {"a recovery", [](const std::string&) {}, 0, kMovie, ""},
      {"a rerun over the outputs of a run",
       [](const std::string& f) {
         ToolOptions native;
         native.nativeBuild = true;
         ASSERT_EQ(runTool(f, native).exitCode, 0);
       },
       0, kMovie, ""},
      // A folder holds the copy's name, so its rewrite fails and the name is printed.
      {"an audio copy that cannot be written",
       [](const std::string& f) { ASSERT_EQ(::mkdir((f + "/r_" + kWav).c_str(), 0755), 0); }, -1,
       kMovie, "",
       [](const std::string&, const ToolRun& run) {
         EXPECT_NE(run.out.find("r_" + kWav), std::string::npos) << "the name, in UTF-8";
       }},
      // Chosen as the movie, it cannot be read: the movie is left without frames.
      {"a folder named like a movie",
       [](const std::string& f) {
         ASSERT_EQ(::unlink((f + "/" + kMovie).c_str()), 0);
         ASSERT_EQ(::mkdir((f + "/" + kClip + ".mov").c_str(), 0755), 0);
       },
       4, "", "",
       [](const std::string& f, const ToolRun&) {
         const ProbeResult probe = probeMovie(f + "/r_" + kClip + ".mov");
         EXPECT_EQ(probe.errors, "");
         EXPECT_EQ(probe.streams.size(), 1u) << "the movie without frames is still a movie";
       }},
      // A killed run's temporary file goes; one that only looks like an
      // output (a browser's unfinished download) is a user's.
      {"a killed run's temporary file and a user's .part file",
       [&](const std::string& f) {
         writeFile(f + "/" + stale, users);
         writeFile(f + "/r_" + kMovie + ".part", users);
       },
       0, kMovie, "",
       [&](const std::string& f, const ToolRun&) {
         EXPECT_FALSE(fileExists(f + "/" + stale));
         EXPECT_EQ(readFile(f + "/r_" + kMovie + ".part"), users);
       }},
      // Windows' plain paths end at 260 characters, and so does the working
      // folder a program can start in: the folder stays below that, the
      // movie's output path goes past it.
      {"an output path past 260 characters", [](const std::string&) {}, 0, longMovie, deep},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string movie = c.movie.empty() ? kMovie : c.movie;
    const std::string original = dir.file("original/" + c.below);
    writeRecording(original, movie);
    c.change(original);
    Side native{dir.file("native/" + c.below), {}};
    Side other{dir.file("other/" + c.below), {}};
    ASSERT_EQ(runShell("cp -a " + shellQuote(dir.file("original")) + " " +
                       shellQuote(dir.file("native")) + " && cp -a " +
                       shellQuote(dir.file("original")) + " " + shellQuote(dir.file("other"))),
              0);
    ToolOptions nativeBuild;
    nativeBuild.nativeBuild = true;
    native.run = runTool(native.folder, nativeBuild);
    other.run = runTool(other.folder);

    const int expectedCode = c.expectedCode >= 0 ? c.expectedCode : native.run.exitCode;
    EXPECT_EQ(native.run.exitCode, expectedCode) << native.run.out;
    EXPECT_EQ(other.run.exitCode, expectedCode) << other.run.out;
    EXPECT_EQ(native.run.err, "");
    EXPECT_EQ(other.run.err, "");
    EXPECT_EQ(withoutFolder(other.run.out, other.folder),
              withoutFolder(native.run.out, native.folder));
    const std::string names = listTree(native.folder);
    ASSERT_EQ(listTree(other.folder), names);
    std::istringstream entries(names);
    for (std::string entry; std::getline(entries, entry);) {
      struct stat info;
      if (::lstat((native.folder + "/" + entry).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        continue;
      }
      EXPECT_TRUE(readFile(other.folder + "/" + entry) == readFile(native.folder + "/" + entry))
          << entry << " differs from the native build's";
      // What stood in the folder is as it was; an earlier run's outputs are made again alike.
      if (fileExists(original + "/" + entry)) {
        EXPECT_TRUE(readFile(other.folder + "/" + entry) == readFile(original + "/" + entry))
            << entry << " was changed";
      }
    }
    if (!c.movie.empty()) expectWholeMovie(other.folder + "/r_" + c.movie);
    if (c.check) c.check(other.folder, other.run);
  }
}

}  // namespace

namespace {

// Statically linked, it asks Windows for nothing beyond its own libraries.
TEST(WindowsBuild, NeedsOnlyTheSystemsOwnLibraries) {
  const ToolCommand tool = toolCommand();
  if (!tool.isWindowsBuild()) GTEST_SKIP() << "for a Windows build (ctest -L windows)";
  std::string imports;
  ASSERT_EQ(runShell("x86_64-w64-mingw32-objdump -p " + shellQuote(tool.binary) +
                         " | awk '/DLL Name:/ { print toupper($3) }' | sort -u",
                     &imports),
            0);
  EXPECT_NE(imports, "");
  std::istringstream names(imports);
  for (std::string name; std::getline(names, name);) {
    const bool system = name == "KERNEL32.DLL" || name == "MSVCRT.DLL" || name == "UCRTBASE.DLL" ||
                        name.rfind("API-MS-WIN-", 0) == 0;
    EXPECT_TRUE(system) << name << " is not one of the system's own libraries";
  }
}

}  // namespace
