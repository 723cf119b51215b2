// The movie of picture and sound; see sound_movie.h.
#include "card/sound_movie.h"

#include <algorithm>
#include <vector>

#include "platform/interruption.h"
#include "platform/memory.h"

namespace {

// Silence goes in from memory, a piece at a time.
constexpr size_t kSilencePiece = 1 << 20;

// The sound pieces, walked a chunk at a time.
struct SoundCursor {
  const std::vector<SoundPiece>& pieces;
  size_t piece = 0;
  uint64_t into = 0;  // sample frames of the piece already written
  uint64_t written = 0;
};

enum class Step { Done, Failed, Interrupted };

Step addSilence(MovieOutput& movie, const std::vector<uint8_t>& zeros, uint64_t frames,
                uint32_t frameBytes) {
  const uint64_t perPiece = zeros.size() / frameBytes;
  for (uint64_t left = frames; left > 0;) {
    const uint64_t count = std::min(left, perPiece);
    if (!isAdded(
            addSoundChunk(movie, sampleInMemory(zeros.data()), static_cast<uint32_t>(count)))) {
      return Step::Failed;
    }
    left -= count;
  }
  return Step::Done;
}

// The sound up to sample frame until, in chunks cut where the pieces and
// the frames' times end; sound that cannot be read is silence.
Step addSoundUntil(MovieOutput& movie, File& source, SoundCursor& cursor, uint64_t until,
                   const std::vector<uint8_t>& zeros, std::vector<uint8_t>& buffer,
                   uint32_t frameBytes, SoundMovieCounts& counts) {
  while (cursor.written < until && cursor.piece < cursor.pieces.size()) {
    const SoundPiece& piece = cursor.pieces[cursor.piece];
    // A chunk is at most a buffer's worth, so that any chunk can go
    // through it where the kernel cannot copy.
    const uint64_t count = std::min({piece.sampleFrames - cursor.into, until - cursor.written,
                                     uint64_t{buffer.size() / frameBytes}});
    Step step = Step::Done;
    if (piece.kind == PieceKind::Silence) {
      step = addSilence(movie, zeros, count, frameBytes);
    } else {
      const uint64_t offset = piece.sourceOffset + cursor.into * frameBytes;
      const SampleSource from = sampleInFile(source, offset, {buffer.data(), buffer.size()});
      switch (addSoundChunk(movie, from, static_cast<uint32_t>(count))) {
        case SampleAdd::Copied:
        case SampleAdd::Written:
          break;
        case SampleAdd::Unreadable:
        case SampleAdd::SourceEnded:
          counts.unreadableFrames += count;
          step = addSilence(movie, zeros, count, frameBytes);
          break;
        case SampleAdd::Refused:
          step = Step::Failed;
          break;
      }
    }
    if (step != Step::Done) return step;
    cursor.written += count;
    cursor.into += count;
    if (cursor.into == piece.sampleFrames) {
      ++cursor.piece;
      cursor.into = 0;
    }
  }
  return Step::Done;
}

// A frame the picture holds that cannot be read again, or written, leaves
// no movie: one without it would put the sound out of step.
SoundMovieOutcome addFrame(MovieOutput& movie, File& source, const PictureFrame& frame,
                           std::vector<uint8_t>& buffer) {
  const SampleSource from = sampleInFile(source, frame.offset, {buffer.data(), buffer.size()});
  switch (addSample(movie, from, frame.size)) {
    case SampleAdd::Copied:
    case SampleAdd::Written:
      return SoundMovieOutcome::Published;
    case SampleAdd::Unreadable:
    case SampleAdd::SourceEnded:
      return SoundMovieOutcome::FrameUnreadable;
    case SampleAdd::Refused:
      break;
  }
  return SoundMovieOutcome::WriteFailed;
}

SoundMovieOutcome outcomeOf(Step step) {
  switch (step) {
    case Step::Done:
      return SoundMovieOutcome::Published;
    case Step::Interrupted:
      return SoundMovieOutcome::Interrupted;
    case Step::Failed:
      break;
  }
  return SoundMovieOutcome::WriteFailed;
}

// A buffer for the largest frame, which goes through memory whole where
// the kernel cannot copy it; sound goes in chunks of at most its size.
size_t largestSample(const std::vector<PictureFrame>& frames) {
  size_t largest = kSilencePiece;
  for (const PictureFrame& frame : frames) largest = std::max<size_t>(largest, frame.size);
  return largest;
}

SoundMovieOutcome finished(MovieOutput& movie) {
  switch (finishMovie(movie, true, nullptr)) {
    case MovieFinish::Finished:
      return SoundMovieOutcome::Published;
    case MovieFinish::NotFlushed:
      return SoundMovieOutcome::NotFlushed;
    case MovieFinish::WriteFailed:
    case MovieFinish::KeptExisting:
      break;
  }
  return SoundMovieOutcome::WriteFailed;
}

}  // namespace

MovieSetup movieSetupFor(const ShotInfo& shot) {
  MovieSetup setup;
  setup.timeBase = chooseTimeBase(shot.frameRate());
  setup.trackSize = chooseTrackSize(shot.width(), shot.height(), shot.flags());
  setup.codec = findCodec(shot.codecId());
  return setup;
}

uint64_t soundFramesThrough(const TimeBase& timeBase, uint32_t rate, uint64_t frames) {
  if (timeBase.timeScale <= 0 || timeBase.frameDuration <= 0) return 0;
  const uint64_t scale = static_cast<uint64_t>(timeBase.timeScale);
  const uint64_t ticks = frames * static_cast<uint64_t>(timeBase.frameDuration);
  return ticks / scale * rate + (ticks % scale * rate + scale / 2) / scale;
}

SoundMovieOutcome publishSoundMovie(const std::string& path, File& source, const MovieSetup& setup,
                                    const std::vector<PictureFrame>& frames,
                                    const SoundFormat& format, const FoundSound& found,
                                    SoundMovieCounts& counts) {
  counts = SoundMovieCounts{};
  if (setup.codec == nullptr) return SoundMovieOutcome::NoPicture;
  MovieOutput movie;
  switch (openMovie(movie, path, setup)) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::Unnamed:
    case OpenOutcome::NameRefused:
    case OpenOutcome::Failed:
      return SoundMovieOutcome::NotBegun;
  }
  if (!hasMedia(movie) || !openSoundTrack(movie, format)) {
    abandonOutput(movie.file);
    return SoundMovieOutcome::NoPicture;
  }
  movie.editsOpen = true;
  const uint32_t frameBytes = bytesPerFrame(format);
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> zeros;
  const size_t largest = largestSample(frames);
  if (!reserveNothrow(buffer, largest) || !reserveNothrow(zeros, kSilencePiece)) {
    abandonOutput(movie.file);
    return SoundMovieOutcome::WriteFailed;
  }
  buffer.resize(largest);
  zeros.assign(kSilencePiece - kSilencePiece % frameBytes, silenceByte(format));
  SoundCursor cursor{found.pieces};
  SoundMovieOutcome written = SoundMovieOutcome::Published;
  for (uint64_t k = 0; k < frames.size() && written == SoundMovieOutcome::Published; ++k) {
    if (pendingInterruption() != 0) {
      written = SoundMovieOutcome::Interrupted;
      break;
    }
    written = addFrame(movie, source, frames[k], buffer);
    if (written != SoundMovieOutcome::Published) break;
    const uint64_t until = soundFramesThrough(setup.timeBase, format.sampleRate, k + 1);
    written =
        outcomeOf(addSoundUntil(movie, source, cursor, until, zeros, buffer, frameBytes, counts));
  }
  // Sound past the last frame's time (the search rounds at the reference's
  // frame rate) goes after it.
  if (written == SoundMovieOutcome::Published) {
    written = outcomeOf(
        addSoundUntil(movie, source, cursor, UINT64_MAX, zeros, buffer, frameBytes, counts));
  }
  if (written != SoundMovieOutcome::Published) {
    abandonOutput(movie.file);
    return written;
  }
  counts.frames = movie.samples.size();
  counts.sampleFrames = movie.sound.sampleFrames;
  return finished(movie);
}
