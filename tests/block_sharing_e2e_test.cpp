// The built tool on file systems that share blocks between files: XFS with
// reflinks and btrfs, each on a loop-mounted image. A real ProRes recovery
// decodes to the very frames recorded; the movie shares the frames' blocks
// with the source instead of copying them; and the road that shares them
// prints the same lines and builds the same index as the road that copies
// every frame through the buffer. Needs root and a loop mount; skips with a
// message where it has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/file.h"
#include "tests/atom_reader.h"
#include "tests/ffprobe.h"
#include "tests/mounted_image.h"
#include "tests/prores_fixtures.h"
#include "tests/recording_folder.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

const FsKind kSharingFileSystems[] = {FsKind::Xfs, FsKind::Btrfs};

// Runs body on each file system that shares blocks, mounted afresh; one that
// cannot be had here is said to be skipped.
void onEachSharingFileSystem(const std::function<void(FsKind, const std::string&)>& body) {
  for (const FsKind kind : kSharingFileSystems) {
    SCOPED_TRACE(fsName(kind));
    MountedImage mount(kind, 1024);
    if (!mount.mounted) {
      std::printf("skipped on %s: %s\n", fsName(kind), mount.why.c_str());
      continue;
    }
    body(kind, mount.mountPoint);
  }
}

// How many extents filefrag reports as shared with another file.
int sharedExtents(const std::string& path) {
  std::string out;
  if (runShell("filefrag -v " + shellQuote(path) + " | grep -c shared", &out) > 1) return -1;
  return std::atoi(out.c_str());
}

// The bytes of the file's extents that it shares with no other file: the
// new space it took, once on the disk.
uint64_t unsharedBytes(const std::string& path) {
  std::string out;
  runShell("sync && filefrag -v " + shellQuote(path), &out);
  std::istringstream lines(out);
  std::string line;
  uint64_t blockSize = 0;
  uint64_t unshared = 0;
  while (std::getline(lines, line)) {
    // "File size of x is 1970636787 (481113 blocks of 4096 bytes)"
    const size_t of = line.find(" blocks of ");
    if (of != std::string::npos) blockSize = std::strtoull(line.c_str() + of + 11, nullptr, 10);
    // "   3:   469..  936:   499..   966:   468:    13: shared": the fourth field is the length.
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() < 5 || fields[1].find("..") == std::string::npos) continue;
    if (line.find("shared") == std::string::npos) {
      unshared += std::strtoull(fields[3].c_str(), nullptr, 10) * blockSize;
    }
  }
  return unshared;
}

// The three layouts of a camera file: frames with an audio-like chunk of 2
// to 62 KB after every other one, or back to back.
Recording laidOut(const ProresClip& clip, bool chunks, int rounds) {
  SourceLayout layout;
  layout.junk = chunks ? Junk::Chunks : Junk::None;
  layout.frameCount = clip.frames.size() * static_cast<size_t>(rounds);
  return laySource(clipFrames(clip), layout);
}

struct Layout {
  const char* name;
  int flavour;  // in kProresFlavours
  int width;
  int height;
  bool chunks;
};
// A: frames of about 1 MB with chunks; B: the same back to back; C: frames
// of about 330 KB (1080p HQ) with chunks.
const Layout kLayouts[] = {
    {"A", 5, 2560, 1440, true}, {"B", 5, 2560, 1440, false}, {"C", 3, 1920, 1080, true}};

bool clipFor(const Layout& layout, ProresClip& clip) {
  return makeProresClip(kProresFlavours[layout.flavour], 6, layout.width, layout.height, clip);
}

struct FolderRun {
  ToolRun run;
  std::string movie;
};

FolderRun recoverIn(const std::string& folder, const ProresClip& clip, const Recording& recording,
                    bool buffered) {
  EXPECT_EQ(runShell("mkdir -p " + shellQuote(folder)), 0);
  writeFile(folder + "/0.mt",
            goodMeta(shotFor(clip), static_cast<int32_t>(recording.frames.size())));
  writeFile(folder + "/A001.mov", recording.bytes);
  EXPECT_EQ(runShell("sync"), 0);  // the source's blocks must exist before they can be shared
  if (buffered) ::setenv("PRORESCUE_TEST_BUFFERED_ROAD", "1", 1);
  FolderRun result{runTool(folder), folder + "/r_A001.mov"};
  ::unsetenv("PRORESCUE_TEST_BUFFERED_ROAD");
  return result;
}

TEST(BlockSharing, EveryLayoutSharesItsFramesAndMatchesTheBufferedRoad) {
  onEachSharingFileSystem([](FsKind kind, const std::string& mountPoint) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(layout.name);
      ProresClip clip;
      ASSERT_TRUE(clipFor(layout, clip));
      const Recording recording = laidOut(clip, layout.chunks, 2);
      const std::string base = mountPoint + "/" + layout.name;
      const FolderRun shared = recoverIn(base + "-kernel", clip, recording, false);
      const FolderRun buffered = recoverIn(base + "-buffered", clip, recording, true);
      ASSERT_EQ(shared.run.exitCode, 0) << shared.run.out;
      size_t taken = 0;
      const std::string lines = expectedScanLines(recording, taken);
      ASSERT_EQ(taken, recording.frames.size());
      char geometry[64];
      std::snprintf(geometry, sizeof geometry, "%dx%d@%f\n", clip.width, clip.height,
                    static_cast<double>(clip.flavour.frameRate));
      EXPECT_EQ(shared.run.out,
                "max frame number = " + std::to_string(taken) + "\n" + geometry + lines);
      EXPECT_EQ(shared.run.out, buffered.run.out) << "the roads print differently";
      EXPECT_EQ(shared.run.exitCode, buffered.run.exitCode);

      // Bytes between frames that no sample points at may differ; the
      // samples and the index may not.
      const Bytes moov = moovOf(shared.movie);
      ASSERT_FALSE(moov.empty());
      EXPECT_TRUE(moov == moovOf(buffered.movie)) << "the roads built different indexes";
      std::vector<Bytes> samples;
      std::vector<Bytes> bufferedSamples;
      std::string why;
      ASSERT_TRUE(readMovieSamples(shared.movie, samples, why)) << why;
      ASSERT_TRUE(readMovieSamples(buffered.movie, bufferedSamples, why)) << why;
      EXPECT_TRUE(samples == bufferedSamples);
      std::vector<std::string> hashes;
      for (int round = 0; round < 2; ++round) {
        hashes.insert(hashes.end(), clip.hashes.begin(), clip.hashes.end());
      }
      EXPECT_EQ(frameHashes(shared.movie), hashes) << "the frames do not decode as recorded";

      // The partial blocks at the two ends of each run of frames, the
      // file's opening bytes and its index are all the movie may add.
      EXPECT_GT(sharedExtents(shared.movie), 0) << "the frames' blocks were copied, not shared";
      EXPECT_EQ(sharedExtents(buffered.movie), 0) << "a copy through the buffer cannot share";
      const uint64_t block = 4096;
      const uint64_t runs = layout.chunks ? recording.frames.size() / 2 + 1 : 1;
      const uint64_t bound = (2 * runs + 2) * block + (moov.size() + block - 1) / block * block;
      const uint64_t unshared = unsharedBytes(shared.movie);
      EXPECT_LE(unshared, bound) << "of " << readFile(shared.movie).size() << " bytes";
      std::printf("%s %s: %llu bytes not shared of %zu\n", fsName(kind), layout.name,
                  static_cast<unsigned long long>(unshared), recording.bytes.size());
    }
  });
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
    const FolderRun recovered = recoverIn(folder, clip, recording, road.buffered);
    ASSERT_EQ(recovered.run.exitCode, 0) << recovered.run.out;

    size_t taken = 0;
    expectedScanLines(recording, taken);
    const std::vector<std::string> original(clip.hashes.begin(), clip.hashes.begin() + taken);
    EXPECT_EQ(frameHashes(recovered.movie), original);
    ASSERT_EQ(runShell("sync"), 0);
    if (road.buffered) {
      EXPECT_EQ(sharedExtents(recovered.movie), 0)
          << "a copy through the buffer cannot share blocks";
    } else {
      EXPECT_GT(sharedExtents(recovered.movie), 0) << "the frames' blocks were copied, not shared";
    }
  }
}

// What the loop device under a mounted image has read so far, in bytes.
uint64_t deviceBytesRead(const std::string& mountPoint) {
  std::string source;
  runShell("findmnt -n -o SOURCE " + shellQuote(mountPoint), &source);
  source = source.substr(0, source.find('\n'));
  const Bytes stat = readFile("/sys/block/" + source.substr(source.rfind('/') + 1) + "/stat");
  // Reads completed, reads merged, sectors read, ...
  std::istringstream fields(std::string(stat.begin(), stat.end()));
  uint64_t reads = 0;
  uint64_t merged = 0;
  uint64_t sectors = 0;
  fields >> reads >> merged >> sectors;
  return sectors * 512;
}

// The least a scanner that does not know where the frames lie reads, in
// blocks: the block holding each header and the blocks of the stretches
// between frames (and before the first and after the last), each once.
uint64_t leastRead(const Recording& recording, uint64_t block) {
  uint64_t blocks = 0;
  uint64_t lastCounted = UINT64_MAX;
  auto count = [&](uint64_t from, uint64_t to) {
    for (uint64_t b = from / block; to > from && b <= (to - 1) / block; ++b) {
      if (b != lastCounted) ++blocks;
      lastCounted = b;
    }
  };
  uint64_t stretchFrom = 0;
  for (const FrameSpan& frame : recording.frames) {
    count(stretchFrom, frame.offset);
    count(frame.offset, frame.offset + 16);
    stretchFrom = frame.offset + frame.size;
  }
  count(stretchFrom, recording.bytes.size());
  return blocks * block;
}

// A busy machine early in a run (other programs waiting for the
// processors, another program's writes flushed to the same disk) keeps the
// first reads waiting; a disk in the machine is still read as one, never
// read on ahead: a cold run reads about what a quiet one reads, within 1.2
// times the least a scanner reads.
TEST(BlockSharing, EarlyDelaysOnALocalDiskLeaveItsReadsAsQuiet) {
  MountedImage xfs(FsKind::Xfs, 1024);
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  ProresClip clip;
  ASSERT_TRUE(clipFor(kLayouts[0], clip));
  // Enough frames that the file system's own reads (its index, the
  // folder) and the first window are a small part of what is read.
  const Recording recording = laidOut(clip, true, 30);
  const std::string folder = xfs.mountPoint + "/A";
  ASSERT_EQ(runShell("mkdir " + shellQuote(folder)), 0);
  writeFile(folder + "/0.mt",
            goodMeta(shotFor(clip), static_cast<int32_t>(recording.frames.size())));
  writeFile(folder + "/A001.mov", recording.bytes);
  ASSERT_EQ(runShell("sync"), 0);
  const uint64_t least = leastRead(recording, 4096);
  struct Burst {
    const char* name;
    const char* delays;  // PRORESCUE_TEST_READ_DELAYS
  };
  const Burst bursts[] = {
      {"quiet", ""},
      {"the first 20 reads 3 ms late", "20*3000"},
      {"the first 16 reads 5 ms late", "16*5000"},
      {"reads 3 to 22 3 ms late", "2*0,20*3000"},
      {"the first 30 reads 2 ms late", "30*2000"},
      {"every read 1 ms late", "1000000*1000"},
  };
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.name);
    // Cold: the recording's cached pages are dropped, as after a mount.
    ASSERT_EQ(runShell("cd " + shellQuote(folder) +
                       " && rm -f r_A001.mov && sync && dd if=A001.mov iflag=nocache count=0 "
                       "status=none"),
              0);
    const uint64_t before = deviceBytesRead(xfs.mountPoint);
    ::setenv("PRORESCUE_TEST_READ_DELAYS", burst.delays, 1);
    const ToolRun run = runTool(folder);
    ::unsetenv("PRORESCUE_TEST_READ_DELAYS");
    const uint64_t read = deviceBytesRead(xfs.mountPoint) - before;
    ASSERT_EQ(run.exitCode, 0) << run.out;
    std::printf("%s: %llu bytes read from the device, %.2f times the least (%llu)\n", burst.name,
                static_cast<unsigned long long>(read), static_cast<double>(read) / least,
                static_cast<unsigned long long>(least));
    EXPECT_LE(static_cast<double>(read), 1.2 * static_cast<double>(least));
  }
}

// A whole recovery in this process, so that a fault plan can be set.
struct InProcessRun {
  std::string out;
  int code = -1;
  bool faultHit = false;
  Bytes moov;
  std::vector<Bytes> samples;
};

InProcessRun recoverHere(const std::string& folder, const FaultPlan& plan) {
  InProcessRun result;
  runShell("rm -f " + shellQuote(folder + "/r_A001.mov"));
  CapturedStdout capture;
  {
    ScopedChdir inFolder(folder);
    setFaultPlan(plan);
    result.code = runRecovery();
    result.faultHit = plan.nth > 0 && faultCount(plan.op) >= plan.nth;
    clearFaultPlan();
  }
  result.out = capture.finish();
  result.moov = moovOf(folder + "/r_A001.mov");
  std::string why;
  EXPECT_TRUE(readMovieSamples(folder + "/r_A001.mov", result.samples, why)) << why;
  return result;
}

// A clone that fails in the middle of a run of frames, once or from then on:
// the run is taken again frame by frame, and the run ends with the lines
// and the movie of the road that copies every frame through the buffer.
TEST(BlockSharing, AFailingCloneInARunEndsAsTheBufferedRoad) {
  onEachSharingFileSystem([](FsKind, const std::string& mountPoint) {
    for (const Layout& layout : {kLayouts[0], kLayouts[1]}) {
      SCOPED_TRACE(layout.name);
      ProresClip clip;
      ASSERT_TRUE(clipFor(layout, clip));
      const Recording recording = laidOut(clip, layout.chunks, 1);
      const std::string folder = mountPoint + "/" + layout.name;
      ASSERT_EQ(runShell("mkdir " + shellQuote(folder)), 0);
      writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 6));
      writeFile(folder + "/A001.mov", recording.bytes);
      ASSERT_EQ(runShell("sync"), 0);
      setKernelCopyAllowed(false);
      const InProcessRun buffered = recoverHere(folder, {});
      setKernelCopyAllowed(true);
      ASSERT_EQ(buffered.code, kExitRecovered) << buffered.out;
      ASSERT_EQ(buffered.samples.size(), 6u);
      for (const bool persistent : {false, true}) {
        uint64_t n = 1;
        for (; n < 50; ++n) {
          const InProcessRun run = recoverHere(folder, {FaultOp::Copy, n, persistent});
          EXPECT_EQ(run.out, buffered.out) << "copy " << n << (persistent ? " on" : "");
          EXPECT_EQ(run.code, buffered.code) << "copy " << n;
          EXPECT_TRUE(run.moov == buffered.moov) << "copy " << n;
          EXPECT_TRUE(run.samples == buffered.samples) << "copy " << n;
          if (!run.faultHit) break;
        }
        EXPECT_GT(n, 1u) << "no copy was ever failed";
      }
    }
  });
}

// An XFS image whose own file lies, sparse, on a file system that has filled
// up: its blocks take the tool's writes into memory, and fail them only when
// they reach the disk, at the flush. Every road must say the movie could not
// be written, leave none, and change no input. (This is how a benchmark's
// sparse image on a crowded disk once lost a run's movie now and then.)
TEST(BlockSharing, AWriteThatFailsOnlyAtTheFlushIsReported) {
  MountedImage host(FsKind::Ext4, 256);
  if (!host.mounted) GTEST_SKIP() << host.why;
  MountedImage xfs(FsKind::Xfs, 1024, ImageSpace::Sparse, host.mountPoint);
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  ProresClip clip;
  ASSERT_TRUE(makeProresClip(kProresFlavours[5], 6, 2560, 1440, clip));
  const Recording recording = laidOut(clip, true, 2);
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered road" : "kernel road");
    const std::string folder = xfs.mountPoint + (buffered ? "/buffered" : "/kernel");
    ASSERT_EQ(runShell("mkdir " + shellQuote(folder)), 0);
    writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 12));
    writeFile(folder + "/A001.mov", recording.bytes);
    ASSERT_EQ(runShell("sync"), 0);
    // Every block of the host is taken, down to the last one.
    runShell("cd " + shellQuote(host.mountPoint) +
             " && for size in 64M 16M 4M 1M 256K 64K 16K 4K; do n=0; while fallocate -l $size "
             "fill-$size-$n 2>/dev/null; do n=$((n+1)); done; done");
    if (buffered) ::setenv("PRORESCUE_TEST_BUFFERED_ROAD", "1", 1);
    const ToolRun run = runTool(folder);
    ::unsetenv("PRORESCUE_TEST_BUFFERED_ROAD");
    EXPECT_EQ(run.exitCode, kExitMovieFailed) << run.out;
    // The movie's failure is the last line but for the one that says why.
    const std::string failed = "Failed to write movie file!\n";
    const size_t at = run.out.find(failed);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string after = run.out.substr(at + failed.size());
    EXPECT_TRUE(after.empty() ||
                (after.rfind("the disk is full: ", 0) == 0 && after.find('\n') == after.size() - 1))
        << run.out;
    EXPECT_EQ(run.out.find("Error write sample!"), std::string::npos)
        << "the writes were taken; only the flush can fail";
    EXPECT_EQ(listNames(folder), (std::vector<std::string>{"0.mt", "A001.mov"}));
    EXPECT_TRUE(readFile(folder + "/A001.mov") == recording.bytes);
    runShell("rm -f " + shellQuote(host.mountPoint) + "/fill-*");
  }
}

}  // namespace
