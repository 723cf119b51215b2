// The built tool run in real folders: the early exits and what each leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

// One early-exit scenario: setUp fills a fresh folder, folderMode applies only while the tool
// runs, and the run must print exactly expectedOut with exit code expectedCode, write nothing to
// stderr and add no name to the folder.
struct EarlyExitCase {
  const char* what;
  std::function<void(const TempDir&)> setUp;
  mode_t folderMode;  // while the tool runs
  std::string expectedOut;
  int expectedCode;
};

// The expected lines of the cases built with this begin "max frame number = 100", the number
// passed to goodMeta here.
Bytes metaWith(const ShotValues& shot) {
  return goodMeta(shot, 100);
}

TEST(DriverEndToEnd, EarlyExitsPrintTheirLinesAndWriteNothing) {
  ShotValues uhd;
  uhd.width = 4096;
  uhd.height = 2160;
  uhd.reportedRate = 29.97f;  // shown in the geometry line
  uhd.frameRate = 25.0f;      // sets the time base, never printed

  const std::vector<EarlyExitCase> cases = {
      {"no metadata file", [](const TempDir& d) { writeText(d.file("clip.mov"), "x"); }, 0755,
       "unable read 0.mt\nfailed to read meta.\n", 1},
      {"metadata file is a folder",
       [](const TempDir& d) { ASSERT_EQ(::mkdir(d.file("0.mt").c_str(), 0755), 0); }, 0755,
       "unable read 0.mt\nfailed to read meta.\n", 1},
      {"wrong revision before the shot",
       [](const TempDir& d) {
         // A revision section carrying 3 ahead of the shot section: the tool wants 4, as its
         // "3!=4" line shows, and stops at the metadata with exit 1.
         Bytes meta = metaSection(16, revisionPayload(3));
         appendBytes(meta, metaSection(18, shotPayload({})));
         writeFile(d.file("0.mt"), meta);
         writeText(d.file("clip.mov"), "x");
       },
       0755, "unexpected meta rev: 3!=4\nfailed to read meta.\n", 1},
      {"audio but no movie",
       [&](const TempDir& d) {
         // The metadata reads, so both of its lines print, yet the folder holds only audio (one
         // extension upper case); the run ends with exit 3 at "can't find mov file."
         writeFile(d.file("0.mt"), metaWith(uhd));
         writeText(d.file("a.wav"), std::string(100, 'a'));
         writeText(d.file("b.WAV"), std::string(100, 'b'));
       },
       0755, "max frame number = 100\n4096x2160@29.969999\ncan't find mov file.\n", 3},
      {"only outputs and underscored movies",
       [](const TempDir& d) {
         // None of these names is taken as the movie: an underscored one, an earlier output
         // (r_...) and a bare ".mov", so the run exits 3 as with no movie at all.
         writeFile(d.file("0.mt"), metaWith({}));
         writeText(d.file("A_0001.MOV"), "x");
         writeText(d.file("r_clip.mov"), "x");
         writeText(d.file(".mov"), "x");
       },
       0755, "max frame number = 100\n1920x1080@25.000000\ncan't find mov file.\n", 3},
      {"folder cannot be listed",
       [](const TempDir& d) {
         writeFile(d.file("0.mt"), metaWith({}));
         writeText(d.file("clip.mov"), "x");
         ::chmod(d.file("0.mt").c_str(), 0644);
       },
       0311,  // enter and open by name, but not list
       "max frame number = 100\n1920x1080@25.000000\nErr open dir.\n", 2},
  };

  // Wine keeps its prefix for the user who made it, so a Windows build runs
  // as root, whom no folder mode keeps out.
  const bool windowsBuild = toolCommand().isWindowsBuild();
  for (const EarlyExitCase& c : cases) {
    // These cases rely on an unprivileged user being kept out by the folder's mode, which a
    // Windows build under Wine cannot give.
    if (windowsBuild && c.folderMode != 0755) {
      std::printf("%s: skipped, a Windows build under Wine cannot run as another user\n", c.what);
      continue;
    }
    TempDir dir;
    c.setUp(dir);
    // Listed before the mode changes, while the folder can still be read.
    const std::vector<std::string> before = listNames(dir.path);
    ::chmod(dir.path.c_str(), c.folderMode);
    ToolOptions options;
    options.asUnprivileged = !windowsBuild;
    const ToolRun run = runTool(dir.path, options);
    ::chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(run.out, c.expectedOut) << c.what;
    EXPECT_EQ(run.exitCode, c.expectedCode) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(listNames(dir.path), before) << c.what << ": nothing may be written";
  }
}

TEST(DriverEndToEnd, FolderNamedLikeAMovieLeavesAnEmptyOutputMovie) {
  TempDir dir;
  writeFile(dir.file("0.mt"), goodMeta({}, 7));
  // A folder named like a movie: the tool has already made r_take.mov when opening the source
  // fails, so the run exits 4 and leaves behind a video stream with no packets.
  ASSERT_EQ(::mkdir(dir.file("take.mov").c_str(), 0755), 0);
  const ToolRun run = runTool(dir.path);
  EXPECT_EQ(run.out, "max frame number = 7\n1920x1080@25.000000\nunable to open source!\n");
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fileExists(dir.file("r_take.mov")));
  std::string probe;
  EXPECT_EQ(
      runShell("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
               "-of csv=p=0 " +
                   shellQuote(dir.file("r_take.mov")) + " 2>&1",
               &probe),
      0);
  // ffprobe shows a stream that it read no packet from as N/A.
  EXPECT_TRUE(probe == "video,0\n" || probe == "video,N/A\n") << probe;
}

}  // namespace
