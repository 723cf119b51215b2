// Placing samples to share blocks with their source, and cutting runs of
// them by block.
#include "movie/placement.h"

namespace {

// Zero is excluded first because it would pass the mask test; block & (block - 1) clears the
// lowest set bit, so 4096 passes and 4095 does not.
bool isUsableBlock(uint32_t block) {
  return block != 0 && (block & (block - 1)) == 0;
}

// The block a run's partial blocks are cut by (see runSplit).
uint32_t cuttingBlock(const SampleRun& run, uint32_t sharedBlock) {
  // Example: block 4096, movieStart 8292, sourceStart 100 differ by 8192, two whole blocks, so
  // 4096 is used.
  if (sharedBlock == 0 || (run.movieStart - run.sourceStart) % sharedBlock != 0) return 0;
  return sharedBlock;
}

}  // namespace

uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock) {
  if (!isUsableBlock(sharedBlock) || size / kCongruentBlocks < sharedBlock) return dataEnd;
  const uint64_t mask = sharedBlock - 1;
  // Unsigned wraparound gives the padding: block 4096, dataEnd 5000 (904 into its block), source
  // 300 gives (300 - 904) & 4095 = 3492, placing it at 8492, also 300 into its block.
  return dataEnd + (((sourceOffset & mask) - (dataEnd & mask)) & mask);
}

bool extendRun(SampleRun& run, uint64_t dataEnd, uint32_t sharedBlock, uint64_t sourceOffset,
               uint32_t size) {
  if (size == 0) return false;
  // A later sample is placed after the run's end and kept only if its movie offset keeps the run's
  // fixed offset from the source.
  const uint64_t after = run.samples.empty() ? dataEnd : run.movieStart + run.length;
  const uint64_t offset = placeSample(after, sourceOffset, size, sharedBlock);
  if (run.samples.empty()) {
    run.sourceStart = sourceOffset;
    run.movieStart = offset;
  } else if (sourceOffset < run.sourceStart + run.length ||
             offset - run.movieStart != sourceOffset - run.sourceStart) {
    return false;
  }
  run.samples.push_back({sourceOffset, size});
  // Length counts source bytes from sourceStart, gaps included.
  run.length = sourceOffset + size - run.sourceStart;
  return true;
}

bool isWellFormed(const SampleRun& run) {
  if (run.samples.empty() || run.samples.front().sourceOffset != run.sourceStart) return false;
  uint64_t end = run.sourceStart;
  for (const SampleSpan& sample : run.samples) {
    if (sample.size == 0 || sample.size > INT32_MAX || sample.sourceOffset < end) return false;
    end = sample.sourceOffset + sample.size;
  }
  return end - run.sourceStart == run.length;
}

RunSplit splitAtBlocks(uint64_t movieStart, uint64_t length, uint32_t block) {
  const uint64_t end = movieStart + length;
  if (!isUsableBlock(block)) return {movieStart, end};
  const uint64_t mask = block - 1;
  // (block - low bits) & mask is 0 when movieStart is already aligned.
  const uint64_t firstBoundary = movieStart + ((block - (movieStart & mask)) & mask);
  const uint64_t lastBoundary = end & ~mask;
  // Example: block 4096, movieStart 100, length 5000: both boundaries are 4096, so nothing is
  // shared.
  if (firstBoundary >= lastBoundary) return {end, end};  // no whole block: all from memory
  return {firstBoundary, lastBoundary};
}

RunSplit runSplit(const SampleRun& run, uint32_t sharedBlock) {
  return splitAtBlocks(run.movieStart, run.length, cuttingBlock(run, sharedBlock));
}
