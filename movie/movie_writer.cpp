// The movie writer: the file from its first bytes to its index, the flat
// sample list, and where each sample's bytes go.
#include "movie/movie_writer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/memory.h"

namespace {

constexpr int64_t kLargestTrackSide = 65535;  // the description's 16-bit fields

File& fileOf(MovieOutput& movie) {
  return movie.file.file;
}

// Both tracks' samples are packed or placed after the last one added,
// whichever track it belongs to.
uint64_t dataEnd(const MovieOutput& movie) {
  uint64_t end = kSampleDataOffset;
  if (!movie.samples.empty()) end = movie.samples.back().offset + movie.samples.back().size;
  const std::vector<SoundChunkRef>& chunks = movie.sound.chunks;
  if (!chunks.empty()) {
    const uint64_t bytes = uint64_t{chunks.back().sampleFrames} * bytesPerFrame(movie.sound.format);
    end = std::max(end, chunks.back().offset + bytes);
  }
  return end;
}

bool sideFits(int64_t side) {
  return side >= 1 && side <= kLargestTrackSide;
}

// The sample list grows by half at a time; when memory is too short for
// that, by a sixteenth, so that a run short of memory still indexes what it can.
template <typename Entry>
bool roomForMoreSamples(std::vector<Entry>& samples, size_t more) {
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
  SoundTrackIndex sound;
  if (movie.sound.open) {
    sound.format = movie.sound.format;
    sound.chunks = &movie.sound.chunks;
    index.sound = &sound;
  }
  Bytes moov;
  if (!buildMoov(index, moov)) return false;
  const uint64_t end = dataEnd(movie);
  const std::array<uint8_t, 16> header = mdatHeader(end - kSampleDataOffset);
  File& file = fileOf(movie);
  return file.writeAt(end, moov.data(), moov.size()) &&
         file.writeAt(kMdatHeaderOffset, header.data(), header.size()) &&
         file.truncate(end + moov.size());
}

SampleAdd sampleAddOf(RangeCopy copied) {
  switch (copied) {
    case RangeCopy::Copied:
      return SampleAdd::Written;
    case RangeCopy::ReadFailed:
      return SampleAdd::Unreadable;
    case RangeCopy::SourceEnded:
      return SampleAdd::SourceEnded;
    case RangeCopy::WriteFailed:
    case RangeCopy::Interrupted:  // not between the pieces of one sample
      break;
  }
  return SampleAdd::Refused;
}

// A sample the movie cannot take is read all the same: where its source
// fails too, that is what is told.
SampleAdd refusedAfterReading(const SampleSource& from, uint32_t size) {
  const RangeCopy read = readRange(*from.file, from.offset, from.buffer.bytes, size);
  return read == RangeCopy::Copied ? SampleAdd::Refused : sampleAddOf(read);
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
  movie.road = copyRoadInto(fileOf(movie));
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

SampleAdd addSample(MovieOutput& movie, const SampleSource& from, uint32_t size) {
  const bool fromFile = from.bytes == nullptr;
  if (fromFile && (from.file == nullptr || size > from.buffer.size)) return SampleAdd::Refused;
  const uint64_t end = dataEnd(movie);
  const uint64_t offset = placeSample(end, fromFile ? from.offset : end, size, movie.road.block);
  if (!takesSamples(movie, 1) || size == 0 || size > INT32_MAX || !clearGap(movie, offset)) {
    return fromFile ? refusedAfterReading(from, size) : SampleAdd::Refused;
  }
  const uint64_t bufferedBefore = movie.road.bufferedBytes;
  const RangeCopy copied =
      fromFile
          ? copyRange(movie.road, from.buffer, *from.file, from.offset, fileOf(movie), offset, size)
      : fileOf(movie).writeAt(offset, from.bytes, size) ? RangeCopy::Copied
                                                        : RangeCopy::WriteFailed;
  if (copied != RangeCopy::Copied) {
    forgetFailedSample(movie, offset, size);
    return sampleAddOf(copied);
  }
  indexSample(movie, offset, size);
  const bool throughMemory = !fromFile || movie.road.bufferedBytes != bufferedBefore;
  return throughMemory ? SampleAdd::Written : SampleAdd::Copied;
}

bool openSoundTrack(MovieOutput& movie, const SoundFormat& format) {
  if (!fileOf(movie).isOpen() || !hasMedia(movie) || movie.sound.open || !movie.samples.empty() ||
      !isUsableSoundFormat(format)) {
    return false;
  }
  movie.sound.open = true;
  movie.sound.format = format;
  return true;
}

// A chunk is packed after the data: a few kilobytes of sound gain nothing
// from sharing blocks with their source.
SampleAdd addSoundChunk(MovieOutput& movie, const SampleSource& from, uint32_t sampleFrames) {
  SoundTrackOutput& sound = movie.sound;
  const bool fromFile = from.bytes == nullptr;
  const uint64_t size = uint64_t{sampleFrames} * bytesPerFrame(sound.format);
  if (!sound.open || !movie.editsOpen || !fileOf(movie).isOpen() || sampleFrames == 0 ||
      size > UINT32_MAX || sampleFrames > UINT32_MAX - sound.sampleFrames ||
      (fromFile && (from.file == nullptr || size > from.buffer.size)) ||
      !roomForMoreSamples(sound.chunks, 1)) {
    return SampleAdd::Refused;
  }
  const uint64_t offset = dataEnd(movie);
  const uint64_t bufferedBefore = movie.road.bufferedBytes;
  const RangeCopy copied = fromFile ? copyRange(movie.road, from.buffer, *from.file, from.offset,
                                                fileOf(movie), offset, size)
                           : fileOf(movie).writeAt(offset, from.bytes, static_cast<size_t>(size))
                               ? RangeCopy::Copied
                               : RangeCopy::WriteFailed;
  if (copied != RangeCopy::Copied) {
    forgetFailedSample(movie, offset, size);
    return sampleAddOf(copied);
  }
  sound.chunks.push_back({offset, sampleFrames});
  sound.sampleFrames += sampleFrames;
  movie.fileEnd = std::max(movie.fileEnd, offset + size);
  const bool throughMemory = !fromFile || movie.road.bufferedBytes != bufferedBefore;
  return throughMemory ? SampleAdd::Written : SampleAdd::Copied;
}

bool sharesBlocks(const MovieOutput& movie) {
  return movie.road.kernel && movie.road.block != 0;
}

bool extendRun(const MovieOutput& movie, SampleRun& run, uint64_t sourceOffset, uint32_t size) {
  if (!movie.file.file.isOpen()) return false;
  return extendRun(run, dataEnd(movie), movie.road.block, sourceOffset, size);
}

RunSplit runSplit(const MovieOutput& movie, const SampleRun& run) {
  return runSplit(run, movie.file.file.isOpen() ? movie.road.block : 0);
}

bool addRun(MovieOutput& movie, File& source, const SampleRun& run, const uint8_t* head,
            const uint8_t* tail) {
  if (!takesSamples(movie, run.samples.size()) || !isWellFormed(run) ||
      run.movieStart < dataEnd(movie)) {
    return false;
  }
  const RunSplit split = runSplit(movie, run);
  if ((split.sharedFrom > run.movieStart && head == nullptr) ||
      (split.sharedTo < run.movieStart + run.length && tail == nullptr)) {
    return false;
  }
  if (!clearGap(movie, run.movieStart)) return false;
  const CopyOutcome moved = moveRun(fileOf(movie), run, source, head, tail, split);
  if (moved != CopyOutcome::Copied) {
    forgetFailedSample(movie, run.movieStart, run.length);
    if (moved == CopyOutcome::Unsupported) movie.road.kernel = false;
    return false;
  }
  for (const SampleSpan& sample : run.samples) {
    indexSample(movie, run.movieStart + (sample.sourceOffset - run.sourceStart), sample.size);
  }
  return true;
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
