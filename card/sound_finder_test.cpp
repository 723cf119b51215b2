// Finding the sound between the frames of a broken movie: recordings ffmpeg
// writes as a camera does, broken as a power cut leaves them and damaged
// between frames, each against the sound the intact movie held.
#include "card/sound_finder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/prores_fixtures.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr int kClipFrames = 40;
constexpr int kSiblingFrames = 23;

// The broken movie in memory, read as the search reads it, every read kept.
struct MemoryMovie {
  const Bytes* bytes = nullptr;
  std::vector<ByteRange> reads;
};

bool readMemory(void* context, uint64_t offset, uint8_t* into, size_t count) {
  MemoryMovie& movie = *static_cast<MemoryMovie*>(context);
  movie.reads.push_back({offset, count});
  if (offset > movie.bytes->size() || count > movie.bytes->size() - offset) return false;
  std::copy_n(movie.bytes->begin() + static_cast<std::ptrdiff_t>(offset), count, into);
  return true;
}

std::vector<PictureFrame> pictureOf(const Recording& recording) {
  std::vector<PictureFrame> frames;
  for (const FrameSpan& frame : recording.frames) frames.push_back({frame.offset, frame.size});
  return frames;
}

// The sound the search found, as stored in the movie: taken pieces from
// the movie's bytes, silence as zeros.
Bytes soundBytes(const FoundSound& found, const Bytes& movie, uint32_t frameBytes) {
  Bytes sound;
  for (const SoundPiece& piece : found.pieces) {
    const uint64_t bytes = piece.sampleFrames * frameBytes;
    if (piece.kind == PieceKind::Silence) {
      sound.insert(sound.end(), bytes, 0);
      continue;
    }
    const auto first = movie.begin() + static_cast<std::ptrdiff_t>(piece.sourceOffset);
    sound.insert(sound.end(), first, first + static_cast<std::ptrdiff_t>(bytes));
  }
  return sound;
}

struct Searched {
  FoundSound found;
  Bytes sound;
  std::vector<ByteRange> reads;
};

Searched search(const SoundShape& shape, const Recording& broken,
                const std::vector<ByteRange>& unreadable = {}) {
  Searched searched;
  MemoryMovie movie{&broken.bytes, {}};
  findSound(shape, pictureOf(broken), broken.bytes.size(), unreadable, {readMemory, &movie},
            searched.found);
  searched.sound = soundBytes(searched.found, broken.bytes, bytesPerFrame(shape.format));
  searched.reads = movie.reads;
  return searched;
}

// Whether any read touched a frame of the picture.
std::string readOfAFrame(const Searched& searched, const Recording& broken) {
  for (const ByteRange& read : searched.reads) {
    for (const FrameSpan& frame : broken.frames) {
      if (read.offset < frame.offset + frame.size && frame.offset < read.offset + read.size) {
        return "a read of " + std::to_string(read.size) + " at " + std::to_string(read.offset) +
               " touches the frame at " + std::to_string(frame.offset);
      }
    }
  }
  return "";
}

struct Camera {
  SoundClip clip;
  SoundShape shape;
  uint32_t frameBytes = 0;
};

// The recording and an intact sibling from the same camera, its shape learned.
bool makeCamera(const SoundFlavour& flavour, Camera& camera) {
  SoundClip sibling;
  if (!makeSoundClip(flavour, kClipFrames, 440, camera.clip) ||
      !makeSoundClip(flavour, kSiblingFrames, 300, sibling)) {
    return false;
  }
  TempDir dir;
  writeFile(dir.file("sibling.mov"), sibling.picture.movie);
  const ShapeOutcome learned = learnSoundShape(dir.file("sibling.mov"), camera.shape);
  EXPECT_EQ(learned, ShapeOutcome::Learned);
  camera.frameBytes = bytesPerFrame(camera.shape.format);
  return learned == ShapeOutcome::Learned;
}

Bytes firstBytes(const Bytes& bytes, uint64_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST(SoundSearch, FindsEveryFormatsSoundByteForByteAfterAPowerCut) {
  for (const SoundFlavour& flavour : kSoundFlavourSample) {
    SCOPED_TRACE(flavour.name);
    Camera camera;
    ASSERT_TRUE(makeCamera(flavour, camera));
    // The index gone, then the room the camera had reserved: every frame
    // can be found.
    const Recording broken = withTail(withIndexLost(camera.clip.picture), 70000, 0);
    const Searched searched = search(camera.shape, broken);
    ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
    EXPECT_EQ(searched.sound, camera.clip.samples);
    EXPECT_EQ(searched.found.sampleFrames, camera.clip.samples.size() / camera.frameBytes);
    EXPECT_EQ(searched.found.missingFrames, 0u);
    EXPECT_EQ(searched.found.doubtfulFrames, 0u);
    EXPECT_TRUE(searched.found.notes.empty());
    EXPECT_EQ(searched.found.stretchesUnfit, 0u);
    EXPECT_EQ(readOfAFrame(searched, broken), "");
    // Headers at the start and the end, never the sound itself.
    EXPECT_LE(searched.found.bytesRead, 64u);
  }
}

// A power cut leaves the movie ending after the last bytes written, and
// the scan finds no frame in its last window: the picture is shorter than
// the recording, and so is its sound.
TEST(SoundSearch, TakesAsMuchSoundAsThePictureFoundHolds) {
  for (const SoundFlavour& flavour : kSoundFlavourSample) {
    SCOPED_TRACE(flavour.name);
    Camera camera;
    ASSERT_TRUE(makeCamera(flavour, camera));
    Recording broken = withIndexLost(camera.clip.picture);
    for (size_t found : {size_t{kClipFrames}, size_t{33}, size_t{2}}) {
      SCOPED_TRACE(std::to_string(found) + " frames found");
      Recording picture = broken;
      picture.frames.resize(found);
      const Searched searched = search(camera.shape, picture);
      ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
      const uint64_t frames = pictureSampleFrames(camera.shape, found);
      EXPECT_EQ(searched.sound, firstBytes(camera.clip.samples, frames * camera.frameBytes));
      // The last chunk is known whole by what follows it: the file's end,
      // or the next frame's header.
      EXPECT_EQ(searched.found.doubtfulFrames, 0u);
      EXPECT_EQ(searched.found.missingFrames, 0u);
      EXPECT_EQ(readOfAFrame(searched, picture), "");
    }
  }
}

const SoundFlavour& flavourNamed(const std::string& name) {
  for (const SoundFlavour& flavour : kSoundFlavours) {
    if (name == flavour.name) return flavour;
  }
  ADD_FAILURE() << name;
  return kSoundFlavours.front();
}

// Where the sound of each frame's time starts in the clip's samples, by
// the chunks of the intact movie: after each frame (or before it).
std::vector<uint64_t> periodStarts(const Camera& camera) {
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (const FrameSpan& chunk : camera.clip.chunks) {
    starts.push_back(at);
    at += chunk.size;
  }
  starts.push_back(at);
  return starts;
}

TEST(SoundSearch, ADamagedStretchIsASaidLossOfItsOwnLengthAndNoShift) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s24le-2ch-2997"), camera));
  const Recording whole = withTail(withIndexLost(camera.clip.picture), 70000, 0);
  const std::vector<uint64_t> starts = periodStarts(camera);
  const Bytes& original = camera.clip.samples;
  // Junk in place of the sound after frame 12, longer, shorter, and none.
  for (size_t junk : {size_t{20000}, size_t{3000}, size_t{0}}) {
    SCOPED_TRACE(std::to_string(junk) + " bytes of junk");
    const Recording broken = withStretchReplaced(whole, 12, Bytes(junk, 0x5A));
    const Searched searched = search(camera.shape, broken);
    ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
    ASSERT_EQ(searched.sound.size(), original.size());
    const uint64_t lost = starts[13] - starts[12];
    EXPECT_EQ(firstBytes(searched.sound, starts[12]), firstBytes(original, starts[12]));
    EXPECT_EQ(Bytes(searched.sound.begin() + starts[12], searched.sound.begin() + starts[13]),
              Bytes(lost, 0));
    EXPECT_EQ(Bytes(searched.sound.begin() + starts[13], searched.sound.end()),
              Bytes(original.begin() + starts[13], original.end()));
    ASSERT_EQ(searched.found.notes.size(), 1u);
    const SoundNote& said = searched.found.notes[0];
    EXPECT_EQ(said.kind, NoteKind::Missing);
    EXPECT_EQ(said.afterFrame, 12u);
    EXPECT_EQ(said.bytes, junk);
    EXPECT_EQ(said.sampleFrames, lost / camera.frameBytes);
    EXPECT_EQ(searched.found.missingFrames, lost / camera.frameBytes);
    EXPECT_EQ(searched.found.stretchesUnfit, 1u);
    EXPECT_EQ(readOfAFrame(searched, broken), "");
  }
}

// A frame whose header was lost is not in the picture: the stretch around
// it holds two frames' sound and the lost frame, which fits nothing. One
// frame's time of silence keeps the rest with its own frames.
TEST(SoundSearch, AFrameLostTakesItsTimesSoundWithItAndNoMore) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s16le-2ch-2997"), camera));
  const Recording broken =
      withFrameLost(withTail(withIndexLost(camera.clip.picture), 70000, 0), 20);
  const std::vector<uint64_t> starts = periodStarts(camera);
  const Bytes& original = camera.clip.samples;
  const Searched searched = search(camera.shape, broken);
  ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
  // Frames 0 to 19, then 21 to 39: the sound of 19 in silence (its chunk is
  // in the stretch with the lost frame), and 20's with the lost frame.
  const uint64_t expected = pictureSampleFrames(camera.shape, kClipFrames - 1) * camera.frameBytes;
  ASSERT_EQ(searched.sound.size(), expected);
  EXPECT_EQ(firstBytes(searched.sound, starts[19]), firstBytes(original, starts[19]));
  const uint64_t silence = starts[20] - starts[19];
  EXPECT_EQ(
      Bytes(searched.sound.begin() + starts[19], searched.sound.begin() + starts[19] + silence),
      Bytes(silence, 0));
  const uint64_t rest = expected - starts[20];
  EXPECT_EQ(Bytes(searched.sound.begin() + starts[20], searched.sound.end()),
            Bytes(original.begin() + starts[21], original.begin() + starts[21] + rest));
  ASSERT_EQ(searched.found.notes.size(), 1u);
  EXPECT_EQ(searched.found.notes[0].afterFrame, 19u);
  EXPECT_EQ(searched.found.notes[0].sampleFrames, silence / camera.frameBytes);
}

Bytes freeAtom(uint32_t size) {
  Bytes atom(size, 0xEE);
  store32be(atom.data(), size);
  store32be(atom.data() + 4, fourCC("free"));
  return atom;
}

// Filler atoms a writer leaves after a chunk, or before it, are passed
// over; the chunk is taken whole.
TEST(SoundSearch, FillerAtomsBesideAChunkAreLeftOut) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s16le-4ch-25"), camera));
  const Recording whole = withTail(withIndexLost(camera.clip.picture), 70000, 0);
  const FrameSpan& frame = whole.frames[7];
  const uint64_t start = frame.offset + frame.size;
  const uint64_t end = whole.frames[8].offset;
  const Bytes chunk(whole.bytes.begin() + start, whole.bytes.begin() + end);
  Bytes after = chunk;
  appendBytes(after, freeAtom(24));
  appendBytes(after, freeAtom(8));
  Bytes before = freeAtom(4096);
  appendBytes(before, chunk);
  for (const Bytes& stretch : {after, before}) {
    const Recording broken = withStretchReplaced(whole, 7, stretch);
    const Searched searched = search(camera.shape, broken);
    ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
    EXPECT_EQ(searched.sound, camera.clip.samples);
    EXPECT_TRUE(searched.found.notes.empty());
    EXPECT_EQ(readOfAFrame(searched, broken), "");
  }
  // Bytes that only look like filler are junk: the chunk is not taken.
  Bytes wrong = chunk;
  appendBytes(wrong, freeAtom(24));
  store32be(wrong.data() + chunk.size(), 25);
  const Searched searched = search(camera.shape, withStretchReplaced(whole, 7, wrong));
  ASSERT_EQ(searched.found.notes.size(), 1u);
  EXPECT_EQ(searched.found.notes[0].kind, NoteKind::Missing);
}

// The movie ends inside the sound after its last frame: the whole sample
// frames there are taken, though only their start can be checked, and the
// rest is silence.
TEST(SoundSearch, AMovieCutInsideItsLastChunkKeepsWhatItHolds) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s24be-4ch-25"), camera));
  Recording broken = withIndexLost(camera.clip.picture);
  const uint64_t lastChunk = camera.clip.chunks.back().offset;
  broken.bytes.resize(lastChunk + 100 * camera.frameBytes + 5);
  const Searched searched = search(camera.shape, broken);
  ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
  const uint64_t kept =
      camera.clip.samples.size() - camera.clip.chunks.back().size + 100 * camera.frameBytes;
  ASSERT_EQ(searched.sound.size(), camera.clip.samples.size());
  EXPECT_EQ(firstBytes(searched.sound, kept), firstBytes(camera.clip.samples, kept));
  EXPECT_EQ(Bytes(searched.sound.begin() + kept, searched.sound.end()),
            Bytes(searched.sound.size() - kept, 0));
  EXPECT_EQ(searched.found.doubtfulFrames, 100u);
  EXPECT_EQ(searched.found.missingFrames, 1920u - 100);
  ASSERT_EQ(searched.found.notes.size(), 2u);
  EXPECT_EQ(searched.found.notes[0].kind, NoteKind::Doubtful);
  EXPECT_EQ(searched.found.notes[1].kind, NoteKind::CutShort);
  EXPECT_EQ(searched.found.notes[1].afterFrame, uint64_t{kClipFrames - 1});
}

// The sound of the first frame lies before it: bounded by the media
// data's header and the frame, it is checked at both ends; a movie whose
// head is damaged leaves only the frame's end to check it by.
TEST(SoundSearch, SoundBeforeTheFirstFrameIsCheckedByTheMediaDatasHeader) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s24be-2ch-25-sound-first"), camera));
  const Recording whole = withTail(withIndexLost(camera.clip.picture), 70000, 0);
  const Searched intact = search(camera.shape, whole);
  ASSERT_EQ(intact.found.outcome, SoundSearch::Found);
  EXPECT_EQ(intact.sound, camera.clip.samples);
  EXPECT_TRUE(intact.found.notes.empty());

  Recording headless = whole;
  std::fill(headless.bytes.begin(), headless.bytes.begin() + 36, 0xFF);
  const Searched damaged = search(camera.shape, headless);
  ASSERT_EQ(damaged.found.outcome, SoundSearch::Found);
  EXPECT_EQ(damaged.sound, camera.clip.samples);
  ASSERT_EQ(damaged.found.notes.size(), 1u);
  EXPECT_EQ(damaged.found.notes[0].kind, NoteKind::Doubtful);
  EXPECT_EQ(damaged.found.notes[0].afterFrame, kBeforeFirstFrame);
  EXPECT_EQ(damaged.found.doubtfulFrames, camera.clip.chunks.front().size / camera.frameBytes);
}

TEST(SoundSearch, SoundWhereTheToolCouldNotReadIsSilence) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s16le-2ch-25"), camera));
  const Recording broken = withTail(withIndexLost(camera.clip.picture), 70000, 0);
  const FrameSpan& chunk = camera.clip.chunks[5];
  const Searched searched = search(camera.shape, broken, {{chunk.offset + 10, 65536}});
  ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
  ASSERT_EQ(searched.sound.size(), camera.clip.samples.size());
  const std::vector<uint64_t> starts = periodStarts(camera);
  EXPECT_EQ(Bytes(searched.sound.begin() + starts[5], searched.sound.begin() + starts[6]),
            Bytes(starts[6] - starts[5], 0));
  EXPECT_EQ(firstBytes(searched.sound, starts[5]), firstBytes(camera.clip.samples, starts[5]));
  ASSERT_FALSE(searched.found.notes.empty());
  EXPECT_EQ(searched.found.notes.front().kind, NoteKind::Unreadable);
}

// A reference of another camera, or of other settings, fits nothing: no
// sound rather than sound in pieces of the wrong shape.
TEST(SoundSearch, AnotherShapesSoundFitsNothing) {
  Camera camera;
  ASSERT_TRUE(makeCamera(flavourNamed("s24le-2ch-2997"), camera));
  const Recording broken = withTail(withIndexLost(camera.clip.picture), 70000, 0);
  for (const char* other : {"s24le-4ch-2997", "s24le-2ch-25", "s16le-2ch-2997"}) {
    SCOPED_TRACE(other);
    Camera another;
    ASSERT_TRUE(makeCamera(flavourNamed(other), another));
    const Searched searched = search(another.shape, broken);
    EXPECT_EQ(searched.found.outcome, SoundSearch::NothingFits);
    EXPECT_TRUE(searched.found.pieces.empty());
    EXPECT_EQ(searched.found.sampleFrames, 0u);
  }
  // A movie recorded without sound: its frames back to back.
  ProresClip silent;
  ASSERT_TRUE(makeProresClip(kProresFlavours[1], 12, 64, 32, silent));
  const Recording picture = withTail(withIndexLost(silent), 70000, 0);
  EXPECT_EQ(search(camera.shape, picture).found.outcome, SoundSearch::NothingFits);
  EXPECT_EQ(search(camera.shape, Recording{}).found.outcome, SoundSearch::NoFrames);
}

// The recording maker lays sound in the cadence ffmpeg's muxer does, so
// that an ffmpeg sibling's shape fits its long recordings (the benchmark's).
TEST(SoundSearch, FitsTheRecordingMakersCameraWithAnFfmpegSiblingsShape) {
  const struct {
    const char* flavour;
    uint64_t rateNum;
    uint64_t rateDen;
  } kCases[] = {{"s24le-2ch-2997", 30000, 1001},
                {"s16le-4ch-25", 25, 1},
                {"s24le-4ch-23976", 24000, 1001},
                {"s24be-2ch-25-sound-first", 25, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flavour);
    Camera camera;
    ASSERT_TRUE(makeCamera(flavourNamed(c.flavour), camera));
    SourceLayout layout;
    layout.frameCount = 250;
    layout.fillByte = 0;
    layout.sound.frameBytes = camera.frameBytes;
    layout.sound.rateNum = c.rateNum;
    layout.sound.rateDen = c.rateDen;
    layout.sound.first = camera.clip.flavour.soundFirst;
    const Recording made = laySource(clipFrames(camera.clip.picture), layout);
    const Searched searched = search(camera.shape, made);
    ASSERT_EQ(searched.found.outcome, SoundSearch::Found);
    EXPECT_TRUE(searched.found.notes.empty());
    EXPECT_EQ(searched.found.missingFrames + searched.found.doubtfulFrames, 0u);
    EXPECT_EQ(searched.found.sampleFrames, pictureSampleFrames(camera.shape, 250));
    EXPECT_EQ(searched.found.stretchesFitted, layout.sound.first ? 250u : 249u);
  }
}

// A fixed sequence, so that a failure comes back the same.
struct Random {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  uint64_t next(uint64_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return below == 0 ? 0 : state % below;
  }
};

GapLayout randomLayout(Random& random, uint32_t frameBytes) {
  GapLayout layout;
  for (uint64_t chunks = random.next(3); chunks > 0; --chunks) {
    ChunkPlace chunk;
    chunk.at = layout.length + random.next(2) * random.next(40);
    chunk.sound = random.next(4) != 0;
    chunk.sampleFrames = chunk.sound ? static_cast<uint32_t>(1 + random.next(900)) : 0;
    chunk.bytes = chunk.sound ? uint64_t{chunk.sampleFrames} * frameBytes : 1 + random.next(64);
    layout.chunks.push_back(chunk);
    layout.length = chunk.at + chunk.bytes;
  }
  return layout;
}

// Shapes, frames and stretches of every kind: whatever they are, the
// search ends, reads only between frames, and what it finds keeps time.
TEST(SoundSearch, AnyShapeAndStretchesEndInSoundThatKeepsTime) {
  Random random;
  size_t outcomes[3] = {};
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    SoundShape shape;
    shape.format.channels = 1 + static_cast<uint32_t>(random.next(4));
    shape.format.bitsPerSample = random.next(2) == 0 ? 16 : 24;
    shape.format.bytesPerSample = shape.format.bitsPerSample / 8;
    shape.format.sampleRate = 48000;
    shape.frameTimeScale = 30000;
    shape.frameDuration = 1001;
    const uint32_t frameBytes = bytesPerFrame(shape.format);
    shape.head = randomLayout(random, frameBytes);
    for (uint64_t phases = random.next(6); phases > 0; --phases) {
      shape.cycle.push_back(randomLayout(random, frameBytes));
    }
    // The movie: a head, then frames with stretches of the cycle's lengths
    // or of any other, then a tail.
    Recording movie;
    movie.bytes.assign(random.next(2) == 0 ? 36 : random.next(100), 0);
    if (movie.bytes.size() == 36) {
      store32be(movie.bytes.data() + 28, 0);
      store32be(movie.bytes.data() + 32, fourCC("mdat"));
    }
    const uint64_t frames = random.next(40);
    for (uint64_t k = 0; k < frames; ++k) {
      const uint64_t stretch = !shape.cycle.empty() && random.next(3) != 0
                                   ? shape.cycle[random.next(shape.cycle.size())].length
                                   : random.next(3000);
      if (k > 0 || random.next(2) == 0) {
        for (uint64_t i = 0; i < stretch; ++i)
          movie.bytes.push_back(static_cast<uint8_t>(random.next(256)));
      }
      const uint32_t size = static_cast<uint32_t>(8 + random.next(500));
      movie.frames.push_back({movie.bytes.size(), size});
      movie.bytes.insert(movie.bytes.end(), size, 0xAB);
    }
    movie.bytes.insert(movie.bytes.end(), random.next(5000), 0);
    std::vector<ByteRange> unreadable;
    if (random.next(4) == 0) unreadable.push_back({random.next(movie.bytes.size() + 1), 65536});
    const Searched searched = search(shape, movie, unreadable);
    ASSERT_EQ(readOfAFrame(searched, movie), "");
    const FoundSound& found = searched.found;
    ++outcomes[static_cast<size_t>(found.outcome)];
    uint64_t pieces = 0;
    for (const SoundPiece& piece : found.pieces) {
      pieces += piece.sampleFrames;
      if (piece.kind == PieceKind::Taken) {
        ASSERT_LE(piece.sourceOffset + piece.sampleFrames * frameBytes, movie.bytes.size());
      }
    }
    switch (found.outcome) {
      case SoundSearch::Found:
        ASSERT_EQ(found.sampleFrames, pictureSampleFrames(shape, frames));
        ASSERT_EQ(pieces, found.sampleFrames);
        ASSERT_EQ(found.takenFrames + found.missingFrames, found.sampleFrames);
        ASSERT_GT(found.stretchesFitted, 0u);
        break;
      case SoundSearch::NoFrames:
        ASSERT_EQ(frames, 0u);
        ASSERT_TRUE(found.pieces.empty());
        break;
      case SoundSearch::NothingFits:
        ASSERT_TRUE(found.pieces.empty());
        ASSERT_EQ(found.sampleFrames, 0u);
        break;
    }
  }
  // Every outcome, many times over.
  for (size_t count : outcomes) EXPECT_GT(count, 50u);
}

TEST(SoundSearch, TakesAReferenceOnlyOfThePicturesFrameRate) {
  const struct {
    int32_t scale;
    uint32_t duration;
    float cameraRate;
    bool same;
  } kCases[] = {
      {12800, 512, 25.0f, true},     // ffmpeg's 25 fps against the tool's 2500/100
      {30000, 1001, 29.97f, true},   // 30000/1001
      {24000, 1001, 23.976f, true},  // 24000/1001
      {2997, 100, 29.97f, false},    // 29.97 exactly is not NTSC's
      {12800, 512, 50.0f, false},   {30000, 1001, 23.976f, false}, {0, 1001, 29.97f, false},
      {30000, 1001, 0.0f, false},  // a rate the tool takes no time base from
  };
  for (const auto& c : kCases) {
    SoundShape shape;
    shape.frameTimeScale = c.scale;
    shape.frameDuration = c.duration;
    EXPECT_EQ(sameFrameRate(shape, chooseTimeBase(c.cameraRate)), c.same)
        << c.scale << "/" << c.duration << " against " << c.cameraRate;
  }
}

TEST(ToolFrames, AreTheFramesThePictureHolds) {
  const std::string lines =
      "1920 x 1080\n"
      "1000 @ 36\n"
      "2000 @ 5000\n"
      "unable to read frame at 5000, 2000 bytes skipped\n"
      "3000 @ 9000\n"
      "Error write sample!4000 @ 20000\r\n"
      "error buffer size -5, skip\n"
      "unable to read source at 65536, 65536 bytes skipped\n"
      "500 @ 200000\n"
      "900 @ 300000\n"  // runs past the end
      "reach end of file!\n";
  std::vector<PictureFrame> frames;
  std::vector<ByteRange> unreadable;
  ASSERT_TRUE(readToolFrames(lines, 300100, frames, unreadable));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].offset, 36u);
  EXPECT_EQ(frames[0].size, 1000u);
  EXPECT_EQ(frames[1].offset, 20000u);
  EXPECT_EQ(frames[1].size, 4000u);
  EXPECT_EQ(frames[2].offset, 200000u);
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].offset, 5000u);
  EXPECT_EQ(unreadable[0].size, 2000u);
  EXPECT_EQ(unreadable[1].offset, 65536u);
  EXPECT_FALSE(readToolFrames("reach end of file!\n", 100, frames, unreadable));
}

}  // namespace
