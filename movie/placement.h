// Where a sample's bytes go in the movie where its file system shares
// blocks: placed at the same offset within a block as in the source, so
// that its whole blocks can be shared; and how runs of samples that lie in
// the movie as they lie in the source are cut into shared blocks and the
// partial blocks around them.
#pragma once

#include <cstdint>
#include <vector>

// Where the next sample goes. Where the file system shares blocks of
// sharedBlock bytes (a power of two; 0 where it shares none), a sample of at
// least kCongruentBlocks blocks goes at the same offset within a block as it
// lies in its source (sourceOffset), up to a block less one byte after
// dataEnd, so that its whole blocks can be shared with the source. Anything
// else is packed at dataEnd: padding would buy nothing.
uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock);
// A sample of fewer blocks shares at best half of itself and still pays two
// partial blocks and the padding, which for blocks of a megabyte (ZFS
// records) would outweigh copying it.
constexpr uint64_t kCongruentBlocks = 4;

// Samples that lie in the movie as they lie in their source: each one's
// movie offset less its source offset is the same, so that their bytes, and
// those between them, move in one piece.
struct SampleSpan {
  uint64_t sourceOffset = 0;
  uint32_t size = 0;
};
struct SampleRun {
  uint64_t sourceStart = 0;
  uint64_t movieStart = 0;
  uint64_t length = 0;  // from the first sample's start to the last one's end
  std::vector<SampleSpan> samples;
};
// Adds the sample of size bytes at sourceOffset to run when it would lie in
// the movie as the run's others do (the first one always does, at the first
// place from dataEnd on); false leaves run unchanged.
bool extendRun(SampleRun& run, uint64_t dataEnd, uint32_t sharedBlock, uint64_t sourceOffset,
               uint32_t size);
// Whether the run's samples follow each other in their source and its
// length spans them.
bool isWellFormed(const SampleRun& run);

// How a run's bytes are moved: [movieStart, sharedFrom) and [sharedTo, end)
// are partial blocks, handed over from memory; the whole blocks between are
// shared with the source. With block 0 (nothing shared, or the run not lying
// a whole number of blocks from its source) the kernel copies the whole span.
struct RunSplit {
  uint64_t sharedFrom = 0;
  uint64_t sharedTo = 0;
};
// Any span of the movie, cut by block.
RunSplit splitAtBlocks(uint64_t movieStart, uint64_t length, uint32_t block);
// A run cut by the block it shares with its source: the shared one, where
// the run lies in the movie a whole number of blocks from where it lies in
// the source; otherwise none, and the kernel copies it all.
RunSplit runSplit(const SampleRun& run, uint32_t sharedBlock);
