// A movie whose samples lie past 4 GiB, written for real on both roads of a
// frame (copied inside the kernel, or through memory): the 64-bit mdat and
// chunk offsets must come out as readers expect. The gigabytes before them
// are holes cloned on an XFS image, so the movie stays sparse. And the gap a
// placed sample leaves is clean even after a sample that failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "movie/movie_test_util.h"
#include "movie/recovery_context.h"
#include "platform/file.h"
#include "tests/atom_reader.h"
#include "tests/mounted_image.h"
#include "tests/prores_fixtures.h"
#include "tests/support.h"

namespace {

using namespace movie_testing;
using namespace testing_support;

constexpr uint64_t k4GiB = uint64_t{1} << 32;
// Frames of the largest size the scanner takes, holes but for their first
// bytes: 88 of them pass 4 GiB.
constexpr uint32_t kLargestFrame = 49766400;
constexpr size_t kLargestFrames = 88;

enum class FrameRoad { Kernel, Buffered };

// What the atom reader makes of a movie of several gigabytes, read without
// bringing the sample data into memory: the top-level atoms must be ftyp,
// mdat and moov tiling the file; the index comes from moov, and the bytes of
// each sample of at most a megabyte are read where the index puts them.
struct LargeMovieIndex {
  uint64_t mdatHeaderSize = 0;
  TrackSamples track;
  std::vector<Bytes> smallSamples;
  std::string error;
};

bool readAt(std::ifstream& in, uint64_t offset, Bytes& into) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size())));
}

bool readLargeMovie(const std::string& path, LargeMovieIndex& index) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
  const char* const expected[] = {"ftyp", "mdat", "moov"};
  uint64_t at = 0;
  MovieFile moov;
  for (const char* type : expected) {
    Bytes header(16);
    if (!readAt(in, at, header)) return index.error = "cannot read a header", false;
    if (fourCCText(get32be(header.data() + 4)) == "wide") {
      at += 8;  // the reserved 8 bytes a compact mdat leaves in front of itself
      if (!readAt(in, at, header)) return index.error = "cannot read a header", false;
    }
    if (fourCCText(get32be(header.data() + 4)) != type) return index.error = type, false;
    uint64_t size = get32be(header.data());
    uint64_t headerSize = 8;
    if (size == 1) {
      size = get64be(header.data() + 8);
      headerSize = 16;
    }
    if (std::string(type) == "mdat") index.mdatHeaderSize = headerSize;
    if (std::string(type) == "moov") {
      moov.bytes.resize(size);
      if (!readAt(in, at, moov.bytes)) return index.error = "cannot read moov", false;
      if (!parseAtoms(moov.bytes, 0, size, moov.atoms, &moov.error)) {
        return index.error = moov.error, false;
      }
    }
    at += size;
  }
  if (at != fileSize) return index.error = "atoms do not tile the file", false;
  if (!readTrackSamples(moov, index.track)) return index.error = "no video track", false;
  for (const SampleLocation& sample : index.track.samples) {
    if (sample.size > (1u << 20)) continue;
    Bytes bytes(sample.size);
    if (!readAt(in, sample.offset, bytes)) return index.error = "sample outside the file", false;
    index.smallSamples.push_back(bytes);
  }
  return true;
}

uint64_t allocatedBytes(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

TEST(LargeMovie, TwoFramesPast4GiBReadBackAndDecodeOnBothRoads) {
  MountedImage xfs(FsKind::Xfs, 512);
  if (!xfs.mounted) GTEST_SKIP() << xfs.why << "; the movie of 4 GiB stays sparse only on XFS";
  ProresClip clip;
  ASSERT_TRUE(makeProresClip(kProresFlavours[2], 2, 64, 32, clip));
  const std::vector<Bytes> frames = clipFrames(clip);
  // The largest frames, then the two real ones.
  const std::string sourcePath = xfs.mountPoint + "/clip.mov";
  std::vector<uint64_t> offsets;
  std::vector<std::pair<uint64_t, Bytes>> pieces;
  uint64_t at = 4096;
  for (size_t i = 0; i < kLargestFrames; ++i) {
    offsets.push_back(at);
    pieces.emplace_back(at, patternFrame(16, static_cast<uint32_t>(i)));
    at += kLargestFrame;
  }
  for (const Bytes& frame : frames) {
    offsets.push_back(at);
    pieces.emplace_back(at, frame);
    at += frame.size();
  }
  ASSERT_TRUE(writeSparse(sourcePath, pieces, at));

  for (const FrameRoad road : {FrameRoad::Kernel, FrameRoad::Buffered}) {
    SCOPED_TRACE(road == FrameRoad::Kernel ? "kernel road" : "buffered road");
    const std::string path = xfs.mountPoint + "/r_clip.mov";
    {
      RecoveryContext context;
      setShot(context, {});
      ASSERT_TRUE(createMovieCapturing(context, path).ok);
      File source;
      ASSERT_TRUE(source.openForReading(sourcePath));
      Bytes buffer(kLargestFrame);
      const CopyBuffer through{buffer.data(), buffer.size()};
      for (size_t i = 0; i < kLargestFrames; ++i) {
        ASSERT_EQ(context.appendFrame(sampleInFile(source, offsets[i], through), kLargestFrame),
                  SampleAdd::Copied);
      }
      // The last two as where the kernel cannot copy between the files.
      if (road == FrameRoad::Buffered) context.output.road.kernel = false;
      for (size_t i = 0; i < 2; ++i) {
        const int32_t size = static_cast<int32_t>(frames[i].size());
        CapturedStdout quiet;
        ASSERT_EQ(
            context.appendFrame(sampleInFile(source, offsets[kLargestFrames + i], through), size),
            road == FrameRoad::Buffered ? SampleAdd::Written : SampleAdd::Copied);
      }
      ASSERT_EQ(context.finishMovie(), MovieFinish::Finished);
    }
    EXPECT_LT(allocatedBytes(path), uint64_t{64} << 20) << "the movie was not kept sparse";
    LargeMovieIndex index;
    ASSERT_TRUE(readLargeMovie(path, index)) << index.error;
    EXPECT_EQ(index.mdatHeaderSize, 16u);
    EXPECT_TRUE(index.track.usesCo64);
    ASSERT_EQ(index.track.samples.size(), kLargestFrames + 2);
    EXPECT_GT(index.track.samples[kLargestFrames].offset, k4GiB);
    EXPECT_TRUE(index.smallSamples == frames);
    // ffmpeg seeks straight to the first real frame (3.52 s at 25 fps) and
    // decodes the two frames past 4 GiB to the pictures encoded. (Its probe
    // of the first sample, a hole, is no frame; what it says of it is left out.)
    std::string out;
    ASSERT_EQ(runShell("ffmpeg -v error -ss 3.52 -i " + shellQuote(path) +
                           " -f framemd5 - 2>/dev/null | grep -v '^#' | cut -d, -f6 | tr -d ' '",
                       &out),
              0);
    EXPECT_EQ(out, clip.hashes[0] + "\n" + clip.hashes[1] + "\n");
    ::unlink(path.c_str());
  }
}

// A kernel copy that fails partway (here: its source ends early) leaves
// bytes behind; where the file cannot be cut back, the next sample, placed
// a little further on, must not leave them showing in its gap.
TEST(LargeMovie, AFailedSampleLeavesNothingInTheGapBeforeTheNext) {
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  RecoveryContext context;
  setShot(context, {});
  // Samples are placed apart only where blocks are shared.
  setSharingAssumed(true);
  const bool created = createMovieCapturing(context, path).ok;
  setSharingAssumed(false);
  ASSERT_TRUE(created);
  const uint32_t block = context.output.road.block;
  if (block < 4096) GTEST_SKIP() << "this file system gives no block size to place samples by";

  const Bytes first = patternFrame(1000, 1);
  ASSERT_TRUE(appendCapturing(context, first).ok);  // packed: the data now ends at dataEnd
  const uint64_t dataEnd = kSampleDataOffset + first.size();

  // The cut frame would sit 10 bytes on, the next one 3000 bytes on.
  const Bytes cutFrame = patternFrame(1000000, 2);
  const uint64_t cutAt = 2 * block + (dataEnd + 10) % block;
  Bytes cutSource(cutAt, 0);
  cutSource.insert(cutSource.end(), cutFrame.begin(), cutFrame.begin() + 500000);
  const Bytes next = patternFrame(1000000, 3);
  const uint64_t nextAt = 3 * block + (dataEnd + 3000) % block;
  Bytes nextSource(nextAt, 0);
  nextSource.insert(nextSource.end(), next.begin(), next.end());
  writeFile(dir.file("cut.mov"), cutSource);
  writeFile(dir.file("next.mov"), nextSource);
  File cut;
  File whole;
  ASSERT_TRUE(cut.openForReading(dir.file("cut.mov")));
  ASSERT_TRUE(whole.openForReading(dir.file("next.mov")));

  Bytes buffer(next.size());
  const CopyBuffer through{buffer.data(), buffer.size()};
  setFaultPlan({FaultOp::Truncate, 1, true});
  EXPECT_EQ(
      context.appendFrame(sampleInFile(cut, cutAt, through), static_cast<int32_t>(cutFrame.size())),
      SampleAdd::SourceEnded);
  clearFaultPlan();
  ASSERT_EQ(
      context.appendFrame(sampleInFile(whole, nextAt, through), static_cast<int32_t>(next.size())),
      SampleAdd::Copied);
  ASSERT_EQ(context.finishMovie(), MovieFinish::Finished);

  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_TRUE(back.samples == (std::vector<Bytes>{first, next}));
  ASSERT_EQ(back.track.samples[1].offset, dataEnd + 3000);
  const Bytes gap(back.file.bytes.begin() + static_cast<std::ptrdiff_t>(dataEnd),
                  back.file.bytes.begin() + static_cast<std::ptrdiff_t>(dataEnd + 3000));
  EXPECT_TRUE(gap == Bytes(3000, 0)) << "the failed sample's bytes show in the gap";
}

}  // namespace
