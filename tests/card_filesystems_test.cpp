// The built tool on the file systems of cards and field drives: exFAT,
// FAT32 and NTFS images through their FUSE drivers (exfat-fuse, fusefat,
// ntfs-3g), where there are no files without a name, some drivers refuse
// calls that change nothing, and names are counted in UTF-16 units. A whole
// recovery and a rerun over it, long Japanese names, a full disk, and a
// killed or interrupted run. Needs root and FUSE; skips with a message where
// either is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/publish.h"
#include "tests/mounted_image.h"
#include "tests/recording_folder.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

const std::string kMetaLines = "max frame number = 100\n64x32@25.000000\n";

std::string repeat(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

using CardFileSystem = OnEachFileSystem;

// FAT32's driver refuses a truncate that does not shrink the file, which
// finishing a movie never needs; a rerun replaces every output.
TEST_P(CardFileSystem, RecoversAFolderAndRecoversItAgain) {
  const RecordingFolder recording = makeRecording(6, 1, 100000);
  ASSERT_FALSE(recording.frames.empty());
  const std::string dir = newFolder("A001C001");
  recording.writeTo(dir);
  for (const char* run : {"first run", "rerun over its outputs"}) {
    SCOPED_TRACE(run);
    const ToolRun tool = runTool(dir);
    EXPECT_EQ(tool.exitCode, 0);
    EXPECT_EQ(tool.out, recording.successOutput());
    EXPECT_EQ(tool.err, "");
    EXPECT_EQ(recording.checkRecovered(dir), "");
  }
}

// exFAT and NTFS hold names of up to 255 UTF-16 units, whatever their length
// in UTF-8 bytes; the file system alone says which names it refuses.
TEST_P(CardFileSystem, LongJapaneseNamesAreTakenUpToTheFileSystemsOwnLimit) {
  if (GetParam() == FsKind::Fat32) {
    GTEST_SKIP() << "fusefat stores no name outside ASCII, so no such recording can be on it";
  }
  RecordingFolder recording = makeRecording(3);
  ASSERT_FALSE(recording.frames.empty());
  const std::string kanji = "\xe6\x97\xa5";  // 日, three bytes in UTF-8

  // 104 characters, 304 bytes: the output's 306 bytes are 106 UTF-16 units.
  recording.movieName = repeat(kanji, 100) + ".MOV";
  const std::string fits = newFolder("fits");
  recording.writeTo(fits);
  const ToolRun taken = runTool(fits);
  EXPECT_EQ(taken.exitCode, 0) << taken.out;
  EXPECT_EQ(taken.out, recording.successOutput());
  EXPECT_EQ(recording.checkRecovered(fits), "");

  // 255 units, the most a name can have: "r_" in front makes 257.
  recording.movieName = repeat(kanji, 251) + ".MOV";
  const std::string tooLong = newFolder("too-long");
  recording.writeTo(tooLong);
  const std::vector<std::string> before = listNames(tooLong);
  const ToolRun refused = runTool(tooLong);
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_EQ(refused.out, kMetaLines + "r_" + recording.movieName +
                             ": the file system refuses this name (too long for it, or "
                             "characters it cannot hold); rename the input and run again.\n"
                             "Failed to create new movie!");
  EXPECT_EQ(listNames(tooLong), before);
}

// A full disk: each frame that does not fit is refused with the writer's
// message, the frames before it stay in a movie that is published (nothing
// stood at its name), and one line says how many it holds and why.
TEST_P(CardFileSystem, AFullDiskKeepsTheFramesThatFitAndSaysHowMany) {
  const std::string dir = newFolder("full");
  constexpr uint32_t kFrameSize = 1 << 20;
  constexpr size_t kFrames = 12;
  // Frames of a size that fills the disk in a few of them.
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kFrames; ++i) {
    frames.push_back(syntheticFrame(kFrameSize, static_cast<uint8_t>(i)));
  }
  RecordingPlan plan;
  plan.shot.width = 64;
  plan.shot.height = 32;
  plan.maxFrame = 100;
  plan.movieName = "clip.mov";
  plan.layout.frameCount = kFrames;
  std::vector<FrameSpan> laid;
  std::string unwritten;
  ASSERT_TRUE(writeRecording(dir, plan, frames, laid, unwritten)) << unwritten;
  // Ballast that fills the disk, then gives back room for about five
  // frames (fusefat tells no free space, so the disk itself is asked).
  const std::string ballast = shellQuote(image->mountPoint + "/ballast");
  runShell("head -c 1G /dev/zero > " + ballast + " 2>/dev/null");
  const uint64_t keep = uint64_t{5} * kFrameSize + kFrameSize / 2;
  ASSERT_GT(readFile(image->mountPoint + "/ballast").size(), keep);
  ASSERT_EQ(runShell("truncate -s -" + std::to_string(keep) + " " + ballast), 0);

  const ToolRun run = runTool(dir);

  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(run.err, "");
  std::vector<Bytes> samples;
  std::string why;
  ASSERT_TRUE(readMovieSamples(dir + "/r_clip.mov", samples, why)) << why << "\n" << run.out;
  EXPECT_GT(samples.size(), 0u);
  EXPECT_LT(samples.size(), kFrames);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), frames.begin())) << "not the first frames";
  size_t refused = 0;
  for (size_t at = run.out.find("Error write sample!"); at != std::string::npos;
       at = run.out.find("Error write sample!", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, kFrames - samples.size());
  const std::string last = "reach end of file!\nthe disk is full: r_clip.mov holds " +
                           std::to_string(samples.size()) + " of the " + std::to_string(kFrames) +
                           " frames found.\n";
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), last.size())), last);
  EXPECT_EQ(listNames(dir), (std::vector<std::string>{"0.mt", "clip.mov", "r_clip.mov"}));
}

// Here temporary files have names. A killed run leaves its own, which the
// next run removes; an interrupted one removes it itself.
TEST_P(CardFileSystem, AKilledRunsTemporaryFileIsRemovedByTheNextRun) {
  const RecordingFolder recording = makeRecording(1500);
  ASSERT_FALSE(recording.frames.empty());
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGINT");
    const std::string dir = newFolder(signal == SIGKILL ? "killed" : "interrupted");
    recording.writeTo(dir);
    TempDir scratch;
    ToolProcess tool;
    startTool(tool, dir, scratch.file("stderr"));
    ASSERT_TRUE(tool.readLines(102));  // held in its scan by its full stdout
    ::kill(static_cast<pid_t>(tool.pid), signal);
    EXPECT_EQ(tool.finish(), signal == SIGKILL ? 128 + SIGKILL : 130);

    const std::vector<std::string> left = recording.namesBesidesInputs(dir);
    if (signal == SIGKILL) {
      ASSERT_EQ(left.size(), 1u) << "the movie's temporary file";
      EXPECT_TRUE(isTemporaryName(left[0])) << left[0];
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
    }

    const ToolRun again = runTool(dir);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, recording.successOutput());
    EXPECT_EQ(recording.checkRecovered(dir), "");
  }
}

INSTANTIATE_TEST_SUITE_P(FuseImages, CardFileSystem,
                         ::testing::Values(FsKind::ExFat, FsKind::Fat32, FsKind::Ntfs),
                         fileSystemTestName);

}  // namespace
