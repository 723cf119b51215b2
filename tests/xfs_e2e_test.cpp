// The built tool on a copy-on-write file system: on an XFS image with
// reflinks, a real ProRes recovery decodes to the very frames recorded, and
// the movie shares the frames' blocks with the source instead of copying
// them. Needs root and a loop mount; skips with a message where it has none.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ffprobe.h"
#include "tests/mounted_image.h"
#include "tests/prores_fixtures.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// How many extents filefrag reports as shared with another file.
int sharedExtents(const std::string& path) {
  std::string out;
  if (runShell("filefrag -v " + shellQuote(path) + " | grep -c shared", &out) > 1) return -1;
  return std::atoi(out.c_str());
}

TEST(CopyOnWrite, RecoveryOnXfsSharesTheFramesBlocksAndDecodesBitIdentically) {
  MountedImage xfs(FsKind::Xfs, 1024);
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  ProresClip clip;
  ASSERT_TRUE(makeProresClip(kProresFlavours[3], 8, 1280, 720, clip));
  const Recording recording = withIndexLost(clip);

  struct RoadCase {
    const char* name;
    bool buffered;
  };
  for (const RoadCase road : {RoadCase{"kernel road", false}, RoadCase{"buffered road", true}}) {
    SCOPED_TRACE(road.name);
    const std::string folder = xfs.mountPoint + "/" + (road.buffered ? "buffered" : "kernel");
    ASSERT_EQ(runShell("mkdir " + shellQuote(folder)), 0);
    writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 8));
    writeFile(folder + "/A001.mov", recording.bytes);
    ASSERT_EQ(runShell("sync"), 0);  // the source's blocks must exist before they can be shared
    if (road.buffered) ::setenv("PRORESCUE_TEST_BUFFERED_ROAD", "1", 1);
    const ToolRun run = runTool(folder);
    ::unsetenv("PRORESCUE_TEST_BUFFERED_ROAD");
    ASSERT_EQ(run.exitCode, 0) << run.out;

    const std::string movie = folder + "/r_A001.mov";
    size_t taken = 0;
    expectedScanLines(recording, taken);
    const std::vector<std::string> original(clip.hashes.begin(), clip.hashes.begin() + taken);
    EXPECT_EQ(frameHashes(movie), original);
    ASSERT_EQ(runShell("sync"), 0);
    if (road.buffered) {
      EXPECT_EQ(sharedExtents(movie), 0) << "a copy through the buffer cannot share blocks";
    } else {
      EXPECT_GT(sharedExtents(movie), 0) << "the frames' blocks were copied, not shared";
    }
  }
}

}  // namespace
