// The in-movie sound's step; see sound_step.h. What it reads: the
// reference's index once, the tool's log, the rebuilt movie's index, a few
// headers between the frames, and the sound itself; the frames only when
// the movie of picture and sound is asked for, to copy them.
#include "card/sound_step.h"

#include <algorithm>

#include "card/atom_walk.h"
#include "card/movie_shape.h"
#include "card/paths.h"
#include "card/sound_finder.h"
#include "card/sound_movie.h"
#include "card/sound_wav.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// The places a summary names one by one; the rest are counted.
constexpr size_t kMostGapsSaid = 5;
// A log larger than this is not the tool's lines for one clip.
constexpr uint64_t kLargestLog = 1ull << 30;

// The words that follow "it" in takeSoundLike's message; "cannot serve" covers any value outside
// the listed outcomes.
const char* shapeProblem(ShapeOutcome outcome) {
  switch (outcome) {
    case ShapeOutcome::Learned:
      return "";
    case ShapeOutcome::Unreadable:
      return "cannot be read";
    case ShapeOutcome::NoIndex:
      return "is not an intact movie (no whole index)";
    case ShapeOutcome::NoVideo:
      return "is not a movie with a picture";
    case ShapeOutcome::NoSound:
      return "has no sound track";
    case ShapeOutcome::UnsupportedSound:
      return "has sound of a kind the rescue does not write (compressed, or an unusual PCM)";
    case ShapeOutcome::TablesBroken:
      return "has sample tables that do not read whole";
    case ShapeOutcome::TooShort:
      return "is too short to show how its sound lies (fewer than two frames)";
  }
  return "cannot serve";
}

// The next candidate learned, if there is one left.
bool learnNext(SoundReferences& references) {
  // tried advances before the checks, so each candidate is tried at most once, and one that fails
  // is skipped for good.
  while (references.tried < references.candidates.size()) {
    const SoundReferences::Candidate& candidate = references.candidates[references.tried++];
    // Candidates found without knowing they are intact must pass checkMovie before they are
    // learned.
    if (candidate.checkIntact && checkMovie(candidate.path).shape != MovieShape::Intact) continue;
    SoundShape shape;
    if (learnSoundShape(candidate.path, shape) != ShapeOutcome::Learned) continue;
    references.learned.emplace_back(candidate.path, std::move(shape));
    return true;
  }
  return false;
}

// The first reference whose frames last as long as the picture's.
const std::pair<std::string, SoundShape>* referenceFor(SoundReferences& references,
                                                       const TimeBase& picture) {
  // References already learned are reused for every clip; a new candidate is learned only once
  // none of them matches the frame rate.
  for (size_t i = 0;; ++i) {
    // At the end of learned, learnNext either appends the next learned reference at index i or
    // reports that none is left.
    if (i == references.learned.size() && !learnNext(references)) return nullptr;
    // The pointer is into learned and stays good only until something more is appended to it.
    if (sameFrameRate(references.learned[i].second, picture)) return &references.learned[i];
  }
}

// The rebuilt movie's picture as the tool wrote it: its time base, size and
// codec, so that the movie of picture and sound carries the same track.
bool readPicture(const std::string& path, MovieSetup& setup) {
  // Reads the rebuilt movie's index, then takes the first video track that has a sample table.
  File file;
  TopLevelWalk walk;
  Bytes index;
  if (!file.openForReading(path) || !walkTopLevelAtoms(file, walk) ||
      readMovieIndex(file, walk, index) != IndexRead::Read) {
    return false;
  }
  for (const TrackBoxes& track : findTracks(index)) {
    if (track.handler != fourCC("vide") || !track.hasSampleTable) continue;
    uint32_t duration = 0;
    AtomSpan description;
    if (!firstSampleDuration(index, track.stbl, duration) ||
        !firstSampleDescription(index, track.stbl, description) ||
        track.mediaTimeScale > INT32_MAX || duration > INT32_MAX) {
      return false;
    }
    // For example, media time scale 30000 and a first sample lasting 1001 give the 30000/1001 time
    // base.
    setup.timeBase = {static_cast<int32_t>(track.mediaTimeScale), static_cast<int32_t>(duration)};
    setup.trackSize = {track.width, track.height};
    setup.codec = nullptr;
    // Every codec id from -128 to 127 is tried; the first whose type matches the description's is
    // kept, and setup.codec stays null when none matches.
    for (int id = -128; id <= 127 && setup.codec == nullptr; ++id) {
      const CodecEntry* codec = findCodec(static_cast<int8_t>(id));
      if (codec != nullptr && codec->codecType == description.type) setup.codec = codec;
    }
    // A zero time scale fails here, as does a file with no usable video track below.
    return setup.timeBase.timeScale > 0;
  }
  return false;
}

bool readLog(const std::string& path, std::string& text) {
  uint64_t size = 0;
  File log;
  // The size check comes before any allocation, so a huge file is refused without trying to hold
  // it.
  if (!fileSize(path, size) || size > kLargestLog || !log.openForReading(path)) return false;
  if (!reserveNothrow(text, static_cast<size_t>(size))) return false;
  text.resize(static_cast<size_t>(size));
  const ReadResult got = log.readAt(0, &text[0], text.size());
  // A short read counts as failure, so text is used only when whole.
  return !got.failed && got.count == text.size();
}

// Each place the sound is not the recording's own, by the frame it follows.
void sayGaps(const FoundSound& found, const std::vector<PictureFrame>& frames, MovieSound& sound) {
  // gapsTotal counts every note, but gaps keeps only the first kMostGapsSaid.
  for (const SoundNote& note : found.notes) {
    ++sound.gapsTotal;
    if (sound.gaps.size() == kMostGapsSaid) continue;
    // frames are ordered by offset; lower_bound finds the first frame at or after the note. A note
    // between frames 2 and 3 gives index 3, the number of frames before it.
    const auto after =
        std::lower_bound(frames.begin(), frames.end(), note.offset,
                         [](const PictureFrame& frame, uint64_t at) { return frame.offset < at; });
    // The first field is true unless the note is doubtful.
    sound.gaps.push_back({note.kind != NoteKind::Doubtful,
                          static_cast<uint64_t>(after - frames.begin()), note.sampleFrames});
  }
}

}  // namespace

std::string takeSoundLike(const std::string& path, SoundReferences& references) {
  const EntryInfo entry = inspectEntry(path);
  // When the look itself failed, learning is still tried, so its outcome gives the message.
  if (!entry.exists && !entry.lookFailed) return path + ": no such file";
  SoundShape shape;
  const ShapeOutcome outcome = learnSoundShape(path, shape);
  if (outcome != ShapeOutcome::Learned) {
    return path + " cannot serve as --sound-like: it " + shapeProblem(outcome);
  }
  // The named reference goes into learned ahead of every candidate, so it is tried first for each
  // clip.
  references.learned.emplace_back(path, std::move(shape));
  return "";
}

void addSoundCandidate(SoundReferences& references, const std::string& path, bool checkIntact) {
  references.candidates.push_back({path, checkIntact});
}

void rescueMovieSound(const std::string& folder, const std::string& movieName,
                      const ClipReport& report, bool withSound, SoundReferences& references,
                      MovieSound& sound) {
  // Every early return leaves the other fields at their defaults, with only result set.
  sound = MovieSound{};
  MovieSetup picture;
  // The picture is read from the tool's rebuilt movie, named "r_" plus the clip's name.
  if (!readPicture(joinPath(folder, "r_" + movieName), picture)) {
    sound.result = MovieSoundResult::PictureUnread;
    return;
  }
  const auto* reference = referenceFor(references, picture.timeBase);
  if (reference == nullptr) {
    // NoReference when no reference was learned at all; OtherRate when some were but none matches
    // this picture's frame rate.
    sound.result =
        references.learned.empty() ? MovieSoundResult::NoReference : MovieSoundResult::OtherRate;
    return;
  }
  const SoundShape& shape = reference->second;
  sound.reference = reference->first;
  sound.sampleRate = shape.format.sampleRate;
  sound.channels = shape.format.channels;
  sound.bits = shape.format.bitsPerSample;

  std::string lines;
  std::vector<PictureFrame> frames;
  std::vector<ByteRange> unreadable;
  // The log must be complete and parse into frames; when the report knows the frame count, the
  // frames read must match it.
  if (!report.logComplete || !readLog(report.logPath, lines) ||
      !readToolFrames(lines, report.sourceSize, frames, unreadable) ||
      (report.framesKnown && frames.size() != report.frames)) {
    sound.result = MovieSoundResult::LogUnread;
    return;
  }
  // The log text is no longer needed once the frames are read; assigning an empty string gives up
  // its memory.
  lines = std::string();
  File source;
  if (!source.openForReading(joinPath(folder, movieName))) {
    sound.result = MovieSoundResult::NoneFits;
    return;
  }
  FoundSound found;
  // The search reads the original movie's bytes between the frames, which the tool left untouched.
  switch (findSound(shape, frames, report.sourceSize, unreadable, gapReaderOf(source), found)) {
    case SoundSearch::Found:
      break;
    case SoundSearch::NoFrames:
    case SoundSearch::NothingFits:
      sound.result = MovieSoundResult::NoneFits;
      return;
  }
  sound.sampleFrames = found.sampleFrames;
  sound.missingFrames = found.missingFrames;
  sound.doubtfulFrames = found.doubtfulFrames;
  sayGaps(found, frames, sound);

  sound.wavName = soundWavName(movieName);
  SoundWavCounts counts;
  switch (publishSoundWav(joinPath(folder, sound.wavName), source, shape.format, found, counts)) {
    case SoundWavPublished::Published:
      break;
    case SoundWavPublished::NotFlushed:
      sound.movieNotFlushed = true;
      break;
    case SoundWavPublished::NotBegun:
    case SoundWavPublished::WriteFailed:
    case SoundWavPublished::NotPublished:
      sound.result = MovieSoundResult::WavFailed;
      return;
    case SoundWavPublished::Interrupted:
      sound.result = MovieSoundResult::Interrupted;
      return;
  }
  // Sound that the search placed but that could not be read is silence in
  // the WAV, and in the movie alike.
  sound.missingFrames += counts.unreadableFrames;
  // Rescued is set before the movie of picture and sound; a failure there replaces it with
  // MovieFailed or Interrupted, though the WAV is already published.
  sound.result = MovieSoundResult::Rescued;
  if (!withSound) return;
  sound.movieName = soundMovieName(movieName);
  SoundMovieCounts movieCounts;
  // The movie reuses the rebuilt picture's time base, size and codec, with the frames taken from
  // the log.
  switch (publishSoundMovie(joinPath(folder, sound.movieName), source, picture, frames,
                            shape.format, found, movieCounts)) {
    case SoundMovieOutcome::Published:
      return;
    case SoundMovieOutcome::NotFlushed:
      sound.movieNotFlushed = true;
      return;
    case SoundMovieOutcome::NoPicture:
    case SoundMovieOutcome::NotBegun:
    case SoundMovieOutcome::FrameUnreadable:
    case SoundMovieOutcome::WriteFailed:
      sound.result = MovieSoundResult::MovieFailed;
      return;
    case SoundMovieOutcome::Interrupted:
      sound.result = MovieSoundResult::Interrupted;
      return;
  }
}
