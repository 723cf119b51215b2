// The movie of picture and sound: each frame's time of sound right after
// the frame, the frames as the broken movie holds them, and nothing left
// where it cannot be written whole.
#include "card/sound_movie.h"

#include <gtest/gtest.h>

#include "movie/atoms.h"
#include "platform/interruption.h"
#include "tests/atom_reader.h"
#include "tests/prores_fixtures.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// Everything one test movie needs, filled by make: the clip, the shape learned from a sibling
// movie, the sound found in the broken copy, that copy's frames, a temporary folder that holds
// both movies, the broken movie's path and the picture's setup.
struct Made {
  SoundClip clip;
  SoundShape shape;
  FoundSound found;
  Recording broken;
  std::vector<PictureFrame> frames;
  TempDir dir;
  std::string source;
  MovieSetup setup;
};

// Builds the flavour's clip of 40 frames and a second clip, writes the second one whole as the
// reference, and writes the first one broken as A001C001.MOV. It then learns the shape from the
// reference and finds the sound in the broken copy. It returns false for an unknown flavour name
// or for any step that fails.
bool make(const char* name, Made& made) {
  const SoundFlavour* flavour = nullptr;
  for (const SoundFlavour& f : kSoundFlavours) {
    // If no flavour has the name, flavour stays null and make returns false before it writes
    // anything.
    if (std::string(f.name) == name) flavour = &f;
  }
  SoundClip sibling;
  if (flavour == nullptr || !makeSoundClip(*flavour, 40, 440, made.clip) ||
      !makeSoundClip(*flavour, 23, 300, sibling)) {
    return false;
  }
  writeFile(made.dir.file("sibling.mov"), sibling.picture.movie);
  // The broken copy has lost its index, so the frame spans collected below are the only way to
  // place its frames, as they would be for a rescue.
  made.broken = withTail(withIndexLost(made.clip.picture), 70000, 0);
  made.source = made.dir.file("A001C001.MOV");
  writeFile(made.source, made.broken.bytes);
  for (const FrameSpan& frame : made.broken.frames)
    made.frames.push_back({frame.offset, frame.size});
  const Bytes shot = shotPayload(shotFor(made.clip.picture));
  ShotInfo info;
  std::memcpy(info.bytes, shot.data(), sizeof info.bytes);
  made.setup = movieSetupFor(info);
  File source;
  // The conditions are checked in order, so findSound runs only once the shape is learned and the
  // source is open.
  return learnSoundShape(made.dir.file("sibling.mov"), made.shape) == ShapeOutcome::Learned &&
         source.openForReading(made.source) &&
         findSound(made.shape, made.frames, made.broken.bytes.size(), {}, gapReaderOf(source),
                   made.found) == SoundSearch::Found;
}

// Opens a fresh handle on the source for each publish. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros can only be used in functions that return void.
SoundMovieOutcome publish(Made& made, const std::string& path, SoundMovieCounts& counts) {
  File source;
  EXPECT_TRUE(source.openForReading(made.source));
  return publishSoundMovie(path, source, made.setup, made.frames, made.shape.format, made.found,
                           counts);
}

TEST(SoundMovie, LaysEachFramesSoundRightAfterIt) {
  for (const char* name : {"s24le-2ch-2997", "s16be-4ch-23976", "s24be-2ch-25-sound-first"}) {
    SCOPED_TRACE(name);
    Made made;
    ASSERT_TRUE(make(name, made));
    const std::string path = made.dir.file("r_A001C001.with-sound.MOV");
    SoundMovieCounts counts;
    ASSERT_EQ(publish(made, path, counts), SoundMovieOutcome::Published);
    // The size of one sample frame, used to turn the clip's byte count into sample frames and to
    // step between sound samples.
    const uint32_t frameBytes = bytesPerFrame(made.shape.format);
    EXPECT_EQ(counts.frames, 40u);
    EXPECT_EQ(counts.sampleFrames, made.clip.samples.size() / frameBytes);
    EXPECT_EQ(counts.unreadableFrames, 0u);

    MovieFile movie;
    ASSERT_TRUE(readMovieFile(path, movie)) << movie.error;
    TrackSamples video;
    TrackSamples sound;
    ASSERT_TRUE(readTrackSamples(movie, video, "vide"));
    ASSERT_TRUE(readTrackSamples(movie, sound, "soun"));
    ASSERT_EQ(video.samples.size(), 40u);
    std::vector<Bytes> frames;
    ASSERT_TRUE(readSampleBytes(movie, video, frames));
    EXPECT_EQ(frames, clipFrames(made.clip.picture));
    Bytes samples;
    std::vector<Bytes> soundSamples;
    ASSERT_TRUE(readSampleBytes(movie, sound, soundSamples));
    for (const Bytes& sample : soundSamples) appendBytes(samples, sample);
    EXPECT_EQ(samples, made.clip.samples);
    // After frame k, the sound from frame k's time to frame k + 1's.
    size_t at = 0;
    for (uint64_t k = 0; k < 40; ++k) {
      const uint64_t from = soundFramesThrough(made.setup.timeBase, 48000, k);
      const uint64_t to = soundFramesThrough(made.setup.timeBase, 48000, k + 1);
      // The first sound sample of frame k must start on the byte right after the video frame.
      ASSERT_EQ(sound.samples[from].offset, video.samples[k].offset + video.samples[k].size) << k;
      // Within one frame's range, each sample frame must follow the previous one with no bytes
      // between them.
      for (; at + 1 < to; ++at) {
        ASSERT_EQ(sound.samples[at + 1].offset, sound.samples[at].offset + frameBytes) << at;
      }
      at = to;
    }
    EXPECT_EQ(sound.mediaTimeScale, 48000u);
    // Each sound sample is one sample frame at 48000 Hz, so the media duration equals the count of
    // sample frames.
    EXPECT_EQ(sound.mediaDuration, counts.sampleFrames);
  }
}

// Each failure is checked in turn: a truncated source, an interruption, a failing write and a
// setup with no codec. The final listing shows that none of them left a file in the folder.
TEST(SoundMovie, IsNotLeftWhereAFrameOrTheMovieCannotBeHadWhole) {
  Made made;
  ASSERT_TRUE(make("s16le-2ch-25", made));
  const std::string path = made.dir.file("r_A001C001.with-sound.MOV");
  // The same counts are reused across every failing call, and their values are not checked.
  SoundMovieCounts counts;
  {
    // The broken movie cut before its last frame's end: it cannot be read again.
    Made cut;
    ASSERT_TRUE(make("s16le-2ch-25", cut));
    Bytes shorter = cut.broken.bytes;
    // Keeps only the first 10 bytes of the last frame, so that frame can no longer be read in
    // full.
    shorter.resize(cut.frames.back().offset + 10);
    writeFile(cut.dir.file("short.mov"), shorter);
    cut.source = cut.dir.file("short.mov");
    EXPECT_EQ(publish(cut, cut.dir.file("out.mov"), counts), SoundMovieOutcome::FrameUnreadable);
    EXPECT_FALSE(fileExists(cut.dir.file("out.mov")));
  }
  setPendingInterruption(130);
  EXPECT_EQ(publish(made, path, counts), SoundMovieOutcome::Interrupted);
  // The pending interruption is cleared so that the calls after it are not interrupted too.
  setPendingInterruption(0);
  {
    // The fault plan applies only inside this block and ends before the next publish.
    FaultPlanScope fault({FaultOp::Write, 2, true});
    EXPECT_EQ(publish(made, path, counts), SoundMovieOutcome::WriteFailed);
  }
  MovieSetup unknown = made.setup;
  // With no codec the picture cannot be held, which is the NoPicture case.
  unknown.codec = nullptr;
  File source;
  ASSERT_TRUE(source.openForReading(made.source));
  EXPECT_EQ(
      publishSoundMovie(path, source, unknown, made.frames, made.shape.format, made.found, counts),
      SoundMovieOutcome::NoPicture);
  EXPECT_EQ(listNames(made.dir.path), (std::vector<std::string>{"A001C001.MOV", "sibling.mov"}));
}

}  // namespace
