// prorescue-card run as a process over a table of movie shapes: movies
// ffmpeg wrote whole (the index at the end, at the start, in fragments,
// with sound inside) are intact and counted as a reader counts them; movies
// changed by hand as power cuts and unfinished writers leave them (the index
// zeroed from its sample sizes on, an index that covers 10 of the 25
// frames, a sample past the end of the file, no index at all) are broken,
// and rescued whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/atom_reader.h"
#include "tests/card_support.h"
#include "tests/ffprobe.h"

using namespace testing_support;

namespace {

constexpr int kFrames = 25;

// An ffmpeg remux of the movie at from into to with extra arguments.
bool remux(const std::string& from, const std::string& to, const std::string& arguments) {
  return runShell("ffmpeg -v error -y -i " + shellQuote(from) + " " + arguments + " " +
                  shellQuote(to)) == 0;
}

// The offset of the atom at path in the movie file at file, and the bytes.
bool locate(const std::string& file, const std::string& path, MovieFile& movie, const Atom*& atom) {
  if (!readMovieFile(file, movie)) return false;
  atom = findAtom(movie.atoms, path);
  return atom != nullptr;
}

const char kTable[] = "moov/trak/mdia/minf/stbl/";

bool asIs(const std::string& from, const std::string& to) {
  writeFile(to, readFile(from));
  return true;
}

bool fragmented(const std::string& from, const std::string& to) {
  return remux(from, to, "-c copy -movflags frag_keyframe+empty_moov");
}

bool fragmentedFromTheirOwnStart(const std::string& from, const std::string& to) {
  return remux(from, to, "-c copy -movflags frag_keyframe+empty_moov+default_base_moof");
}

bool indexFirst(const std::string& from, const std::string& to) {
  return remux(from, to, "-c copy -movflags faststart");
}

bool withSoundInside(const std::string& from, const std::string& to) {
  return runShell("ffmpeg -v error -y -i " + shellQuote(from) +
                  " -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -c:v copy "
                  "-c:a pcm_s16le -shortest " +
                  shellQuote(to)) == 0;
}

// Zeros from the video track's sample sizes to the end of the file (the
// index is last), as a power cut during the index write can leave it.
bool zeroedFromSampleSizes(const std::string& from, const std::string& to) {
  MovieFile movie;
  const Atom* stsz = nullptr;
  if (!locate(from, std::string(kTable) + "stsz", movie, stsz)) return false;
  std::fill(movie.bytes.begin() + static_cast<long>(stsz->offset), movie.bytes.end(), 0);
  writeFile(to, movie.bytes);
  return true;
}

// An index of the first 10 frames over media data that holds all 25.
bool indexOfTenFrames(const std::string& from, const std::string& to) {
  MovieFile movie;
  const Atom* stsz = nullptr;
  if (!locate(from, std::string(kTable) + "stsz", movie, stsz)) return false;
  const Atom* stsc = findAtom(movie.atoms, std::string(kTable) + "stsc");
  const Atom* stts = findAtom(movie.atoms, std::string(kTable) + "stts");
  if (stsc == nullptr || stts == nullptr) return false;
  // ffmpeg puts the frames in one chunk: its sample count goes with them.
  store32be(movie.bytes.data() + stsz->bodyOffset() + 8, 10);
  store32be(movie.bytes.data() + stsc->bodyOffset() + 12, 10);
  store32be(movie.bytes.data() + stts->bodyOffset() + 8, 10);
  writeFile(to, movie.bytes);
  return true;
}

// The last chunk of samples starts 16 bytes before the end of the file, so
// that its samples run past it.
bool sampleBeyondTheEnd(const std::string& from, const std::string& to) {
  MovieFile movie;
  const Atom* stco = nullptr;
  if (!locate(from, std::string(kTable) + "stco", movie, stco)) return false;
  const uint32_t chunks = get32be(movie.bytes.data() + stco->bodyOffset() + 4);
  if (chunks == 0) return false;
  uint8_t* last = movie.bytes.data() + stco->bodyOffset() + 8 + 4 * (chunks - 1);
  store32be(last, static_cast<uint32_t>(movie.bytes.size() - 16));
  writeFile(to, movie.bytes);
  return true;
}

// The index renamed away: the file's atoms still run to its end.
bool noIndex(const std::string& from, const std::string& to) {
  MovieFile movie;
  const Atom* moov = nullptr;
  if (!locate(from, "moov", movie, moov)) return false;
  std::copy_n("free", 4, movie.bytes.begin() + static_cast<long>(moov->offset) + 4);
  writeFile(to, movie.bytes);
  return true;
}

struct Shape {
  const char* name;
  bool (*make)(const std::string& from, const std::string& to);
  bool intact;
};

const Shape kShapes[] = {
    {"index_at_the_end", asIs, true},
    {"index_first", indexFirst, true},
    {"fragments", fragmented, true},
    {"fragments_from_their_own_start", fragmentedFromTheirOwnStart, true},
    {"sound_inside", withSoundInside, true},
    {"zeroed_from_sample_sizes", zeroedFromSampleSizes, false},
    {"index_of_10_of_25_frames", indexOfTenFrames, false},
    {"sample_beyond_the_end", sampleBeyondTheEnd, false},
    {"no_index", noIndex, false},
};

class CardShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(CardShapes, AreIntactOnlyWhenAReaderGetsEveryFrame) {
  const Shape& shape = GetParam();
  ProresClip clip;
  // Frames larger than the tool's scan window, so that the last is found
  // too when only the index follows it.
  ASSERT_TRUE(makeProresClip(kProresFlavours[3], kFrames, 1280, 720, clip));
  TempDir root;
  writeFile(root.file("ffmpeg.mov"), clip.movie);
  const std::string folder = root.file("card/A001C001");
  runShell("mkdir -p " + shellQuote(folder));
  ASSERT_TRUE(shape.make(root.file("ffmpeg.mov"), folder + "/A001C001.MOV"));
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), kFrames));
  const ProbeResult probed = probeMovie(folder + "/A001C001.MOV");
  const std::string before = treeSnapshot(root.file("card"));

  const CardRun run = runCard({"card"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<std::string> row = rowOf(readSummary(run.out), "card/A001C001");
  ASSERT_EQ(row.size(), 5u) << run.out;
  if (shape.intact) {
    // Whole for a reader: counted as ffprobe counts it, and left alone.
    ASSERT_EQ(probed.exitCode, 0) << probed.errors;
    ASSERT_FALSE(probed.streams.empty());
    EXPECT_EQ(probed.streams[0].packets, kFrames);
    EXPECT_EQ(row[1], "intact, not touched");
    EXPECT_EQ(row[2], std::to_string(probed.streams[0].packets));
    EXPECT_EQ(treeSnapshot(root.file("card")), before);
    return;
  }
  // A reader misses frames or fails: the clip is rescued, every frame.
  const bool readerSeesAll = probed.exitCode == 0 && probed.errors.empty() &&
                             !probed.streams.empty() && probed.streams[0].packets == kFrames;
  EXPECT_FALSE(readerSeesAll) << "the shape is not broken for a reader";
  EXPECT_EQ(row[1], "recovered");
  EXPECT_EQ(row[2], std::to_string(kFrames) + "/" + std::to_string(kFrames));
  std::vector<Bytes> samples;
  std::string why;
  ASSERT_TRUE(readMovieSamples(folder + "/r_A001C001.MOV", samples, why)) << why;
  EXPECT_TRUE(samples == clipFrames(clip)) << samples.size() << " samples";
}

INSTANTIATE_TEST_SUITE_P(MovieShapes, CardShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
