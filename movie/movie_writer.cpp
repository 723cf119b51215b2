// The movie writer: the file from its first bytes to its index, the flat
// sample list, and where each sample's bytes go.
#include "movie/movie_writer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/memory.h"

namespace {

constexpr int64_t kLargestTrackSide = 65535;  // the description's 16-bit fields

// The kernel keeps written bytes in memory until it must write them; a movie
// flushed only at its end would then be written after all the reading, where
// both could have gone on at once.
constexpr uint64_t kWritebackStep = uint64_t{32} << 20;

File& fileOf(MovieOutput& movie) {
  return movie.file.file;
}

uint64_t dataEnd(const MovieOutput& movie) {
  if (movie.samples.empty()) return kSampleDataOffset;
  return movie.samples.back().offset + movie.samples.back().size;
}

bool sideFits(int64_t side) {
  return side >= 1 && side <= kLargestTrackSide;
}

// The sample list grows by half at a time; when memory is too short for
// that, by a sixteenth, so that a run short of memory still indexes what it can.
bool roomForMoreSamples(std::vector<SampleRef>& samples, size_t more) {
  const size_t count = samples.size();
  if (samples.capacity() - count >= more) return true;
  return reserveNothrow(samples, count + std::max({count / 2, more, size_t{4096}})) ||
         reserveNothrow(samples, count + std::max(count / 16 + 1, more));
}

// Whether count more samples can be taken. The list grows before their
// bytes are written, so that a list that cannot grow costs those samples
// and nothing else; the index counts samples in 32 bits.
bool takesSamples(MovieOutput& movie, uint64_t count) {
  return movie.editsOpen && fileOf(movie).isOpen() && count <= UINT32_MAX - movie.samples.size() &&
         roomForMoreSamples(movie.samples, static_cast<size_t>(count));
}

// Zeros whatever a failed sample left between the data's end and offset.
bool clearGap(MovieOutput& movie, uint64_t offset) {
  const uint64_t end = std::min(offset, movie.fileEnd);
  static const uint8_t kZeros[4096] = {};
  for (uint64_t at = dataEnd(movie); at < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(end - at, sizeof kZeros));
    if (!fileOf(movie).writeAt(at, kZeros, count)) return false;
    at += count;
  }
  return true;
}

// A sample that failed may have left some of its bytes; they are cut off
// where the file can be shortened, and otherwise zeroed before they could
// show through a later gap.
void forgetFailedSample(MovieOutput& movie, uint64_t offset, uint64_t size) {
  movie.fileEnd = std::max(movie.fileEnd, offset + size);
  if (fileOf(movie).truncate(dataEnd(movie))) movie.fileEnd = dataEnd(movie);
}

void indexSample(MovieOutput& movie, uint64_t offset, uint32_t size) {
  movie.samples.push_back({offset, size});
  movie.fileEnd = std::max(movie.fileEnd, offset + size);
}

// Bytes that went to the movie other than by sharing blocks: once enough of
// them wait in memory, their writing to the disk is started.
void noteWritten(MovieOutput& movie, uint64_t count) {
  movie.writtenSince += count;
  if (movie.writtenSince < kWritebackStep) return;
  fileOf(movie).startWriteback(movie.writebackFrom, dataEnd(movie) - movie.writebackFrom);
  movie.writebackFrom = dataEnd(movie);
  movie.writtenSince = 0;
}

bool isUsableBlock(uint32_t block) {
  return block != 0 && (block & (block - 1)) == 0;
}

// The block a run's partial blocks are cut by: the shared one, where the
// run lies in the movie a whole number of blocks from where it lies in the
// source; otherwise none, and the kernel copies it all.
uint32_t cuttingBlock(const MovieOutput& movie, const SampleRun& run) {
  const uint32_t block = movie.sharedBlock;
  if (block == 0 || (run.movieStart - run.sourceStart) % block != 0) return 0;
  return block;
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

CopyOutcome moveRun(File& movie, const SampleRun& run, File& source, const uint8_t* head,
                    const uint8_t* tail, const RunSplit& split) {
  const uint64_t end = run.movieStart + run.length;
  const uint64_t headBytes = split.sharedFrom - run.movieStart;
  const uint64_t tailBytes = end - split.sharedTo;
  // In file order, so that the file never has a hole for a clone to fill.
  if (headBytes > 0 && !movie.writeAt(run.movieStart, head, static_cast<size_t>(headBytes))) {
    return CopyOutcome::Failed;
  }
  if (split.sharedTo > split.sharedFrom) {
    const CopyOutcome copied = copyBetween(source, run.sourceStart + headBytes, movie,
                                           split.sharedFrom, split.sharedTo - split.sharedFrom, 0);
    if (copied != CopyOutcome::Copied) return copied;
  }
  if (tailBytes > 0 && !movie.writeAt(split.sharedTo, tail, static_cast<size_t>(tailBytes))) {
    return CopyOutcome::Failed;
  }
  return CopyOutcome::Copied;
}

// The index goes after the data; the file is cut last, and only when it is
// longer than the movie (the file layer asks its length): some FAT drivers
// refuse a truncate that changes nothing, and one (fusefat) grows a file cut
// after a full disk back on its next write.
bool writeIndex(MovieOutput& movie) {
  MovieIndex index;
  index.timeScale = movie.timeScale;
  index.frameDuration = static_cast<uint32_t>(movie.frameDuration);
  index.hasTrack = hasTrack(movie);
  index.hasMedia = hasMedia(movie);
  index.width = static_cast<uint16_t>(movie.trackSize.width);
  index.height = static_cast<uint16_t>(movie.trackSize.height);
  index.codec = movie.codec;
  index.samples = &movie.samples;
  Bytes moov;
  if (!buildMoov(index, moov)) return false;
  const uint64_t end = dataEnd(movie);
  const std::array<uint8_t, 16> header = mdatHeader(end - kSampleDataOffset);
  File& file = fileOf(movie);
  return file.writeAt(end, moov.data(), moov.size()) &&
         file.writeAt(kMdatHeaderOffset, header.data(), header.size()) &&
         file.truncate(end + moov.size());
}

}  // namespace

// The file at path is never opened: the movie is written under a temporary
// name and renamed over it, so a link there is replaced, never written through.
OpenOutcome openMovie(MovieOutput& movie, const std::string& path, const MovieSetup& setup) {
  if (path.empty() || path.find('\0') != std::string::npos) return OpenOutcome::Unnamed;
  switch (beginOutput(movie.file, path)) {
    case BeginOutcome::Begun:
      break;
    case BeginOutcome::NameRefused:
      return OpenOutcome::NameRefused;
    case BeginOutcome::Refused:
    case BeginOutcome::Failed:
      return OpenOutcome::Failed;
  }
  const std::array<uint8_t, kSampleDataOffset> start = movieFileStart();
  if (!fileOf(movie).writeAt(0, start.data(), start.size())) {
    abandonOutput(movie.file);
    return OpenOutcome::Failed;
  }
  if (fileOf(movie).sharesBlocks()) movie.sharedBlock = fileOf(movie).blockSize();
  movie.timeScale = setup.timeBase.timeScale;
  movie.frameDuration = setup.timeBase.frameDuration;
  movie.trackSize = setup.trackSize;
  movie.codec = setup.codec;
  return OpenOutcome::Opened;
}

bool hasTrack(const MovieOutput& movie) {
  return sideFits(movie.trackSize.width) && sideFits(movie.trackSize.height);
}

bool hasMedia(const MovieOutput& movie) {
  return hasTrack(movie) && movie.timeScale > 0;
}

AddOutcome addSample(MovieOutput& movie, const SampleOrigin& origin, uint32_t size,
                     const uint8_t* bytes) {
  if (!takesSamples(movie, 1) || size == 0 || size > INT32_MAX) return AddOutcome::Failed;
  if (bytes == nullptr && origin.file == nullptr) return AddOutcome::Failed;
  const uint64_t end = dataEnd(movie);
  const uint64_t sourceOffset = origin.file != nullptr ? origin.offset : end;
  const uint64_t offset = placeSample(end, sourceOffset, size, movie.sharedBlock);
  if (!clearGap(movie, offset)) return AddOutcome::Failed;
  if (bytes != nullptr) {
    if (!fileOf(movie).writeAt(offset, bytes, size)) {
      forgetFailedSample(movie, offset, size);
      return AddOutcome::Failed;
    }
  } else {
    switch (
        copyBetween(*origin.file, origin.offset, fileOf(movie), offset, size, movie.sharedBlock)) {
      case CopyOutcome::Copied:
        break;
      case CopyOutcome::Unsupported:
        return AddOutcome::Unsupported;
      case CopyOutcome::Failed:
        forgetFailedSample(movie, offset, size);
        return AddOutcome::Failed;
    }
  }
  indexSample(movie, offset, size);
  // A kernel copy where blocks are shared shares the most of a sample.
  if (bytes != nullptr || movie.sharedBlock == 0) noteWritten(movie, size);
  return AddOutcome::Added;
}

uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock) {
  if (!isUsableBlock(sharedBlock) || size / kCongruentBlocks < sharedBlock) return dataEnd;
  const uint64_t mask = sharedBlock - 1;
  return dataEnd + (((sourceOffset & mask) - (dataEnd & mask)) & mask);
}

bool extendRun(const MovieOutput& movie, SampleRun& run, uint64_t sourceOffset, uint32_t size) {
  if (!movie.file.file.isOpen() || size == 0) return false;
  const uint64_t after = run.samples.empty() ? dataEnd(movie) : run.movieStart + run.length;
  const uint64_t offset = placeSample(after, sourceOffset, size, movie.sharedBlock);
  if (run.samples.empty()) {
    run.sourceStart = sourceOffset;
    run.movieStart = offset;
  } else if (sourceOffset < run.sourceStart + run.length ||
             offset - run.movieStart != sourceOffset - run.sourceStart) {
    return false;
  }
  run.samples.push_back({sourceOffset, size});
  run.length = sourceOffset + size - run.sourceStart;
  return true;
}

RunSplit splitAtBlocks(uint64_t movieStart, uint64_t length, uint32_t block) {
  const uint64_t end = movieStart + length;
  if (!isUsableBlock(block)) return {movieStart, end};
  const uint64_t mask = block - 1;
  const uint64_t firstBoundary = movieStart + ((block - (movieStart & mask)) & mask);
  const uint64_t lastBoundary = end & ~mask;
  if (firstBoundary >= lastBoundary) return {end, end};  // no whole block: all from memory
  return {firstBoundary, lastBoundary};
}

RunSplit runSplit(const MovieOutput& movie, const SampleRun& run) {
  const uint32_t block = movie.file.file.isOpen() ? cuttingBlock(movie, run) : 0;
  return splitAtBlocks(run.movieStart, run.length, block);
}

AddOutcome addRun(MovieOutput& movie, File& source, const SampleRun& run, const uint8_t* head,
                  const uint8_t* tail) {
  if (!takesSamples(movie, run.samples.size()) || !isWellFormed(run) ||
      run.movieStart < dataEnd(movie)) {
    return AddOutcome::Failed;
  }
  const uint32_t block = cuttingBlock(movie, run);
  const RunSplit split = splitAtBlocks(run.movieStart, run.length, block);
  if ((split.sharedFrom > run.movieStart && head == nullptr) ||
      (split.sharedTo < run.movieStart + run.length && tail == nullptr)) {
    return AddOutcome::Failed;
  }
  if (!clearGap(movie, run.movieStart)) return AddOutcome::Failed;
  switch (moveRun(fileOf(movie), run, source, head, tail, split)) {
    case CopyOutcome::Copied:
      break;
    case CopyOutcome::Unsupported:
      forgetFailedSample(movie, run.movieStart, run.length);
      return AddOutcome::Unsupported;
    case CopyOutcome::Failed:
      forgetFailedSample(movie, run.movieStart, run.length);
      return AddOutcome::Failed;
  }
  for (const SampleSpan& sample : run.samples) {
    indexSample(movie, run.movieStart + (sample.sourceOffset - run.sourceStart), sample.size);
  }
  noteWritten(movie, block != 0 ? run.length - (split.sharedTo - split.sharedFrom) : run.length);
  return AddOutcome::Added;
}

MovieFinish finishMovie(MovieOutput& movie, bool complete, PendingOutput* handOver) {
  if (!movie.file.isBegun()) return MovieFinish::Finished;
  const bool written = fileOf(movie).isOpen() && writeIndex(movie);
  if (handOver != nullptr) {
    *handOver = std::move(movie.file);
    return written ? MovieFinish::Finished : MovieFinish::WriteFailed;
  }
  if (!written) {
    abandonOutput(movie.file);
    return MovieFinish::WriteFailed;
  }
  switch (commitOutput(movie.file, complete)) {
    case CommitOutcome::Published:
      return MovieFinish::Finished;
    case CommitOutcome::NotFlushed:
      return MovieFinish::NotFlushed;
    case CommitOutcome::KeptExisting:
      return MovieFinish::KeptExisting;
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
    case CommitOutcome::NameRefused:
    case CommitOutcome::Interrupted:
      return MovieFinish::WriteFailed;
  }
  return MovieFinish::WriteFailed;
}
