// The built tool with a real limit on its address space (RLIMIT_AS), as on a
// machine out of memory: when the sample table or the movie's index cannot
// grow, the run must end in order, never in an abort: the writer's own
// message, exit 4, nothing on stderr, the inputs as they were, and nothing
// left in the folder but a complete movie of frames the source holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/recording_folder.h"
#include "tests/support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

struct TinyRecording {
  RecordingPlan plan;
  std::vector<Bytes> kinds;
  RecordingFiles files;
  std::vector<Bytes> frames;

  void writeTo(const std::string& folder) const {
    std::vector<FrameSpan> laid;
    std::string why;
    EXPECT_TRUE(writeRecording(folder, plan, kinds, laid, why)) << why;
  }
};

// Two sizes, so that the index keeps one size per sample.
TinyRecording makeTinyRecording(size_t count) {
  TinyRecording recording;
  recording.plan.maxFrame = 100;
  recording.plan.movieName = "clip.mov";
  recording.plan.layout.frameCount = count;
  for (size_t i = 0; i < 14; ++i) {
    recording.kinds.push_back(syntheticFrame(i % 2 == 0 ? 16 : 24, static_cast<uint8_t>(i % 7)));
  }
  recording.files = layRecording(recording.plan, recording.kinds);
  for (const FrameSpan& frame : recording.files.movie.frames) {
    const auto first =
        recording.files.movie.bytes.begin() + static_cast<std::ptrdiff_t>(frame.offset);
    recording.frames.emplace_back(first, first + frame.size);
  }
  return recording;
}

ToolRun runWithAddressSpace(const TinyRecording& recording, const std::string& folder,
                            uint64_t limit) {
  recording.writeTo(folder);
  ToolOptions options;
  options.addressSpaceLimit = limit;
  return runTool(folder, options);
}

// The smallest limit, to 64 KiB, under which a recording of one frame is
// recovered: what this build of the tool needs before any frame, its
// frame buffer included. 0 when none up to 4 GiB is enough.
uint64_t lowestWorkingLimit() {
  const TinyRecording one = makeTinyRecording(1);
  auto works = [&](uint64_t limit) {
    TempDir dir;
    return runWithAddressSpace(one, dir.path, limit).exitCode == 0;
  };
  uint64_t failing = 8 * kMiB;
  uint64_t working = 4096 * kMiB;
  if (works(failing) || !works(working)) return 0;
  while (working - failing > 64 * kKiB) {
    const uint64_t middle = failing + (working - failing) / 2;
    (works(middle) ? working : failing) = middle;
  }
  return working;
}

// Frames whose index needs about a megabyte, beyond every small margin below.
constexpr size_t kFrameCount = 60000;

TEST(MemoryLimit, ATableOrIndexThatCannotGrowEndsTheRunInOrder) {
  if (!toolCommand().emulator.empty()) {
    GTEST_SKIP() << "an emulator's own address space would be limited, not the tool's";
  }
  const uint64_t base = lowestWorkingLimit();
  if (base == 0) {
    GTEST_SKIP() << "the tool runs under no address-space limit up to 4 GiB (a sanitizer build "
                    "reserves terabytes of shadow memory)";
  }
  const TinyRecording recording = makeTinyRecording(kFrameCount);
  struct Margin {
    uint64_t bytes;
    bool mustRecover;
  };
  const Margin kMargins[] = {{0, false}, {256 * kKiB, false}, {kMiB, false}, {512 * kMiB, true}};
  int outOfMemory = 0;
  for (const Margin& margin : kMargins) {
    SCOPED_TRACE("limit " + std::to_string(base) + " + " + std::to_string(margin.bytes));
    TempDir dir;
    const ToolRun run = runWithAddressSpace(recording, dir.path, base + margin.bytes);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(dir.file("0.mt")), recording.files.meta);
    EXPECT_EQ(readFile(dir.file("clip.mov")), recording.files.movie.bytes);
    const std::vector<std::string> names = listNames(dir.path);
    const bool movieLeft = std::count(names.begin(), names.end(), "r_clip.mov") == 1;
    EXPECT_EQ(names.size(), movieLeft ? 3u : 2u) << "a file besides the inputs and the movie";
    std::vector<Bytes> samples;
    std::string why;
    if (movieLeft) {
      ASSERT_TRUE(readMovieSamples(dir.file("r_clip.mov"), samples, why)) << why;
    }
    if (run.exitCode == 0) {
      EXPECT_EQ(samples.size(), recording.frames.size());
      EXPECT_TRUE(samples == recording.frames);
      EXPECT_FALSE(margin.bytes == 0) << "one frame's room cannot hold " << kFrameCount;
      continue;
    }
    ++outOfMemory;
    EXPECT_FALSE(margin.mustRecover) << run.out.substr(0, 2000);
    EXPECT_EQ(run.exitCode, 4);
    const bool sampleRefused = run.out.find("Error write sample!") != std::string::npos;
    const bool movieRefused = run.out.find("Failed to write movie file!\n") != std::string::npos;
    EXPECT_TRUE(sampleRefused || movieRefused) << run.out.substr(run.out.size() - 2000);
    EXPECT_LT(samples.size(), recording.frames.size());
    // The frames the movie kept are the source's, in order.
    auto next = recording.frames.begin();
    for (const Bytes& sample : samples) {
      next = std::find(next, recording.frames.end(), sample);
      ASSERT_NE(next, recording.frames.end()) << "a sample the source does not hold in order";
      ++next;
    }
  }
  EXPECT_GT(outOfMemory, 0) << "no limit was low enough for the memory to run out";
}

}  // namespace
