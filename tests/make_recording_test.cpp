// The recording maker's command (make_recording), which the sample command
// and the benchmark run: the values it writes into "0.mt", a recording the
// tool takes frame for frame as the command listed it, and names already
// taken, which it never writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/recording_folder.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// Runs the command with arguments (already quoted); its exit code, and
// its stdout in out.
int runMaker(const std::string& arguments, std::string& out) {
  return runShell(shellQuote(PRORESCUE_MAKER) + " " + arguments + " 2>/dev/null", &out);
}

ShotValues shotOf(int32_t width, int32_t height, float rate, int8_t codecId, uint8_t flags) {
  ShotValues shot;
  shot.width = width;
  shot.height = height;
  shot.reportedRate = rate;
  shot.frameRate = rate;
  shot.codecId = codecId;
  shot.flags = flags;
  return shot;
}

struct MetaCase {
  std::string arguments;
  ShotValues shot;
  int32_t maxFrame;
};

TEST(MakeRecordingCommand, WritesTheMetaValuesItIsGiven) {
  const MetaCase kCases[] = {
      {"", shotOf(1280, 720, 25.0f, 18, 0), 0},
      {"--size 1920x1080 --rate 50 --codec 21 --flags 16 --max-frame 48",
       shotOf(1920, 1080, 50.0f, 21, 0x10), 48},
      {"--rate 24 --profile 0 --max-frame 7", shotOf(1280, 720, 24.0f, 16, 0), 7},
      // The codec id follows the profile unless it is given.
      {"--size 64x32 --rate 29.97 --profile 4 --max-frame 100", shotOf(64, 32, 29.97f, 20, 0), 100},
  };
  for (const MetaCase& c : kCases) {
    SCOPED_TRACE(c.arguments);
    TempDir dir;
    std::string out;
    ASSERT_EQ(runMaker("--no-frames " + c.arguments + " " + shellQuote(dir.file("rec")), out), 0);
    EXPECT_EQ(readFile(dir.file("rec/0.mt")), goodMeta(c.shot, c.maxFrame));
    EXPECT_EQ(out, "") << "a movie without frames lists none";
  }
}

// The folder the command writes is the maker's, byte for byte, for the same
// frames; and the tool takes every frame where the command said it lies.
TEST(MakeRecordingCommand, ListsEveryFrameTheToolTakes) {
  TempDir dir;
  const std::string folder = dir.file("rec");
  std::string out;
  ASSERT_EQ(runMaker("--size 64x32 --distinct 3 --frames 9 --layout near-misses --movie clip.mov "
                     "--wav a.wav:4000:stereo --wav b.wav:2501 " +
                         shellQuote(folder),
                     out),
            0);

  ProresEncoding encoding;
  encoding.width = 64;
  encoding.height = 32;
  encoding.count = 3;
  std::vector<Bytes> frames;
  std::string why;
  ASSERT_TRUE(encodeFrames(encoding, frames, why)) << why;
  SourceLayout layout;
  layout.junk = Junk::NearMisses;
  layout.frameCount = 9;
  const Recording expected = laySource(frames, layout);
  EXPECT_TRUE(readFile(folder + "/clip.mov") == expected.bytes);
  EXPECT_EQ(readFile(folder + "/a.wav"), makeWav(4000, WavHeader::Stereo));
  EXPECT_EQ(readFile(folder + "/b.wav"), makeWav(2501, WavHeader::Unsized));
  std::string listed;
  for (const FrameSpan& frame : expected.frames) {
    listed += std::to_string(frame.size) + " " + std::to_string(frame.offset) + "\n";
  }
  EXPECT_EQ(out, listed);

  const ToolRun run = runTool(folder);
  std::istringstream lines(out);
  std::string found = "max frame number = 9\n64x32@25.000000\n";
  for (std::string size, offset; lines >> size >> offset;) found += size + " @ " + offset + "\n";
  EXPECT_EQ(run.out, found + "reach end of file!\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(readFile(folder + "/r_a.wav"), repairedWav(makeWav(4000, WavHeader::Stereo)));
}

struct RefusalCase {
  const char* what;
  std::string arguments;  // before the folder
  std::string taken;      // a name already in the folder, "" for none
  int expectedCode;
};

// A camera's own files are never replaced, and a command line it cannot
// read writes nothing at all.
TEST(MakeRecordingCommand, WritesNothingWhereANameIsTakenOrAnOptionIsWrong) {
  const RefusalCase kCases[] = {
      {"its 0.mt taken", "--no-frames", "0.mt", 1},
      {"its movie's name taken", "--no-frames --movie Take.MOV", "Take.MOV", 1},
      {"a WAV's name taken", "--no-frames --wav a.wav:100", "a.wav", 1},
      {"an unknown layout", "--no-frames --layout diagonal", "", 2},
      {"a WAV without a size", "--no-frames --wav a.wav", "", 2},
      {"a frame size of nothing", "--no-frames --size 0x32", "", 2},
      {"a seventh profile", "--no-frames --profile 6", "", 2},
      {"a count that is not a number", "--no-frames --frames many", "", 2},
      {"an option without its value", "--no-frames --tail", "", 2},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Bytes cameras = {'c', 'a', 'm'};
    if (!c.taken.empty()) writeFile(dir.file(c.taken), cameras);
    const std::vector<std::string> before = listNames(dir.path);
    std::string out;
    EXPECT_EQ(runMaker(c.arguments + " " + shellQuote(dir.path), out), c.expectedCode);
    EXPECT_EQ(listNames(dir.path), before);
    if (!c.taken.empty()) {
      EXPECT_EQ(readFile(dir.file(c.taken)), cameras);
    }
  }
}

}  // namespace
