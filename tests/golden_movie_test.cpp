// Golden movies: fixed synthetic recordings, rebuilt by the built tool, whose
// movies must hash to the values recorded here. They pin the file format
// byte for byte (atoms, their order, the sample data's placement) against
// the next rewrite of the writer; a change that is meant to alter the file
// must say so by recording new values. The frames are patterns that pass
// the header test, not ffmpeg output, which varies by version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "movie/recovery_context.h"
#include "platform/file.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// A frame the scanner takes, in a pattern of bytes below 101 that never
// holds the identifier.
Bytes patternedFrame(uint32_t size, uint32_t seed) {
  return makeFrame({size, kFfmpegCreator, steppedFill(37, seed * 11, 101)});
}

struct GoldenFrame {
  uint32_t size;
  uint32_t gapAfter;  // bytes of filler behind it
};

struct GoldenCase {
  const char* name;
  ShotValues shot;
  std::vector<GoldenFrame> frames;
  bool assumeSharing;  // the road taken where the file system shares blocks
  int exitCode;
  const char* movieSha256;  // null: no movie is written
};

// Width, height, reported and actual rate, codec id, flags.
ShotValues shotOf(int32_t width, int32_t height, float rate, int8_t codec, uint8_t flags = 0) {
  return ShotValues{width, height, rate, rate, codec, flags};
}

const std::vector<GoldenFrame> kMixedFrames = {{5000, 0}, {7000, 100000}, {3000, 33}, {120000, 0},
                                               {16, 0},   {20000, 4097},  {65536, 0}};
const std::vector<GoldenFrame> kEqualFrames = {{4096, 0}, {4096, 0}, {4096, 10}, {4096, 0}};
// Large enough to be placed by 4 KiB blocks, at odd offsets.
const std::vector<GoldenFrame> kShareableFrames = {
    {20000, 1001}, {70000, 0}, {16383, 77}, {40000, 5000}, {100000, 0}};

const GoldenCase kGoldenCases[] = {
    {"mixed sizes at 23.98, ProRes 4444", shotOf(1920, 1080, 23.98f, 20), kMixedFrames, false, 0,

     "e02d631465b6075e4990e52575de5a762e91633f3b1b46bb2329808c2423aa13"},
    {"equal sizes at 29.97, 4444 XQ, doubled height", shotOf(1000, 540, 29.97f, 21, 0x10),
     kEqualFrames, false, 0, "7415418e1ef6b7ee47828bfac382847d9331d73c62bd7166b9d05349b5bb23ff"},
    {"no frames at 59.94, 422 HQ", shotOf(1280, 720, 59.94f, 19), {}, false, 6, nullptr},
    {"unknown codec 22", shotOf(1920, 1080, 25.0f, 22), kMixedFrames, false, 4,
     "c4fd0526bc625dd8cb5d0cbdebf4e013c05481ce8dbba2ac670c5d52adfc14da"},
    {"rate 0", shotOf(1920, 1080, 0.0f, 18), kMixedFrames, false, 4,
     "ac8cef87909ac9028ff0f1d446a4eccf140dbabea4c3208decd140fa9059c647"},
    {"width 0", shotOf(0, 1080, 25.0f, 18), kMixedFrames, false, 4,
     "f0d5c9f10dfb0fe262019cba7181aa811ed7e8f85505035610eaffd6975360a1"},
};
const GoldenCase kSharedBlocksCase = {
    "placed by shared blocks",
    shotOf(1920, 1080, 25.0f, 17),
    kShareableFrames,
    true,
    0,
    "9cb66bbca11d968fc9a08a2af7c99480122aa0667620bc503632463bb8d06b2b"};

// The camera's head without a wide atom, then each frame with its filler
// behind it, and a whole window of filler behind the last.
bool writeGoldenRecording(const GoldenCase& c, const TempDir& dir, std::string& why) {
  RecordingPlan plan;
  plan.shot = c.shot;
  plan.maxFrame = 100;
  plan.movieName = "clip.mov";
  plan.layout.wideAtom = false;
  plan.layout.fillByte = 0x5A;
  plan.layout.frameCount = c.frames.size();
  std::vector<Bytes> frames;
  uint32_t seed = 0;
  for (const GoldenFrame& frame : c.frames) {
    frames.push_back(patternedFrame(frame.size, ++seed));
    plan.layout.gaps.push_back(frame.gapAfter);
  }
  std::vector<FrameSpan> laid;
  return writeRecording(dir.path, plan, frames, laid, why);
}

std::string sha256Of(const std::string& path) {
  std::string out;
  if (runShell("sha256sum " + shellQuote(path), &out) != 0) return "";
  return out.substr(0, 64);
}

// Where blocks are shared, samples are placed by the file system's block
// size; the recorded placement is that of 4 KiB blocks.
uint32_t temporaryFolderBlockSize(const TempDir& dir) {
  File probe;
  if (probe.createNew(dir.file("probe")) != CreateOutcome::Created) return 0;
  const uint32_t block = probe.blockSize();
  probe.close();
  removeFile(dir.file("probe"));
  return block;
}

void expectGolden(const GoldenCase& c, const TempDir& dir) {
  std::string why;
  ASSERT_TRUE(writeGoldenRecording(c, dir, why)) << why;
  if (c.assumeSharing) ::setenv("PRORESCUE_TEST_ASSUME_SHARING", "1", 1);
  const ToolRun run = runTool(dir.path);
  ::unsetenv("PRORESCUE_TEST_ASSUME_SHARING");
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_EQ(run.err, "");
  if (c.movieSha256 == nullptr) {
    EXPECT_FALSE(fileExists(dir.file("r_clip.mov")));
    return;
  }
  EXPECT_EQ(sha256Of(dir.file("r_clip.mov")), c.movieSha256)
      << "the rebuilt movie's bytes changed; if that is meant, record the new hash";
}

TEST(GoldenMovies, EachRecordingRebuildsToItsRecordedBytes) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    expectGolden(c, dir);
  }
}

// A scan that ends at a failed seek before its first frame still leaves a
// movie without samples; the tool never publishes one for a source in which
// no frame was found, so its bytes are pinned here through the context.
TEST(GoldenMovies, AMovieWithoutFramesKeepsItsRecordedBytes) {
  TempDir dir;
  writeFile(dir.file("0.mt"), goodMeta(shotOf(1280, 720, 59.94f, 19)));
  {
    ScopedChdir inFolder(dir.path);
    CapturedStdout quiet;
    RecoveryContext context;
    ASSERT_TRUE(context.readRecordingMeta());
    ASSERT_TRUE(context.createMovie("r_clip.mov"));
    ASSERT_EQ(context.finishMovie(), MovieFinish::Finished);
  }
  EXPECT_EQ(sha256Of(dir.file("r_clip.mov")),
            "b626a3e8e2a8495070235ec9d6cbd683db2e76a99748056c7d41ddfdfcb21296");
}

TEST(GoldenMovies, FramesPlacedBySharedBlocksRebuildToTheirRecordedBytes) {
  TempDir dir;
  if (temporaryFolderBlockSize(dir) != 4096) {
    GTEST_SKIP() << "the recorded placement is by 4 KiB blocks; the temporary folder's differ";
  }
  expectGolden(kSharedBlocksCase, dir);
}

}  // namespace
