// Learning a camera's sound from an intact movie: the format its sample
// description names, and how its chunks lie between the frames, from
// movies ffmpeg writes as a camera does and from descriptions made by hand.
#include "card/sound_shape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/atom_reader.h"
#include "tests/prores_fixtures.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// --- descriptions made by hand ---

Bytes entryHeader(const char* codec, uint16_t version) {
  // Builds the start of a QuickTime sound sample description: a size left at zero for finish to
  // fill in, the codec's four characters, six reserved bytes, data reference index 1, then the
  // version, a zero revision level and a zero vendor. Callers append the sound fields after it.
  Bytes entry;
  put32be(entry, 0);
  put32be(entry, get32be(reinterpret_cast<const uint8_t*>(codec)));
  putZeros(entry, 6);
  put16be(entry, 1);
  put16be(entry, version);
  put16be(entry, 0);
  put32be(entry, 0);
  return entry;
}

// Writes the entry's whole length into its first four bytes, so it must come after the last
// append; anything appended later would not be counted in the size.
void finish(Bytes& entry) {
  store32be(entry.data(), static_cast<uint32_t>(entry.size()));
}

// Little-endian, as an 'enda' atom in a 'wave' atom says it.
void putEnda(Bytes& entry, uint16_t little, bool inWave) {
  Bytes enda;
  // Ten bytes: the 8-byte atom header and the 16-bit flag.
  put32be(enda, 10);
  put32be(enda, fourCC("enda"));
  put16be(enda, little);
  if (!inWave) {
    appendBytes(entry, enda);
    return;
  }
  // The wave atom's size counts its own 8-byte header, the 12-byte frma atom, the 10-byte enda and
  // the 8-byte terminator: 8 + 12 + 10 + 8 = 38.
  put32be(entry, 8 + 12 + static_cast<uint32_t>(enda.size()) + 8);
  put32be(entry, fourCC("wave"));
  put32be(entry, 12);
  put32be(entry, fourCC("frma"));
  put32be(entry, fourCC("in24"));
  appendBytes(entry, enda);
  put32be(entry, 8);  // the terminator atom
  put32be(entry, 0);
}

// The fields of a version 0 or 1 sound description that the cases vary; classicEntry lays them out
// in this order after entryHeader.
struct Classic {
  const char* codec;
  uint16_t version;
  uint16_t channels;
  uint16_t bits;
  uint32_t rate;        // whole hertz, as 16.16
  uint32_t frameBytes;  // version 1's bytes per frame
  int enda;             // -1 none, else its value
  bool endaInWave;
};

Bytes classicEntry(const Classic& c) {
  Bytes entry = entryHeader(c.codec, c.version);
  put16be(entry, c.channels);
  put16be(entry, c.bits);
  // The compression ID is 0xFFFE for version 1 and 0 otherwise; the zero after it is the packet
  // size.
  put16be(entry, c.version == 1 ? 0xFFFE : 0);
  put16be(entry, 0);
  // The whole hertz go in the upper 16 bits of the 16.16 value, so only rates up to 65535 survive
  // the shift; the 96 kHz case uses lpcmEntry.
  put32be(entry, c.rate << 16);
  if (c.version == 1) {
    put32be(entry, 1);
    // Version 1's bytes per packet is a frame's bytes shared among the channels: in24 with 6-byte
    // frames and 2 channels gives 3. Zero channels divides by 1 instead of by zero.
    put32be(entry, c.frameBytes / (c.channels == 0 ? 1 : c.channels));
    put32be(entry, c.frameBytes);
    put32be(entry, 2);
  }
  // An enda of -1 adds no enda atom at all.
  if (c.enda >= 0) putEnda(entry, static_cast<uint16_t>(c.enda), c.endaInWave);
  finish(entry);
  return entry;
}

// The version 2 fields that the lpcm cases vary; flags are Core Audio's format flags.
struct Lpcm {
  double rate;
  uint32_t channels;
  uint32_t bits;
  uint32_t flags;
  uint32_t packetBytes;
  uint32_t packetFrames;
};

Bytes lpcmEntry(const Lpcm& l) {
  Bytes entry = entryHeader("lpcm", 2);
  // Version 2 fixes the older fields at 3 channels, 16 bits, compression ID 0xFFFE, packet size 0
  // and a rate of 1.0; then comes 72, the size of the version 2 struct.
  put16be(entry, 3);
  put16be(entry, 16);
  put16be(entry, 0xFFFE);
  put16be(entry, 0);
  put32be(entry, 0x00010000);
  put32be(entry, 72);
  // The rate is stored as the big-endian bits of an IEEE double; memcpy takes those bits without
  // converting the value.
  uint64_t rate;
  std::memcpy(&rate, &l.rate, sizeof rate);
  put64be(entry, rate);
  put32be(entry, l.channels);
  // A constant field of the version 2 layout.
  put32be(entry, 0x7F000000);
  put32be(entry, l.bits);
  put32be(entry, l.flags);
  put32be(entry, l.packetBytes);
  put32be(entry, l.packetFrames);
  finish(entry);
  return entry;
}

SoundFormat format(SampleEncoding encoding, uint32_t bits, uint32_t bytes, uint32_t channels,
                   uint32_t rate, bool bigEndian) {
  SoundFormat f;
  f.encoding = encoding;
  f.bitsPerSample = bits;
  f.bytesPerSample = bytes;
  f.channels = channels;
  f.sampleRate = rate;
  f.bigEndian = bigEndian;
  return f;
}

constexpr SampleEncoding kSigned = SampleEncoding::SignedInteger;
constexpr SampleEncoding kUnsigned = SampleEncoding::UnsignedInteger;
constexpr SampleEncoding kFloat = SampleEncoding::Float;

// One description and what soundFormatOf should make of it: what names the case in failure
// messages, and format is compared only when read is true.
struct DescriptionCase {
  const char* what;
  Bytes entry;
  bool read;
  SoundFormat format;
};

TEST(SoundDescriptions, NameTheFormatInEachFormOfUncompressedSound) {
  // Flags are Core Audio's: 1 float, 2 big-endian, 4 signed integer, 8 packed, 16 aligned high, 32
  // non-interleaved. The codec sets the sample width, not the bits field: the in24 cases with 16
  // bits still read as 24. The in24 case with a 4-byte frame over 2 channels gives 2 bytes a
  // channel instead of 3, so it is refused.
  const DescriptionCase kCases[] = {
      {"sowt", classicEntry({"sowt", 0, 2, 16, 48000, 0, -1, false}), true,
       format(kSigned, 16, 2, 2, 48000, false)},
      {"twos, 4 channels", classicEntry({"twos", 0, 4, 16, 48000, 0, -1, false}), true,
       format(kSigned, 16, 2, 4, 48000, true)},
      {"twos of 8 bits: signed, which WAV's are not",
       classicEntry({"twos", 0, 2, 8, 48000, 0, -1, false}),
       false,
       {}},
      {"raw: unsigned 8 bits", classicEntry({"raw ", 0, 1, 8, 44100, 0, -1, false}), true,
       format(kUnsigned, 8, 1, 1, 44100, false)},
      {"in24 without enda: big-endian", classicEntry({"in24", 1, 2, 16, 48000, 6, -1, false}), true,
       format(kSigned, 24, 3, 2, 48000, true)},
      {"in24, enda 1 in wave", classicEntry({"in24", 1, 2, 16, 48000, 6, 1, true}), true,
       format(kSigned, 24, 3, 2, 48000, false)},
      {"in24, enda 0 in wave", classicEntry({"in24", 1, 4, 16, 48000, 12, 0, true}), true,
       format(kSigned, 24, 3, 4, 48000, true)},
      {"in24, enda 1 on its own", classicEntry({"in24", 0, 2, 24, 48000, 0, 1, false}), true,
       format(kSigned, 24, 3, 2, 48000, false)},
      {"in24 whose frame is not 3 bytes a channel",
       classicEntry({"in24", 1, 2, 16, 48000, 4, -1, false}),
       false,
       {}},
      {"in32", classicEntry({"in32", 1, 2, 16, 48000, 8, 1, true}), true,
       format(kSigned, 32, 4, 2, 48000, false)},
      {"fl32", classicEntry({"fl32", 1, 2, 16, 48000, 8, -1, false}), true,
       format(kFloat, 32, 4, 2, 48000, true)},
      {"fl64", classicEntry({"fl64", 1, 1, 16, 48000, 8, 1, true}), true,
       format(kFloat, 64, 8, 1, 48000, false)},
      {"no rate: the media's", classicEntry({"sowt", 0, 2, 16, 0, 0, -1, false}), true,
       format(kSigned, 16, 2, 2, 32000, false)},
      {"AAC", classicEntry({"mp4a", 0, 2, 16, 48000, 0, -1, false}), false, {}},
      {"IMA", classicEntry({"ima4", 1, 2, 16, 48000, 34, -1, false}), false, {}},
      {"lpcm, signed little-endian 24", lpcmEntry({48000, 2, 24, 4 | 8, 6, 1}), true,
       format(kSigned, 24, 3, 2, 48000, false)},
      {"lpcm, 96 kHz, 8 channels", lpcmEntry({96000, 8, 24, 4 | 8, 24, 1}), true,
       format(kSigned, 24, 3, 8, 96000, false)},
      {"lpcm, float big-endian", lpcmEntry({48000, 2, 32, 1 | 2 | 8, 8, 1}), true,
       format(kFloat, 32, 4, 2, 48000, true)},
      {"lpcm, 24 bits high in 32", lpcmEntry({48000, 2, 24, 4 | 16, 8, 1}), true,
       format(kSigned, 24, 4, 2, 48000, false)},
      {"lpcm, 24 bits low in 32", lpcmEntry({48000, 2, 24, 4, 8, 1}), false, {}},
      {"lpcm, channels apart", lpcmEntry({48000, 2, 24, 4 | 8 | 32, 6, 1}), false, {}},
      {"lpcm, two frames a packet", lpcmEntry({48000, 2, 16, 4 | 8, 8, 2}), false, {}},
      {"lpcm, a rate not whole", lpcmEntry({47952.047, 2, 16, 4 | 8, 4, 1}), false, {}},
      {"lpcm, a packet not whole channels", lpcmEntry({48000, 3, 16, 4 | 8, 8, 1}), false, {}},
      {"lpcm, no channels", lpcmEntry({48000, 0, 16, 4 | 8, 4, 1}), false, {}},
      {"cut short", Bytes(30, 0), false, {}},
  };
  for (const DescriptionCase& c : kCases) {
    SoundFormat read;
    // 32000 is the media's rate, which the "no rate" case expects in place of the description's
    // zero rate.
    EXPECT_EQ(soundFormatOf(c.entry.data(), c.entry.size(), 32000, read), c.read) << c.what;
    if (c.read) {
      EXPECT_TRUE(read == c.format) << c.what;
    }
  }
}

// --- movies ffmpeg writes ---

uint64_t samplesPerFrame(const SoundFlavour& flavour, bool& whole) {
  // The rate is "NUM/DEN" or a whole number. With 48000 Hz at 30000/1001, 48000 × 1001 / 30000 =
  // 1601.6, so whole is false and 1601 is returned; at 25 it is 1920 and whole.
  const std::string rate = flavour.ffmpegRate;
  const uint64_t num = std::stoull(rate.substr(0, rate.find('/')));
  const uint64_t den =
      rate.find('/') == std::string::npos ? 1 : std::stoull(rate.substr(rate.find('/') + 1));
  // Whole when a frame's sound divides exactly into sample frames.
  whole = flavour.sampleRate * den % num == 0;
  return flavour.sampleRate * den / num;
}

TEST(SoundShapes, AreLearnedFromMoviesLaidAsACameraLaysThem) {
  for (const SoundFlavour& flavour : kSoundFlavourSample) {
    SCOPED_TRACE(flavour.name);
    SoundClip sibling;
    // 23 is the clip's frame count, which referenceFrames must equal below.
    ASSERT_TRUE(makeSoundClip(flavour, 23, 300, sibling));
    TempDir dir;
    writeFile(dir.file("sibling.mov"), sibling.picture.movie);
    SoundShape shape;
    ASSERT_EQ(learnSoundShape(dir.file("sibling.mov"), shape), ShapeOutcome::Learned);
    EXPECT_EQ(shape.format.channels, static_cast<uint32_t>(flavour.channels));
    EXPECT_EQ(shape.format.bitsPerSample, flavour.bits);
    EXPECT_EQ(shape.format.bytesPerSample, flavour.bits / 8);
    EXPECT_EQ(shape.format.bigEndian, flavour.bigEndian);
    EXPECT_EQ(shape.format.sampleRate, flavour.sampleRate);
    EXPECT_EQ(fourCCText(shape.codec), flavour.codecTag);
    EXPECT_EQ(shape.soundTracks, 1u);
    EXPECT_EQ(shape.referenceFrames, 23u);
    // One chunk of one frame's sound between each two frames: the cycle is
    // a frame long where a frame holds whole sample frames, else the
    // cadence's five frames.
    bool whole = false;
    const uint64_t perFrame = samplesPerFrame(flavour, whole);
    ASSERT_TRUE(shape.regular);
    // Where a frame holds a fractional count of sample frames, the chunks repeat only over five
    // frames, so the cycle has five gaps.
    ASSERT_EQ(shape.cycle.size(), whole ? 1u : 5u);
    uint64_t cycleFrames = 0;
    for (const GapLayout& gap : shape.cycle) {
      // Each gap holds exactly one chunk, a sound chunk, starting at the gap's start and filling
      // it, and its bytes are whole sample frames.
      ASSERT_EQ(gap.chunks.size(), 1u);
      EXPECT_TRUE(gap.chunks[0].sound);
      EXPECT_EQ(gap.chunks[0].at, 0u);
      EXPECT_EQ(gap.length, gap.chunks[0].bytes);
      EXPECT_EQ(gap.chunks[0].bytes,
                uint64_t{gap.chunks[0].sampleFrames} * bytesPerFrame(shape.format));
      cycleFrames += gap.chunks[0].sampleFrames;
    }
    // 8008 is what five frames hold at 48000 Hz and 30000/1001: 5 × 1601.6.
    EXPECT_EQ(cycleFrames, whole ? perFrame : 8008u);
    // The first frame's sound lies before it, or after it with the rest.
    EXPECT_EQ(shape.head.chunks.size(), flavour.soundFirst ? 1u : 0u);
    // The ternary reads head.chunks[0] only when soundFirst, which is also when the size check
    // above requires one chunk.
    EXPECT_EQ(shape.head.length, flavour.soundFirst ? shape.head.chunks[0].bytes : uint64_t{0});
  }
}

TEST(SoundShapes, MakeRoomForAnotherTracksChunksWithoutTakingThem) {
  // A timecode track: ffmpeg lays its one chunk before the first frame.
  TempDir dir;
  const std::string movie = dir.file("tc.mov");
  // Twelve frames at 25 per second, and 23040 = 12 × 1920 samples at 48000 Hz cut into 1920-sample
  // packets, so each frame's sound is one chunk; -timecode adds the timecode track.
  ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25 -f lavfi -i "
                     "\"aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=48000:c=stereo\" "
                     "-filter_complex \"[0:v]trim=end_frame=12[v];[1:a]atrim=end_sample=23040,"
                     "asetnsamples=n=1920[a]\" -map \"[v]\" -map \"[a]\" -timecode 01:00:00:00 "
                     "-c:v prores_ks -c:a pcm_s16le " +
                     shellQuote(movie)),
            0);
  SoundShape shape;
  ASSERT_EQ(learnSoundShape(movie, shape), ShapeOutcome::Learned);
  ASSERT_EQ(shape.head.chunks.size(), 1u);
  EXPECT_FALSE(shape.head.chunks[0].sound);
  // The timecode track's one 4-byte sample is kept in the head, marked as not sound, and it holds
  // no sound frames.
  EXPECT_EQ(shape.head.chunks[0].bytes, 4u);
  EXPECT_EQ(soundFramesIn(shape.head), 0u);
  ASSERT_EQ(shape.cycle.size(), 1u);
  EXPECT_EQ(soundFramesIn(shape.cycle[0]), 1920u);
}

// The sound track's first chunk moved into the first frame.
Bytes withSoundOverAFrame(const Bytes& movie) {
  // Only the copy is changed; the parsed original supplies the offsets of the first video frame
  // and of each sound track's stco.
  Bytes changed = movie;
  MovieFile file;
  file.bytes = movie;
  parseAtoms(file.bytes, 0, file.bytes.size(), file.atoms);
  TrackSamples video;
  readTrackSamples(file, video, "vide");
  for (const Atom* trak : childrenOfType(findAtom(file.atoms, "moov")->children, "trak")) {
    const Atom* hdlr = findAtom(trak->children, "mdia/hdlr");
    // The handler type sits 8 bytes into hdlr's body, after the version, the flags and the
    // component type.
    if (get32be(file.bytes.data() + hdlr->bodyOffset() + 8) != fourCC("soun")) continue;
    const Atom* stco = findAtom(trak->children, "mdia/minf/stbl/stco");
    // stco's body is the version and flags, the entry count, then the offsets, so +8 is the first
    // chunk's offset; pointing it 10 bytes into the first frame makes sound overlap picture.
    store32be(changed.data() + stco->bodyOffset() + 8,
              static_cast<uint32_t>(video.samples[0].offset + 10));
  }
  return changed;
}

TEST(SoundShapes, AreNotLearnedFromWhatCannotTeachThem) {
  const SoundFlavour& flavour = kSoundFlavourSample.front();
  SoundClip clip;
  ASSERT_TRUE(makeSoundClip(flavour, 23, 300, clip));
  ProresClip silent;
  ASSERT_TRUE(makeProresClip(kProresFlavours[0], 4, 64, 32, silent));
  TempDir dir;
  writeFile(dir.file("broken.mov"), withIndexLost(clip.picture).bytes);
  writeFile(dir.file("silent.mov"), silent.movie);
  writeFile(dir.file("over.mov"), withSoundOverAFrame(clip.picture.movie));
  writeFile(dir.file("cut.mov"), Bytes(clip.picture.movie.begin(), clip.picture.movie.end() - 100));
  ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25 -f lavfi -i "
                     "sine=sample_rate=48000 -t 0.5 -c:v prores_ks -c:a aac " +
                     shellQuote(dir.file("aac.mov"))),
            0);
  ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25 -f lavfi -i "
                     "sine=sample_rate=48000 -filter_complex \"[0:v]trim=end_frame=1[v];[1:a]"
                     "atrim=end_sample=1920[a]\" -map \"[v]\" -map \"[a]\" -c:v prores_ks "
                     "-c:a pcm_s16le " +
                     shellQuote(dir.file("one.mov"))),
            0);
  // missing.mov is never written; broken.mov has lost its index, cut.mov its last 100 bytes;
  // silent.mov has no sound track; aac.mov has compressed sound; one.mov has a single frame, fewer
  // than the two a shape needs.
  const struct {
    const char* name;
    ShapeOutcome outcome;
  } kCases[] = {
      {"missing.mov", ShapeOutcome::Unreadable},   {"broken.mov", ShapeOutcome::NoIndex},
      {"cut.mov", ShapeOutcome::NoIndex},          {"silent.mov", ShapeOutcome::NoSound},
      {"aac.mov", ShapeOutcome::UnsupportedSound}, {"one.mov", ShapeOutcome::TooShort},
      {"over.mov", ShapeOutcome::TablesBroken},
  };
  for (const auto& c : kCases) {
    SoundShape shape;
    EXPECT_EQ(learnSoundShape(dir.file(c.name), shape), c.outcome) << c.name;
  }
}

// A reference is any file a user names: every byte of its index changed,
// and the index cut anywhere, ends in an outcome, and a shape learned
// from it is one the search and the writers can take.
TEST(SoundShapes, EveryDamageToTheIndexEndsInAnOutcome) {
  SoundClip clip;
  ASSERT_TRUE(makeSoundClip(kSoundFlavourSample[1], 23, 300, clip));
  TempDir dir;
  const std::string path = dir.file("hostile.mov");
  writeFile(path, clip.picture.movie);
  MovieFile movie;
  ASSERT_TRUE(readMovieFile(path, movie));
  const Atom* moov = findAtom(movie.atoms, "moov");
  ASSERT_NE(moov, nullptr);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  // Writes one byte in place and flushes it, so that learnSoundShape, which opens the file on its
  // own, reads the change.
  const auto put = [&](uint64_t at, uint8_t value) {
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(value));
    file.flush();
  };
  size_t learned = 0;
  // Offsets in the rewritten file equal those in clip.picture.movie, since the same bytes were
  // written.
  for (uint64_t at = moov->offset; at < moov->offset + moov->size; ++at) {
    const uint8_t original = clip.picture.movie[at];
    // Three damaged values for each byte, skipping any that equal the original; the XOR with 0x80
    // always differs. The original is put back before the next position.
    for (uint8_t value : {uint8_t(original ^ 0x80), uint8_t(0xFF), uint8_t(0x00)}) {
      if (value == original) continue;
      put(at, value);
      SoundShape shape;
      if (learnSoundShape(path, shape) == ShapeOutcome::Learned) {
        ++learned;
        // Any shape still learned from damaged bytes must have a usable format and a non-empty
        // cycle.
        ASSERT_TRUE(isUsableSoundFormat(shape.format)) << at;
        ASSERT_FALSE(shape.cycle.empty()) << at;
      }
    }
    put(at, original);
  }
  // At least one change must still be learned; otherwise the loop would only show that every
  // change fails.
  EXPECT_GT(learned, 0u) << "bytes the shape does not depend on";
  file.close();
  // Every seventh length inside the index is tried; writeFile replaces the whole file, which is
  // why the stream was closed first.
  for (uint64_t cut = moov->offset; cut < moov->offset + moov->size; cut += 7) {
    writeFile(path, Bytes(clip.picture.movie.begin(),
                          clip.picture.movie.begin() + static_cast<std::ptrdiff_t>(cut)));
    SoundShape shape;
    EXPECT_EQ(learnSoundShape(path, shape), ShapeOutcome::NoIndex) << cut;
  }
}

}  // namespace
