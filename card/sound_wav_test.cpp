// The rescued sound as a WAV: its header for each format, its samples in
// the WAV's order, read back by ffmpeg, MediaInfo and GStreamer against the
// intact movie's sound.
#include "card/sound_wav.h"

#include <gtest/gtest.h>

#include "driver/listing.h"
#include "platform/interruption.h"
#include "tests/ffprobe.h"
#include "tests/prores_fixtures.h"
#include "tests/sound_readers.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// Builds a format for the header and sample tests with the rate fixed at 48000, so every expected
// byte rate below is 48000 times the frame's bytes; bits and bytes are given apart so that a
// 24-bit sample held in a 4-byte container can be described.
SoundFormat pcm(uint32_t bits, uint32_t bytes, uint32_t channels, bool bigEndian = false,
                SampleEncoding encoding = SampleEncoding::SignedInteger) {
  SoundFormat format;
  format.encoding = encoding;
  format.bitsPerSample = bits;
  format.bytesPerSample = bytes;
  format.channels = channels;
  format.sampleRate = 48000;
  format.bigEndian = bigEndian;
  return format;
}

// Each case checks both names against the listing's ignore rule and feeds them to considerEntry,
// which must fill neither the movie nor the first WAV; the name without an extension shows that
// the with-sound movie then takes ".mov".
TEST(SoundWavNames, StayOutOfEveryListingOfTheCamerasFiles) {
  const struct {
    const char* movie;
    const char* wav;
    const char* withSound;
  } kCases[] = {
      {"A001C001.MOV", "r_A001C001.sound.wav", "r_A001C001.with-sound.MOV"},
      {"clip.take2.mov", "r_clip.take2.sound.wav", "r_clip.take2.with-sound.mov"},
      {"noextension", "r_noextension.sound.wav", "r_noextension.with-sound.mov"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(soundWavName(c.movie), c.wav);
    EXPECT_EQ(soundMovieName(c.movie), c.withSound);
    EXPECT_TRUE(isIgnoredByListing(soundWavName(c.movie)));
    EXPECT_TRUE(isIgnoredByListing(soundMovieName(c.movie)));
    // The listing's rules take neither as the camera's movie or audio.
    SourceFiles files;
    // Both outputs go into one SourceFiles, as they would lie together in a clip folder.
    considerEntry(files, soundWavName(c.movie));
    considerEntry(files, soundMovieName(c.movie));
    EXPECT_EQ(files.movieName, "");
    EXPECT_EQ(files.firstWavName, "");
  }
}

// One expected fmt chunk: tag, fmtSize and container bits are checked for every format, while
// validBits, mask and subFormat are read only where fmtSize is 40.
struct HeaderCase {
  SoundFormat format;
  uint16_t tag;
  uint32_t fmtSize;
  uint16_t containerBits;
  uint16_t validBits;  // extensible only
  uint32_t mask;       // extensible only
  uint16_t subFormat;  // extensible only
};

TEST(SoundWavHeaders, DescribeEachFormatAsWavReadersExpect) {
  // In this table, 8- and 16-bit integers on one or two channels keep the plain 16-byte chunk with
  // tag 1. Two-channel float keeps tag 3 with an 18-byte chunk. 24 bits, a 24-in-32 container,
  // four channels or six float channels take tag 0xFFFE with a 40-byte chunk, whose subFormat
  // repeats the plain tag (1 for integers, 3 for float). Stereo gets mask 0x3, mono 0x4, four and
  // six channels 0. Big-endian sources get the same headers as little-endian ones.
  const HeaderCase kCases[] = {
      {pcm(16, 2, 2), 1, 16, 16, 0, 0, 0},
      {pcm(16, 2, 1), 1, 16, 16, 0, 0, 0},
      {pcm(8, 1, 2, false, SampleEncoding::UnsignedInteger), 1, 16, 8, 0, 0, 0},
      {pcm(24, 3, 2), 0xFFFE, 40, 24, 24, 0x3, 1},
      {pcm(24, 3, 1), 0xFFFE, 40, 24, 24, 0x4, 1},
      {pcm(16, 2, 4, true), 0xFFFE, 40, 16, 16, 0, 1},
      {pcm(24, 4, 2), 0xFFFE, 40, 32, 24, 0x3, 1},
      {pcm(32, 4, 2, true, SampleEncoding::Float), 3, 18, 32, 0, 0, 0},
      {pcm(32, 4, 6, false, SampleEncoding::Float), 0xFFFE, 40, 32, 32, 0, 3},
  };
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format.bitsPerSample) + " bits, " +
                 std::to_string(c.format.channels) + " channels");
    // One second of samples at 48000 frames.
    const uint64_t data = 48000 * bytesPerFrame(c.format);
    const Bytes header = soundWavHeader(c.format, data);
    // The header is 12 bytes of RIFF and WAVE, a 36-byte JUNK chunk, the fmt chunk with its 8-byte
    // head, and the data chunk's 8-byte head: 80 bytes for 16-bit stereo, 104 for a 40-byte
    // extensible chunk.
    ASSERT_EQ(header.size(), 12 + 36 + 8 + c.fmtSize + 8);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
    // RIFF's size counts everything after its own first 8 bytes, header and data alike.
    EXPECT_EQ(get32le(header.data() + 4), header.size() - 8 + data);
    EXPECT_EQ(std::string(header.begin() + 8, header.begin() + 16), "WAVEJUNK");
    // The fmt chunk begins right after the 36-byte JUNK chunk, at 12 + 36.
    const uint8_t* fmt = header.data() + 48;
    EXPECT_EQ(std::string(fmt, fmt + 4), "fmt ");
    EXPECT_EQ(get32le(fmt + 4), c.fmtSize);
    EXPECT_EQ(get16le(fmt + 8), c.tag);
    EXPECT_EQ(get16le(fmt + 10), c.format.channels);
    EXPECT_EQ(get32le(fmt + 12), 48000u);
    EXPECT_EQ(get32le(fmt + 16), 48000 * bytesPerFrame(c.format));
    EXPECT_EQ(get16le(fmt + 20), bytesPerFrame(c.format));
    EXPECT_EQ(get16le(fmt + 22), c.containerBits);
    // A chunk of 18 bytes or more carries the count of extension bytes after it: 0 for 18, 22 for
    // 40.
    if (c.fmtSize >= 18) {
      EXPECT_EQ(get16le(fmt + 24), c.fmtSize - 18);
    }
    if (c.fmtSize == 40) {
      EXPECT_EQ(get16le(fmt + 26), c.validBits);
      EXPECT_EQ(get32le(fmt + 28), c.mask);
      EXPECT_EQ(get16le(fmt + 32), c.subFormat);
    }
    // The data chunk follows fmt's 8-byte head and its fmtSize bytes of body.
    const uint8_t* dataHead = fmt + 8 + c.fmtSize;
    EXPECT_EQ(std::string(dataHead, dataHead + 4), "data");
    EXPECT_EQ(get32le(dataHead + 4), data);
  }
}

// RIFF's sizes are 32 bits: past them, the same header's room holds RF64's
// 64-bit sizes.
TEST(SoundWavHeaders, BecomeRf64WhereTheRiffSizeWouldPass4GiB) {
  const SoundFormat stereo = pcm(16, 2, 2);
  const uint64_t headerBytes = soundWavHeader(stereo, 0).size();
  // The data length whose RIFF size (header bytes less 8, plus data) is exactly UINT32_MAX: for
  // 16-bit stereo's 80-byte header it is UINT32_MAX - 72, an odd number.
  const uint64_t largest = UINT32_MAX - (headerBytes - 8);
  // RIFF's size is even (the data is padded to an even length): 2^32 - 2 is
  // the largest it takes.
  EXPECT_FALSE(needsRf64(stereo, largest - 1));
  EXPECT_FALSE(needsRf64(stereo, largest - 2));
  EXPECT_TRUE(needsRf64(stereo, largest));  // odd: its pad byte takes it past
  EXPECT_TRUE(needsRf64(stereo, largest + 1));
  // largest - 1 is even, so the RIFF size is 72 + largest - 1 = UINT32_MAX - 1, the largest that
  // still fits.
  const Bytes small = soundWavHeader(stereo, largest - 1);
  EXPECT_EQ(std::string(small.begin(), small.begin() + 4), "RIFF");
  EXPECT_EQ(get32le(small.data() + 4), UINT32_MAX - 1);
  // 6 GiB of data, well past what RIFF's 32-bit sizes can hold.
  const uint64_t data = uint64_t{6} << 30;
  const Bytes large = soundWavHeader(stereo, data);
  // The RF64 header has the same length as the RIFF one: the JUNK chunk's room has become ds64.
  ASSERT_EQ(large.size(), headerBytes);
  EXPECT_EQ(std::string(large.begin(), large.begin() + 4), "RF64");
  // In RF64 the 32-bit sizes read UINT32_MAX and the real ones sit in ds64 as 64-bit values read
  // in two little-endian halves: the RIFF size at 20, the data size at 28, the frame count at 36,
  // here data / 4 for 16-bit stereo's 4-byte frames.
  EXPECT_EQ(get32le(large.data() + 4), UINT32_MAX);
  EXPECT_EQ(std::string(large.begin() + 12, large.begin() + 16), "ds64");
  EXPECT_EQ(get32le(large.data() + 20) | uint64_t{get32le(large.data() + 24)} << 32,
            headerBytes - 8 + data);
  EXPECT_EQ(get32le(large.data() + 28) | uint64_t{get32le(large.data() + 32)} << 32, data);
  EXPECT_EQ(get32le(large.data() + 36) | uint64_t{get32le(large.data() + 40)} << 32, data / 4);
  // The header's last 4 bytes are the data chunk's size, also UINT32_MAX.
  EXPECT_EQ(get32le(large.data() + headerBytes - 4), UINT32_MAX);

  // ffprobe takes a sparse RF64 file's length from its ds64.
  TempDir dir;
  // The file is written sparse: the header, then a hole up to its full length, so no 6 GiB of
  // samples are written.
  ASSERT_TRUE(writeSparse(dir.file("large.wav"), {{0, large}}, headerBytes + data));
  std::string probed;
  ASSERT_EQ(runShell("ffprobe -v error -show_entries stream=codec_name,duration_ts -of csv=p=0 " +
                         shellQuote(dir.file("large.wav")),
                     &probed),
            0);
  // duration_ts is in frames, so it must equal data / 4.
  EXPECT_EQ(probed, "pcm_s16le," + std::to_string(data / 4) + "\n");
}

// What one rescue leaves for the sound tests: the intact clip to compare against, the sound the
// search found, the shape learned from a sibling, and the temporary folder holding the broken
// source movie at source.
struct Rescued {
  SoundClip clip;
  FoundSound found;
  SoundShape shape;
  TempDir dir;
  std::string source;
};

// Two clips of the flavour are made: the second is written whole as sibling.mov, from which
// learnSoundShape learns the shape; the first's picture, its index lost and a tail added, is
// written as A001C001.MOV and searched. True only when both clips are made, the shape is learned,
// the source opens and findSound reports Found.
bool rescue(const SoundFlavour& flavour, Rescued& rescued) {
  SoundClip sibling;
  if (!makeSoundClip(flavour, 40, 440, rescued.clip) || !makeSoundClip(flavour, 23, 300, sibling)) {
    return false;
  }
  writeFile(rescued.dir.file("sibling.mov"), sibling.picture.movie);
  const Recording broken = withTail(withIndexLost(rescued.clip.picture), 70000, 0);
  rescued.source = rescued.dir.file("A001C001.MOV");
  writeFile(rescued.source, broken.bytes);
  if (learnSoundShape(rescued.dir.file("sibling.mov"), rescued.shape) != ShapeOutcome::Learned) {
    return false;
  }
  std::vector<PictureFrame> frames;
  // The broken recording's own frame spans become the picture frames' offsets and sizes handed to
  // findSound, which reads through the opened source.
  for (const FrameSpan& frame : broken.frames) frames.push_back({frame.offset, frame.size});
  File source;
  return source.openForReading(rescued.source) &&
         findSound(rescued.shape, frames, broken.bytes.size(), {}, gapReaderOf(source),
                   rescued.found) == SoundSearch::Found;
}

// Strips the header by its length for the format; that length does not depend on the data's size,
// so asking with dataBytes 0 gives the same length.
Bytes wavData(const Bytes& wav, const SoundFormat& format) {
  const size_t header = soundWavHeader(format, 0).size();
  return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(header), wav.end());
}

TEST(SoundWav, HoldsTheRecordingsSamplesInEachFormatAsEveryReaderSeesThem) {
  for (const SoundFlavour& flavour : kSoundFlavourSample) {
    SCOPED_TRACE(flavour.name);
    Rescued rescued;
    ASSERT_TRUE(rescue(flavour, rescued));
    const std::string path = rescued.dir.file(soundWavName("A001C001.MOV"));
    File source;
    ASSERT_TRUE(source.openForReading(rescued.source));
    SoundWavCounts counts;
    ASSERT_EQ(publishSoundWav(path, source, rescued.shape.format, rescued.found, counts),
              SoundWavPublished::Published);
    // Sample frames are the clip's sample bytes divided by the bytes of one frame.
    const uint64_t frames = rescued.clip.samples.size() / bytesPerFrame(rescued.shape.format);
    EXPECT_EQ(counts.sampleFrames, frames);
    EXPECT_EQ(counts.unreadableFrames, 0u);
    // The sound and nothing else was read.
    EXPECT_EQ(counts.bytesRead, rescued.clip.samples.size());
    const Bytes wav = readFile(path);
    // The WAV's data must equal the clip's samples in little-endian order, and its decoded sound's
    // MD5 must equal the intact clip's.
    EXPECT_EQ(wavData(wav, rescued.shape.format), littleEndianSamples(rescued.clip));
    EXPECT_EQ(decodedSoundMd5(path), rescued.clip.decodedMd5);

    const ProbeResult probed = probeMovie(path);
    ASSERT_EQ(probed.streams.size(), 1u) << probed.errors;
    EXPECT_EQ(probed.errors, "");
    // 16-bit flavours must probe as pcm_s16le, every other flavour as pcm_s24le.
    EXPECT_EQ(probed.streams[0].codecName, flavour.bits == 16 ? "pcm_s16le" : "pcm_s24le");
    EXPECT_EQ(probed.streams[0].durationTs, static_cast<long long>(frames));

    // MediaInfo's duration in whole milliseconds, rounded half up: 24 frames at 48000 give (24000
    // + 24000) / 48000 = 1.
    const std::string milliseconds =
        std::to_string((frames * 1000 + flavour.sampleRate / 2) / flavour.sampleRate);
    // The MediaInfo and GStreamer checks run only where those readers are installed.
    if (soundReaderHere("mediainfo")) {
      EXPECT_EQ(mediaInfo(path, "Audio",
                          "%Format%|%Channels%|%SamplingRate%|%BitDepth%|%Duration%|"
                          "%Format_Settings_Endianness%"),
                "PCM|" + std::to_string(flavour.channels) + "|" +
                    std::to_string(flavour.sampleRate) + "|" + std::to_string(flavour.bits) + "|" +
                    milliseconds + "|Little");
    }
    if (soundReaderHere("gst-discoverer-1.0")) {
      const Discovered seen = discover(path);
      ASSERT_TRUE(seen.ran) << seen.text;
      EXPECT_EQ(seen.audioStreams, 1) << seen.text;
      EXPECT_EQ(seen.channels, flavour.channels) << seen.text;
      EXPECT_EQ(seen.sampleRate, static_cast<long>(flavour.sampleRate)) << seen.text;
      EXPECT_EQ(seen.depth, static_cast<long>(flavour.bits)) << seen.text;
      // GStreamer's duration is a floating-point count of seconds, so it is compared within a
      // microsecond.
      EXPECT_NEAR(seen.seconds, static_cast<double>(frames) / flavour.sampleRate, 1e-6);
    }
  }
}

// A piece that can no longer be read is silence of its length: the rest
// stays where it was.
TEST(SoundWav, APieceThatCannotBeReadIsSilenceAndCounted) {
  Rescued rescued;
  ASSERT_TRUE(rescue(kSoundFlavourSample[1], rescued));
  const std::string path = rescued.dir.file("r_A001C001.sound.wav");
  File source;
  ASSERT_TRUE(source.openForReading(rescued.source));
  SoundWavCounts counts;
  {
    // The fault plan makes a read fail while the WAV is written; leaving the scope ends the plan
    // before the checks.
    FaultPlanScope fault({FaultOp::Read, 3, false});
    ASSERT_EQ(publishSoundWav(path, source, rescued.shape.format, rescued.found, counts),
              SoundWavPublished::Published);
  }
  ASSERT_GT(counts.unreadableFrames, 0u);
  const uint32_t frameBytes = bytesPerFrame(rescued.shape.format);
  const Bytes data = wavData(readFile(path), rescued.shape.format);
  const Bytes expected = littleEndianSamples(rescued.clip);
  ASSERT_EQ(data.size(), expected.size());
  // Every differing byte must be zero. A lost sample byte that was zero anyway does not differ, so
  // the count can only be at most the unreadable frames' bytes, not equal to them.
  size_t differing = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != expected[i]) {
      ++differing;
      EXPECT_EQ(data[i], 0) << i;
    }
  }
  EXPECT_GT(differing, 0u);
  EXPECT_LE(differing, counts.unreadableFrames * frameBytes);
}

TEST(SoundWav, AnInterruptedOrFailedWriteLeavesNothing) {
  Rescued rescued;
  ASSERT_TRUE(rescue(kSoundFlavourSample[0], rescued));
  const std::string path = rescued.dir.file("r_A001C001.sound.wav");
  File source;
  ASSERT_TRUE(source.openForReading(rescued.source));
  SoundWavCounts counts;
  // A pending interruption (130) before the write makes publishSoundWav stop with Interrupted; it
  // is cleared so the next attempt runs.
  setPendingInterruption(130);
  EXPECT_EQ(publishSoundWav(path, source, rescued.shape.format, rescued.found, counts),
            SoundWavPublished::Interrupted);
  setPendingInterruption(0);
  {
    // The planned write fault makes the second attempt end with WriteFailed.
    FaultPlanScope fault({FaultOp::Write, 2, false});
    EXPECT_EQ(publishSoundWav(path, source, rescued.shape.format, rescued.found, counts),
              SoundWavPublished::WriteFailed);
  }
  // Only the two movies rescue wrote remain: neither attempt left a WAV or anything else beside
  // path.
  const std::vector<std::string> names = listNames(rescued.dir.path);
  EXPECT_EQ(names, (std::vector<std::string>{"A001C001.MOV", "sibling.mov"}));
}

}  // namespace
