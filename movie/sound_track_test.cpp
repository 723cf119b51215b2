// The movie's sound track beside its video: when one can be opened, what
// its tables say about the chunks written, and how long it lasts.
#include <gtest/gtest.h>

#include <cstring>

#include "movie/atoms.h"
#include "movie/movie_test_util.h"
#include "movie/movie_writer.h"
#include "tests/atom_reader.h"

namespace {

using namespace movie_testing;
using testing_support::findAtom;
using testing_support::MovieFile;
using testing_support::readMovieFile;
using testing_support::readTrackSamples;
using testing_support::TempDir;
using testing_support::TrackSamples;

// Fills a format field by field so that each case can change one thing against a little-endian,
// signed-integer, 48000 Hz default; bits is the width that carries the sample and bytes the
// container it sits in.
SoundFormat pcm(uint32_t bits, uint32_t bytes, uint32_t channels, bool bigEndian = false,
                SampleEncoding encoding = SampleEncoding::SignedInteger, uint32_t rate = 48000) {
  SoundFormat format;
  format.encoding = encoding;
  format.bitsPerSample = bits;
  format.bytesPerSample = bytes;
  format.channels = channels;
  format.sampleRate = rate;
  format.bigEndian = bigEndian;
  return format;
}

// A 1920 by 1080 movie whose time base is timeScale ticks a second and frameDuration ticks a
// frame, so setupAt(30000, 1001) runs at 29.97 frames a second and setupAt(2500, 100) at 25.
MovieSetup setupAt(int32_t timeScale, int32_t frameDuration) {
  MovieSetup setup;
  setup.timeBase = {timeScale, frameDuration};
  setup.trackSize = {1920, 1080};
  setup.codec = findCodec(18);
  return setup;
}

TEST(SoundFormats, AMovieAndAWavHoldIntegersAndFloatsAsCamerasWriteThem) {
  struct Case {
    SoundFormat format;
    bool usable;
  };
  // Each refusal trips one rule of isUsableSoundFormat: 0x80000000 is one past INT32_MAX, 48 bits
  // and 7 bits fall outside 8 to 32, unsigned is taken only in one byte and signed only from two,
  // and floats are taken only as 32 bits in 4 bytes or 64 in 8.
  const Case kCases[] = {
      {pcm(16, 2, 2), true},
      {pcm(24, 3, 4, true), true},
      {pcm(24, 4, 2), true},  // 24 bits in a 32-bit container
      {pcm(32, 4, 8), true},
      {pcm(8, 1, 1, false, SampleEncoding::UnsignedInteger), true},
      {pcm(32, 4, 2, true, SampleEncoding::Float), true},
      {pcm(64, 8, 2, false, SampleEncoding::Float), true},
      {pcm(16, 2, 64), true},
      {pcm(16, 2, 65), false},  // more channels than any recorder
      {pcm(16, 2, 0), false},
      {pcm(16, 2, 2, false, SampleEncoding::SignedInteger, 0), false},
      {pcm(16, 2, 2, false, SampleEncoding::SignedInteger, 0x80000000u), false},
      {pcm(8, 1, 2), false},  // signed 8-bit: WAV's are unsigned
      {pcm(16, 2, 2, false, SampleEncoding::UnsignedInteger), false},
      {pcm(24, 2, 2), false},  // more bits than its container
      {pcm(7, 1, 2, false, SampleEncoding::UnsignedInteger), false},
      {pcm(48, 6, 2), false},
      {pcm(24, 3, 2, false, SampleEncoding::Float), false},
      {pcm(32, 8, 2, false, SampleEncoding::Float), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isUsableSoundFormat(c.format), c.usable)
        << c.format.bitsPerSample << "/" << c.format.bytesPerSample << " x" << c.format.channels
        << " at " << c.format.sampleRate;
  }
  // Unsigned samples are silent at the middle of their range, so 8-bit silence is 0x80 while
  // signed silence is zero bytes; a frame of four 3-byte channels takes 4 x 3 = 12 bytes.
  EXPECT_EQ(silenceByte(pcm(8, 1, 1, false, SampleEncoding::UnsignedInteger)), 0x80);
  EXPECT_EQ(silenceByte(pcm(24, 3, 2)), 0);
  EXPECT_EQ(bytesPerFrame(pcm(24, 3, 4)), 12u);
}

TEST(SoundTrackDuration, IsTheSoundsLengthInTheMoviesTicksToTheNearest) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    int32_t timeScale;
    uint64_t duration;
  };
  // Each expected duration is frames times timeScale over rate, to the nearest tick: 1920 x 2500 /
  // 48000 is exactly 100, 10 x 2500 / 48000 is 0.52 and becomes 1, and a zero rate or time scale
  // gives 0. The last expected value splits frames into whole multiples of the rate and a
  // remainder, adding half the rate (24000) before dividing the remainder, so that working it out
  // does not wrap either.
  const Case kCases[] = {
      {48000, 48000, 30000, 30000},
      {1602, 48000, 30000, 1001},  // 1001.25
      {1601, 48000, 30000, 1001},  // 1000.625 rounds up
      {1920, 48000, 2500, 100},
      {1, 48000, 2500, 0},  // 0.052 of a tick
      {10, 48000, 2500, 1},
      {0, 48000, 2500, 0},
      {1000, 0, 2500, 0},
      {1000, 48000, 0, 0},
      // 24 hours at 192 kHz in a 60000 scale: no product may wrap.
      {uint64_t{192000} * 86400, 192000, 60000, uint64_t{60000} * 86400},
      {UINT64_MAX / 2, 48000, 60000,
       (UINT64_MAX / 2) / 48000 * 60000 + ((UINT64_MAX / 2) % 48000 * 60000 + 24000) / 48000},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(soundTrackDuration(c.frames, c.rate, c.timeScale), c.duration)
        << c.frames << " at " << c.rate << " in " << c.timeScale;
  }
}

// Members are destroyed in reverse order, so movie goes before path and dir.
struct SoundMovie {
  TempDir dir;
  std::string path;
  MovieOutput movie;
};

// Gives false if either the movie or its sound track fails to open; editsOpen is set before the
// sound track opens and stays set, as addSoundChunk refuses chunks while it is false (see
// RefusesChunksItCannotIndex).
bool openWithSound(SoundMovie& made, const SoundFormat& format, const MovieSetup& setup) {
  made.path = made.dir.file("two.mov");
  if (openMovie(made.movie, made.path, setup) != OpenOutcome::Opened) return false;
  made.movie.editsOpen = true;
  return openSoundTrack(made.movie, format);
}

TEST(SoundTrack, OpensOnAMovieWithMediaBeforeItsFirstSampleOnly) {
  {
    SoundMovie made;
    ASSERT_TRUE(openWithSound(made, pcm(16, 2, 2), setupAt(2500, 100)));
    EXPECT_FALSE(openSoundTrack(made.movie, pcm(16, 2, 2))) << "a second one";
  }
  {
    SoundMovie made;
    EXPECT_FALSE(openWithSound(made, pcm(16, 2, 65), setupAt(2500, 100)));
    // A refused format leaves no track marked open.
    EXPECT_FALSE(made.movie.sound.open);
  }
  {
    SoundMovie made;
    EXPECT_FALSE(openWithSound(made, pcm(16, 2, 2), setupAt(0, 100))) << "no media";
  }
  {
    SoundMovie made;
    made.path = made.dir.file("late.mov");
    ASSERT_EQ(openMovie(made.movie, made.path, setupAt(2500, 100)), OpenOutcome::Opened);
    made.movie.editsOpen = true;
    const Bytes frame = patternFrame(100, 1);
    ASSERT_TRUE(isAdded(addSample(made.movie, sampleInMemory(frame.data()), 100)));
    EXPECT_FALSE(openSoundTrack(made.movie, pcm(16, 2, 2))) << "after a sample";
  }
  MovieOutput closed;
  EXPECT_FALSE(openSoundTrack(closed, pcm(16, 2, 2))) << "no file";
}

TEST(SoundTrack, RefusesChunksItCannotIndex) {
  SoundMovie made;
  ASSERT_TRUE(openWithSound(made, pcm(24, 3, 2), setupAt(2500, 100)));
  // 600 bytes, 100 frames of 24-bit stereo at 6 bytes a frame; 0x2AAAAAAB frames would be 6 x
  // 715827883 = 4294967298 bytes, two past what 32 bits hold.
  const Bytes sound(6 * 100, 1);
  EXPECT_EQ(addSoundChunk(made.movie, sampleInMemory(sound.data()), 0), SampleAdd::Refused);
  // More bytes than a 32-bit size: 6 bytes a frame.
  EXPECT_EQ(addSoundChunk(made.movie, sampleInMemory(sound.data()), 0x2AAAAAABu),
            SampleAdd::Refused);
  // The same chunk is refused while editsOpen is cleared and accepted once it is set again.
  made.movie.editsOpen = false;
  EXPECT_EQ(addSoundChunk(made.movie, sampleInMemory(sound.data()), 100), SampleAdd::Refused);
  made.movie.editsOpen = true;
  EXPECT_EQ(addSoundChunk(made.movie, sampleInMemory(sound.data()), 100), SampleAdd::Written);
  // A file source larger than its buffer is refused before anything is read.
  File unopened;
  EXPECT_EQ(addSoundChunk(made.movie, sampleInFile(unopened, 0, {nullptr, 10}), 100),
            SampleAdd::Refused);
  // Only the one written chunk is indexed; the refused ones added nothing.
  EXPECT_EQ(made.movie.sound.chunks.size(), 1u);
  EXPECT_EQ(finishMovie(made.movie, true, nullptr), MovieFinish::Finished);
}

// The lpcm description's fields, as a reader takes them.
struct Lpcm {
  uint16_t version = 0;
  double rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint32_t flags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
};

// Takes a 72-byte sample description whose format at offset 4 is lpcm and reads its big-endian
// fields at fixed offsets; the rate's 64 bits are copied into a double, since the field holds a
// double's bit pattern, not an integer. A wrong size or format gives false with lpcm untouched;
// otherwise lpcm is filled and the result is whether the data reference index at offset 14 is 1.
bool readLpcm(const Bytes& entry, Lpcm& lpcm) {
  if (entry.size() != 72 || get32be(entry.data() + 4) != fourCC("lpcm")) return false;
  lpcm.version = static_cast<uint16_t>(get16be(entry.data() + 16));
  const uint64_t rate = get64be(entry.data() + 40);
  std::memcpy(&lpcm.rate, &rate, sizeof rate);
  lpcm.channels = get32be(entry.data() + 48);
  lpcm.bits = get32be(entry.data() + 56);
  lpcm.flags = get32be(entry.data() + 60);
  lpcm.bytesPerPacket = get32be(entry.data() + 64);
  lpcm.framesPerPacket = get32be(entry.data() + 68);
  return get16be(entry.data() + 14) == 1;  // the data reference
}

TEST(SoundTrack, ItsTablesHoldEveryChunkWhereItWasWrittenBesideTheVideo) {
  struct Case {
    SoundFormat format;
    uint32_t flags;
  };
  // Across the cases, 1 goes with float, 2 with big-endian, 4 with signed integers, and 8 is set
  // in every one.
  const Case kCases[] = {
      {pcm(16, 2, 2), 4 | 8},
      {pcm(24, 3, 4, true), 2 | 4 | 8},
      {pcm(24, 4, 2), 4 | 8},  // declared as the 32 bits it takes
      {pcm(32, 4, 2, true, SampleEncoding::Float, 96000), 1 | 2 | 8},
      {pcm(8, 1, 1, false, SampleEncoding::UnsignedInteger, 44100), 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format.bitsPerSample) + " bits, flags " +
                 std::to_string(c.flags));
    SoundMovie made;
    ASSERT_TRUE(openWithSound(made, c.format, setupAt(30000, 1001)));
    // Frames and chunks in turn, as a camera lays them, chunks of the
    // 29.97 cadence and a last one apart.
    const uint32_t kChunkFrames[] = {1602, 1602, 1601, 1602, 1601, 77};
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
    // The first five chunks sum to 8008 frames, which at 48000 Hz is exactly five video frames of
    // 1001/30000 s; with the last 77 the track holds 8085 frames, the count checked below.
    for (size_t i = 0; i < 6; ++i) {
      frames.push_back(patternFrame(300 + i, static_cast<uint32_t>(i)));
      ASSERT_TRUE(isAdded(addSample(made.movie, sampleInMemory(frames.back().data()),
                                    static_cast<uint32_t>(frames.back().size()))));
      // A chunk's bytes are its frames times bytesPerFrame, 1602 x 4 = 6408 for 16-bit stereo.
      chunks.push_back(patternFrame(kChunkFrames[i] * bytesPerFrame(c.format), 40 + i));
      ASSERT_EQ(addSoundChunk(made.movie, sampleInMemory(chunks.back().data()), kChunkFrames[i]),
                SampleAdd::Written);
    }
    ASSERT_EQ(finishMovie(made.movie, true, nullptr), MovieFinish::Finished);

    MovieFile file;
    ASSERT_TRUE(readMovieFile(made.path, file)) << file.error;
    TrackSamples video;
    TrackSamples sound;
    ASSERT_TRUE(readTrackSamples(file, video, "vide"));
    ASSERT_TRUE(readTrackSamples(file, sound, "soun"));
    ASSERT_EQ(video.samples.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(Bytes(file.bytes.begin() + video.samples[i].offset,
                      file.bytes.begin() + video.samples[i].offset + video.samples[i].size),
                frames[i]);
    }
    // Every sample is one sample frame; together they are the chunks' bytes.
    const uint32_t frameBytes = bytesPerFrame(c.format);
    Bytes written;
    // Each sample's offset is looked up on its own, so the sound read back in table order matches
    // the chunks only if every chunk was indexed where it landed between the video frames.
    for (const auto& sample : sound.samples) {
      ASSERT_EQ(sample.size, frameBytes);
      written.insert(written.end(), file.bytes.begin() + sample.offset,
                     file.bytes.begin() + sample.offset + sample.size);
    }
    Bytes expected;
    for (const Bytes& chunk : chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(sound.mediaTimeScale, c.format.sampleRate);
    EXPECT_EQ(sound.mediaDuration, 1602u * 3 + 1601 * 2 + 77);
    // One time-to-sample entry: all 8085 samples last one tick of the sample-rate time scale.
    ASSERT_EQ(sound.timeToSample.size(), 1u);
    EXPECT_EQ(sound.timeToSample[0].count, 1602u * 3 + 1601 * 2 + 77);
    EXPECT_EQ(sound.timeToSample[0].duration, 1u);

    ASSERT_EQ(sound.descriptions.size(), 1u);
    Lpcm lpcm;
    ASSERT_TRUE(readLpcm(sound.descriptions[0], lpcm));
    EXPECT_EQ(lpcm.version, 2);
    EXPECT_EQ(lpcm.rate, c.format.sampleRate);
    EXPECT_EQ(lpcm.channels, c.format.channels);
    // The description gives the container width, so 24 bits in 4 bytes read back as 32.
    EXPECT_EQ(lpcm.bits, c.format.bytesPerSample * 8);
    EXPECT_EQ(lpcm.flags, c.flags);
    EXPECT_EQ(lpcm.bytesPerPacket, frameBytes);
    EXPECT_EQ(lpcm.framesPerPacket, 1u);

    // The movie lasts as long as its longer track; the sound is track 2.
    const auto* mvhd = findAtom(file.atoms, "moov/mvhd");
    ASSERT_NE(mvhd, nullptr);
    // In a version-0 mvhd body the duration sits at offset 16 and the next track ID at 96.
    const uint8_t* body = file.bytes.data() + mvhd->bodyOffset();
    const uint64_t soundTicks = soundTrackDuration(sound.mediaDuration, c.format.sampleRate, 30000);
    // At 48000 Hz the sound's 8085 frames come to 8085 x 30000 / 48000 = 5053.125, so 5053 ticks,
    // and the video's 6 x 1001 = 6006 sets the movie's length.
    EXPECT_EQ(get32be(body + 16), std::max<uint64_t>(6 * 1001, soundTicks));
    EXPECT_EQ(get32be(body + 96), 3u) << "next track id";
  }
}

// A chunk that fails to be written is not indexed, and the next one takes
// its place: nothing of it shows in the movie.
TEST(SoundTrack, AFailedChunkLeavesNothingBehind) {
  SoundMovie made;
  ASSERT_TRUE(openWithSound(made, pcm(16, 2, 2), setupAt(2500, 100)));
  const Bytes frame = patternFrame(500, 3);
  ASSERT_TRUE(isAdded(addSample(made.movie, sampleInMemory(frame.data()), 500)));
  const Bytes lost(4 * 1920, 0x55);
  {
    // The fault plan holds only inside this block, so the chunk after it writes normally.
    testing_support::FaultPlanScope fault({FaultOp::Write, 1, false});
    EXPECT_EQ(addSoundChunk(made.movie, sampleInMemory(lost.data()), 1920), SampleAdd::Refused);
  }
  const Bytes kept = patternFrame(4 * 1920, 9);
  ASSERT_EQ(addSoundChunk(made.movie, sampleInMemory(kept.data()), 1920), SampleAdd::Written);
  ASSERT_EQ(finishMovie(made.movie, true, nullptr), MovieFinish::Finished);
  MovieFile file;
  ASSERT_TRUE(readMovieFile(made.path, file)) << file.error;
  TrackSamples sound;
  ASSERT_TRUE(readTrackSamples(file, sound, "soun"));
  // Only kept's 1920 frames are indexed; none of lost's.
  ASSERT_EQ(sound.samples.size(), 1920u);
  // The kept chunk begins right after the 500-byte video frame, where the lost one would have
  // gone.
  EXPECT_EQ(sound.samples.front().offset, kSampleDataOffset + 500);
  EXPECT_EQ(Bytes(file.bytes.begin() + sound.samples.front().offset,
                  file.bytes.begin() + sound.samples.front().offset + kept.size()),
            kept);
}

}  // namespace
