// The tool's lines as it prints them, read for how far a run came and why
// it stopped; the lines are the tool's contract (driver/tool_contract.h).
#include "card/tool_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A sourceSize of 0 counts as unknown in takeFrameLine, so every frame line that parses is taken.
ToolLines read(const std::string& output, uint64_t sourceSize = 0) {
  ToolLines lines;
  lines.sourceSize = sourceSize;
  // In pieces that cut lines anywhere, as a pipe delivers them.
  for (size_t at = 0; at < output.size(); at += 7) {
    // std::min caps the last piece at what remains, so 10 bytes of output arrive as pieces of 7
    // and 3.
    takeToolOutput(lines, output.data() + at, std::min<size_t>(7, output.size() - at));
  }
  // The output may end without a newline; without this call its last line stays in pending and is
  // never read.
  finishToolOutput(lines);
  return lines;
}

TEST(CardToolLines, FramesCameraCountAndUnreadablePartsAreCounted) {
  const ToolLines lines = read(
      "max frame number = 100\r\n"
      "1920x1080@25.000000\n"
      "5000 @ 16\n"
      "unable to read source at 6000, 4096 bytes skipped\n"
      "Error write sample!Error write sample!5000 @ 12000\n"
      "5000 @ 20000\n"  // past the end of a source of 24000 bytes: not taken
      "reach end of file!",
      24000);
  EXPECT_EQ(lines.cameraFrames, 100);
  // The resolution line is not a frame line. The two run-on "Error write sample!" prefixes are
  // stripped before "5000 @ 12000" is parsed, which leaves three frame lines.
  EXPECT_EQ(lines.framesFound, 3u);
  // 20000 + 5000 is more than 24000, so that frame is found but not taken.
  EXPECT_EQ(lines.framesTaken, 2u);
  EXPECT_EQ(lines.unreadableParts, 1u);
  EXPECT_EQ(lines.lastFrameOffset, 20000u);
  // The last frame ends at 25000, beyond the skipped part's end of 6000 + 4096 = 10096.
  EXPECT_EQ(lines.scannedTo, 25000u);
  EXPECT_TRUE(lines.endReached);
  // The cause comes from the run-on prefixes; the closing "reach end of file!" sets endReached,
  // not the cause.
  EXPECT_EQ(lines.cause, ToolCause::SampleNotWritten);
}

TEST(CardToolLines, TheLastCauseOfARunIsKept) {
  const struct {
    const char* output;
    ToolCause cause;
  } runs[] = {
      {"max frame number = 1\nunable to open source!\n", ToolCause::SourceUnopenable},
      {"another prorescue run is working in this folder: nothing was done; run again when it "
       "has ended.\n",
       ToolCause::AnotherRun},
      {"Error write sample!reach end of file!\nthe disk is full: r_a.mov holds 1 of the 2 "
       "frames found.\n",
       ToolCause::DiskFull},
      {"Failed to create new data: /x/p_prorescue-0123456789abcdef.tmp!Failed to create new "
       "movie!",
       ToolCause::OutputNotMade},
      {"the disk is full: 1 of 2 frames found fitted, and no new r_a.mov was saved.\nr_a.mov "
       "already exists and was kept: this run's movie lacks frames and was not saved.\n",
       ToolCause::DiskFull},
      {"r_a.mov already exists and was kept: this run's movie lacks frames and was not saved.\n",
       ToolCause::EarlierKept},
      {"r_a.mov is complete, but its folder could not be flushed: it may not survive a power "
       "cut!\n",
       ToolCause::NotFlushed},
      {"unable to write file r_a.wav!\n", ToolCause::AudioNotWritten},
      {"reach end of file!\n", ToolCause::None},
  };
  // In the fifth run, DiskFull stays even though the kept line follows, because EarlierKept only
  // replaces a None cause. The sixth run has no earlier cause, so EarlierKept stands.
  for (const auto& run : runs) {
    SCOPED_TRACE(run.output);
    EXPECT_EQ(read(run.output).cause, run.cause);
  }
}

}  // namespace
