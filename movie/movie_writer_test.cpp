// The movie writer on its own: where samples are placed, which samples it
// takes, runs of samples shared with their source, and how a movie is
// finished, each stated by what the finished file holds.
#include "movie/movie_writer.h"

#include <gtest/gtest.h>

#include "movie/movie_test_util.h"
#include "tests/atom_reader.h"

namespace {

using namespace movie_testing;
using testing_support::appendBytes;
using testing_support::listNames;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

struct PlacementCase {
  uint64_t dataEnd;
  uint64_t sourceOffset;
  uint64_t size;
  uint32_t sharedBlock;
  uint64_t offset;
};

TEST(Placement, MatchesTheSourceWithinABlockWhereBlocksAreSharedAndTheSampleHoldsFour) {
  const uint64_t past4G = uint64_t{1} << 32;
  const uint32_t kMiB = 1 << 20;
  const PlacementCase kCases[] = {
      {36, 4096 + 36, 1000000, 4096, 36},           // already in step
      {36, 100, 1000000, 4096, 100},                // a gap of 64
      {4000, 8192 + 10, 1000000, 4096, 4096 + 10},  // the gap wraps into the next block
      {36, 4095 + 4096, 16384, 4096, 4095},         // the largest gap, a block less one byte
      {37, 36, 16384, 4096, 36 + 4096},             // one byte behind: a block on, less one byte
      {36, 100, 16384, 4096, 100},                  // exactly four blocks
      {36, 100, 16383, 4096, 36},                   // a byte short of four blocks: packed
      {36, 100 + 65536 * 3, 1000000, 65536, 100},   // 64 KiB blocks
      {36, 100, 4 * kMiB, kMiB, 100},               // 1 MiB records: four of them
      {36, 100, 300000, kMiB, 36},                  // a 300 KB frame among 1 MiB records: packed
      {36, 100, 1000000, 0, 36},                    // blocks not shared: packed
      {36, 100, 1000000, 3000, 36},                 // not a power of two
      {past4G - 20, past4G + 5000, 1000000, 4096, past4G + 904},  // past 4 GiB
      {UINT64_MAX - 4095 - 245 * 4096, 5, 1000000, 4096, UINT64_MAX - 4095 - 245 * 4096 + 5},
  };
  for (const PlacementCase& c : kCases) {
    const uint64_t offset = placeSample(c.dataEnd, c.sourceOffset, c.size, c.sharedBlock);
    EXPECT_EQ(offset, c.offset) << c.dataEnd << " " << c.sourceOffset << " " << c.size;
    EXPECT_GE(offset, c.dataEnd);
    if (offset != c.dataEnd) {
      EXPECT_LT(offset - c.dataEnd, c.sharedBlock);
      EXPECT_EQ(offset % c.sharedBlock, c.sourceOffset % c.sharedBlock);
    }
  }
}

struct SplitCase {
  uint64_t movieStart;
  uint64_t length;
  uint32_t block;
  uint64_t sharedFrom;
  uint64_t sharedTo;
};

TEST(RunSplit, SharesTheWholeBlocksAndLeavesThePartialOnesAtEachEnd) {
  const SplitCase kCases[] = {
      {100, 10000, 4096, 4096, 8192},      // a partial block at each end
      {4096, 8192, 4096, 4096, 12288},     // on boundaries at both ends: nothing partial
      {4096, 5000, 4096, 4096, 8192},      // starts on a boundary
      {100, 8092, 4096, 4096, 8192},       // ends on one
      {100, 3996, 4096, 4096, 4096},       // ends at the first boundary: all partial
      {100, 3000, 4096, 3100, 3100},       // inside one block: all from memory
      {100, 8000, 4096, 8100, 8100},       // two partial blocks, no whole one: from memory
      {100, 1000000, 0, 100, 1000100},     // nothing shared: the kernel copies it all
      {100, 1000000, 3000, 100, 1000100},  // not a power of two: the same
      {(uint64_t{1} << 32) + 1, 3 << 20, 1 << 20, (uint64_t{1} << 32) + (1 << 20),
       (uint64_t{1} << 32) + (3 << 20)},  // 1 MiB records past 4 GiB
  };
  for (const SplitCase& c : kCases) {
    const RunSplit split = splitAtBlocks(c.movieStart, c.length, c.block);
    EXPECT_EQ(split.sharedFrom, c.sharedFrom) << c.movieStart << " " << c.length << " " << c.block;
    EXPECT_EQ(split.sharedTo, c.sharedTo) << c.movieStart << " " << c.length << " " << c.block;
    EXPECT_LE(c.movieStart, split.sharedFrom);
    EXPECT_LE(split.sharedFrom, split.sharedTo);
    EXPECT_LE(split.sharedTo, c.movieStart + c.length);
  }
}

const MovieSetup kSetup = {{2500, 100}, {64, 32}, findCodec(18)};

// A movie opened at path that takes samples; sharing is assumed where asked,
// so that samples are placed by the file system's blocks.
bool openForSamples(MovieOutput& movie, const std::string& path, bool assumeSharing = false) {
  setSharingAssumed(assumeSharing);
  movie.editsOpen = openMovie(movie, path, kSetup) == OpenOutcome::Opened;
  setSharingAssumed(false);
  return movie.editsOpen;
}

// A recording's bytes in clip.mov, open for reading, and the movie opened
// beside it as r_clip.mov.
struct SourceAndMovie {
  explicit SourceAndMovie(const Bytes& source, bool assumeSharing = false) {
    writeFile(dir.file("clip.mov"), source);
    ready =
        input.openForReading(dir.file("clip.mov")) && openForSamples(movie, path, assumeSharing);
  }
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  File input;
  MovieOutput movie;
  bool ready = false;
};

TEST(MovieWriter, SamplesFromMemoryAndFromTheSourceArePackedInOrder) {
  const Bytes first = patternFrame(5000, 1), copied = patternFrame(70000, 2),
              placed = patternFrame(3000, 3);
  Bytes source(123, 0);
  appendBytes(source, copied);
  appendBytes(source, placed);
  SourceAndMovie run(source);
  ASSERT_TRUE(run.ready);
  MovieOutput& movie = run.movie;
  File& input = run.input;
  const std::string& path = run.path;
  Bytes buffer(70000);
  const CopyBuffer through{buffer.data(), buffer.size()};
  EXPECT_EQ(addSample(movie, sampleInMemory(first.data()), 5000), SampleAdd::Written);
  EXPECT_EQ(addSample(movie, sampleInFile(input, 123, through), 70000), SampleAdd::Copied);
  movie.road.kernel = false;  // as where the system cannot copy between the files
  EXPECT_EQ(addSample(movie, sampleInFile(input, 123 + 70000, through), 3000), SampleAdd::Written);
  EXPECT_TRUE(std::equal(placed.begin(), placed.end(), buffer.begin())) << "read whole first";
  // Until it is finished, the movie is not under its name.
  EXPECT_FALSE(testing_support::fileExists(path));
  ASSERT_EQ(finishMovie(movie, true, nullptr), MovieFinish::Finished);

  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, (std::vector<Bytes>{first, copied, placed}));
  const uint64_t offsets[] = {36, 5036, 75036};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back.track.samples[i].offset, offsets[i]);
  // The mdat ends where the index begins: nothing between or after.
  EXPECT_EQ(back.file.atoms.size(), 4u);  // ftyp, wide, mdat, moov
  EXPECT_EQ(back.file.atoms[2].offset + back.file.atoms[2].size, 78036u);
  EXPECT_EQ(listNames(run.dir.path), (std::vector<std::string>{"clip.mov", "r_clip.mov"}));
}

TEST(MovieWriter, RefusesSamplesItCannotTakeAndIndexesNothingOfThem) {
  SourceAndMovie run(patternFrame(1000, 9));
  ASSERT_TRUE(run.ready);
  MovieOutput& movie = run.movie;
  File& input = run.input;
  const std::string& path = run.path;
  const Bytes frame = patternFrame(1000, 1);
  movie.editsOpen = false;
  EXPECT_EQ(addSample(movie, sampleInMemory(frame.data()), 1000), SampleAdd::Refused)
      << "edits not open";
  Bytes buffer(1000);
  const CopyBuffer through{buffer.data(), buffer.size()};
  // Refused or not, a sample from a file is read first: a source that fails
  // too is told as such.
  EXPECT_EQ(addSample(movie, sampleInFile(input, 500, through), 1000), SampleAdd::SourceEnded)
      << "edits not open, a source that ends early";
  EXPECT_EQ(addSample(movie, sampleInFile(input, 0, through), 1000), SampleAdd::Refused)
      << "edits not open, a whole source";
  movie.editsOpen = true;
  struct Refused {
    const char* what;
    SampleSource from;
    uint32_t size;
    SampleAdd outcome;
  };
  const Refused kRefused[] = {
      {"no bytes", sampleInMemory(frame.data()), 0, SampleAdd::Refused},
      {"more than 2^31 - 1 bytes", sampleInMemory(frame.data()), 0x80000000u, SampleAdd::Refused},
      {"neither bytes nor a file", SampleSource{}, 1000, SampleAdd::Refused},
      {"a file that ends early", sampleInFile(input, 500, through), 1000, SampleAdd::SourceEnded},
      {"more than the buffer holds", sampleInFile(input, 0, through), 1001, SampleAdd::Refused},
  };
  for (const Refused& r : kRefused) {
    EXPECT_EQ(addSample(movie, r.from, r.size), r.outcome) << r.what;
  }
  setFaultPlan({FaultOp::Read, 1, true});
  movie.road.kernel = false;
  EXPECT_EQ(addSample(movie, sampleInFile(input, 0, through), 1000), SampleAdd::Unreadable)
      << "a file that cannot be read";
  setFaultPlan({FaultOp::Write, 1, true});
  EXPECT_EQ(addSample(movie, sampleInFile(input, 0, through), 1000), SampleAdd::Refused)
      << "a movie that cannot be written";
  clearFaultPlan();
  ASSERT_EQ(addSample(movie, sampleInMemory(frame.data()), 1000), SampleAdd::Written);
  ASSERT_EQ(finishMovie(movie, true, nullptr), MovieFinish::Finished);
  EXPECT_EQ(addSample(movie, sampleInMemory(frame.data()), 1000), SampleAdd::Refused)
      << "after finishing";
  EXPECT_EQ(finishMovie(movie, true, nullptr), MovieFinish::Finished) << "a second finish";

  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, std::vector<Bytes>{frame});
  EXPECT_EQ(back.track.samples[0].offset, kSampleDataOffset);
}

// Frames that lie in the movie as in their source go in as one run: their
// whole blocks shared, the partial ones from memory, the bytes between them
// with them. A run that does not fit where the movie now ends is refused
// whole.
TEST(MovieWriter, ARunOfFramesLiesInTheMovieAsInItsSource) {
  const std::vector<Bytes> frames = {patternFrame(20000, 1), patternFrame(30000, 2),
                                     patternFrame(17000, 3)};
  Bytes source(1000, 7);
  std::vector<uint64_t> starts;
  for (const Bytes& frame : frames) {
    starts.push_back(source.size());
    appendBytes(source, frame);
    appendBytes(source, Bytes(333, 8));
  }
  SourceAndMovie shared(source, true);
  ASSERT_TRUE(shared.ready);
  MovieOutput& movie = shared.movie;
  File& input = shared.input;
  const std::string& path = shared.path;
  const uint32_t block = movie.road.block;
  if (block < 512) GTEST_SKIP() << "this file system gives no block size to place samples by";

  SampleRun run;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(extendRun(movie, run, starts[i], static_cast<uint32_t>(frames[i].size()))) << i;
  }
  EXPECT_EQ(run.movieStart % block, starts[0] % block);
  const RunSplit split = runSplit(movie, run);
  const uint64_t headFrom = run.sourceStart;
  const uint64_t tailFrom = run.sourceStart + (split.sharedTo - run.movieStart);
  const uint8_t* head = source.data() + headFrom;
  const uint8_t* tail = source.data() + tailFrom;
  SampleRun late = run;  // the same run, offered again once the movie has moved on
  ASSERT_TRUE(addRun(movie, input, run, head, tail));
  EXPECT_FALSE(addRun(movie, input, late, head, tail));
  ASSERT_EQ(finishMovie(movie, true, nullptr), MovieFinish::Finished);

  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, frames);
  ASSERT_EQ(back.track.samples.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.track.samples[i].offset - back.track.samples[0].offset, starts[i] - starts[0]);
  }
  // The bytes between the frames came along; the gap before the run is clean.
  const uint64_t between = back.track.samples[0].offset + frames[0].size();
  EXPECT_EQ(back.file.bytes[between], 8);
  for (uint64_t at = kSampleDataOffset; at < back.track.samples[0].offset; ++at) {
    ASSERT_EQ(back.file.bytes[at], 0) << at;
  }
}

TEST(MovieWriter, AHandedOverMovieIsWrittenButNotPublished) {
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  {
    MovieOutput never;
    PendingOutput none;
    EXPECT_EQ(finishMovie(never, true, &none), MovieFinish::Finished);
    EXPECT_FALSE(none.isBegun());
  }
  MovieOutput movie;
  ASSERT_TRUE(openForSamples(movie, path));
  const Bytes frame = patternFrame(2000, 4);
  ASSERT_EQ(addSample(movie, sampleInMemory(frame.data()), 2000), SampleAdd::Written);
  PendingOutput written;
  ASSERT_EQ(finishMovie(movie, true, &written), MovieFinish::Finished);
  EXPECT_TRUE(written.isBegun());
  EXPECT_FALSE(testing_support::fileExists(path));
  ASSERT_EQ(commitOutput(written, true), CommitOutcome::Published);
  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, std::vector<Bytes>{frame});
}

// A movie known to lack frames is published only where nothing stands at
// its name.
TEST(MovieWriter, AnIncompleteMovieNeverReplacesAFile) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "a file at the name" : "nothing at the name");
    TempDir dir;
    const std::string path = dir.file("r_clip.mov");
    const Bytes old = patternFrame(100, 5);
    if (existing) writeFile(path, old);
    MovieOutput movie;
    ASSERT_TRUE(openForSamples(movie, path));
    const Bytes frame = patternFrame(2000, 6);
    ASSERT_EQ(addSample(movie, sampleInMemory(frame.data()), 2000), SampleAdd::Written);
    EXPECT_EQ(finishMovie(movie, false, nullptr),
              existing ? MovieFinish::KeptExisting : MovieFinish::Finished);
    EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"r_clip.mov"});
    if (existing) {
      EXPECT_EQ(readFile(path), old);
    } else {
      ReadBack back;
      ASSERT_TRUE(readBack(path, back)) << back.file.error;
      EXPECT_EQ(back.samples, std::vector<Bytes>{frame});
    }
  }
}

}  // namespace
