// The frame scanner against crafted sources in temporary folders: the header
// test alone over the buffer, and whole scans compared line for line.
#include "driver/scanner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/source_view.h"
#include "movie/recovery_context.h"
#include "platform/file.h"
#include "tests/atom_reader.h"
#include "tests/support.h"

namespace {

using testing_support::FrameFill;
using testing_support::kFfmpegCreator;
using testing_support::kFrameHeaderSize;
using testing_support::kFrameIdentifier;
using testing_support::makeFrame;
using testing_support::steppedFill;
using testing_support::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The header's unread bytes, set so that a search which reads them shows.
uint8_t headerFiller(uint64_t) {
  return 0x11;
}

Bytes header(uint32_t size, const char* identifier = kFrameIdentifier,
             const char* creator = kFfmpegCreator) {
  return makeFrame({size, creator, headerFiller, identifier, kFrameHeaderSize});
}

// A whole frame: the header, then a body that differs from byte to byte.
Bytes frame(uint32_t size, const char* creator = kFfmpegCreator) {
  const FrameFill body = steppedFill(13, 5);
  return makeFrame({size, creator, [body](uint64_t at) {
                      return at < kFrameHeaderSize ? headerFiller(at) : body(at);
                    }});
}

// A frame whose body carries a valid header, which must never be found.
Bytes frameHidingHeader(uint32_t size) {
  Bytes bytes = frame(size);
  const Bytes hidden = header(100);
  std::memcpy(bytes.data() + size / 2, hidden.data(), hidden.size());
  return bytes;
}

std::string frameLine(int64_t size, uint64_t at) {
  return std::to_string(size) + " @ " + std::to_string(at) + "\n";
}

std::string skipLine(int64_t size) {
  return "error buffer size " + std::to_string(size) + ", skip\n";
}

const std::string kEnd = "reach end of file!\n";

struct Piece {
  uint64_t at;
  Bytes bytes;
};

// Garbage everywhere (with plenty of 'i' bytes for the search to reject), or
// a sparse file of zeros; the pieces are laid over it in order.
void writeSource(const std::string& path, uint64_t length, const std::vector<Piece>& pieces,
                 bool sparse = false) {
  File out;
  ASSERT_EQ(out.createNew(path), CreateOutcome::Created);
  ASSERT_TRUE(out.truncate(length));
  if (!sparse) {
    Bytes chunk(1 << 20);
    uint32_t state = 12345;
    for (uint64_t at = 0; at < length; at += chunk.size()) {
      for (uint8_t& byte : chunk) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
      }
      const uint64_t left = length - at;
      ASSERT_TRUE(out.writeAt(at, chunk.data(), left < chunk.size() ? left : chunk.size()));
    }
  }
  for (const Piece& piece : pieces) {
    ASSERT_TRUE(out.writeAt(piece.at, piece.bytes.data(), piece.bytes.size()));
  }
  ASSERT_TRUE(out.close());
}

struct ScanRun {
  ScanOutcome outcome = ScanOutcome::EndOfSource;
  ScanStats stats;
  std::string out;
  std::vector<Bytes> samples;  // what the finished movie holds
  Bytes moov;                  // its index: the sample table and all
  bool faultHit = false;       // the plan's fault was met
};

// The roads a frame can take into the movie. A road is chosen once, at the
// start of a scan; sharing is assumed where the file system does not share
// blocks, so that the sparing road runs on any folder (its clones are then
// plain kernel copies).
struct Road {
  const char* name;
  bool kernelCopyAllowed;
  FaultPlan also;
  bool sharing = false;
};

struct RoadScope {
  explicit RoadScope(const Road& road) {
    setKernelCopyAllowed(road.kernelCopyAllowed);
    setSharingAssumed(road.sharing);
  }
  ~RoadScope() {
    setKernelCopyAllowed(true);
    setSharingAssumed(false);
  }
};

// Scans a source with a real context whose movie lives in the same folder,
// then finishes the movie and reads its samples back. The source is left at
// an odd position first: every read must seek.
ScanRun scan(const TempDir& dir, const std::string& sourceName, const FaultPlan& plan = {},
             const FaultPlan& also = {}) {
  ScanRun run;
  RecoveryContext context;
  std::memcpy(context.meta.shot.bytes, testing_support::shotPayload({}).data(), kShotInfoSize);
  const std::string moviePath = dir.file("r_" + sourceName);
  if (!context.createMovie(moviePath)) {
    ADD_FAILURE() << "movie not created";
    return run;
  }
  File source;
  if (!source.openForReading(dir.file(sourceName)) || !source.seek(12345)) {
    ADD_FAILURE() << "source not opened";
    return run;
  }
  testing_support::CapturedStdout captured;
  setFaultPlan(plan, also);
  run.outcome = scanFrames(context, source, run.stats);
  run.faultHit = plan.nth > 0 && faultCount(plan.op) >= plan.nth;
  clearFaultPlan();
  run.out = captured.finish();
  EXPECT_EQ(context.finishMovie(), MovieFinish::Finished);
  testing_support::MovieFile movie;
  testing_support::TrackSamples track;
  EXPECT_TRUE(testing_support::readMovieFile(moviePath, movie)) << movie.error;
  EXPECT_TRUE(testing_support::readTrackSamples(movie, track));
  EXPECT_TRUE(testing_support::readSampleBytes(movie, track, run.samples));
  run.moov = testing_support::moovOf(moviePath);
  return run;
}

Bytes sourceBytes(const std::string& path, uint64_t at, uint32_t size) {
  Bytes bytes(size);
  File source;
  if (!source.openForReading(path) || !source.seek(at) ||
      source.read(bytes.data(), size).count != size) {
    ADD_FAILURE() << "source bytes not read";
  }
  return bytes;
}

// The frames that an expected scan takes: every "size @ offset" line whose
// frame lies inside the source, in order.
std::vector<Bytes> framesOfLines(const std::string& path, uint64_t length,
                                 const std::string& lines) {
  std::vector<Bytes> frames;
  size_t begin = 0;
  while (begin < lines.size()) {
    const size_t end = lines.find('\n', begin);
    const std::string line = lines.substr(begin, end - begin);
    begin = end + 1;
    const size_t at = line.find(" @ ");
    if (at == std::string::npos) continue;
    const uint64_t size = std::stoull(line.substr(0, at));
    const uint64_t offset = std::stoull(line.substr(at + 3));
    if (offset + size <= length)
      frames.push_back(sourceBytes(path, offset, static_cast<uint32_t>(size)));
  }
  return frames;
}

// Holes in tmpfs read at memory speed; on disk, reading gigabytes of holes
// takes many seconds.
struct ScopedTempBase {
  explicit ScopedTempBase(const char* folder) {
    if (const char* base = std::getenv("TMPDIR")) saved = base;
    hadBase = std::getenv("TMPDIR") != nullptr;
    if (isFolder(folder)) ::setenv("TMPDIR", folder, 1);
  }
  ~ScopedTempBase() {
    if (hadBase) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::string saved;
  bool hadBase = false;
};

struct ScanCase {
  const char* name;
  uint64_t length;
  std::vector<Piece> pieces;
  std::string expected;
  uint64_t framesFound;
  bool sparse;
};

std::vector<ScanCase> scanCases() {
  const uint32_t capacity = kFrameBufferSize;
  return {
      {"frame at offset 0", 70000, {{0, frame(100)}}, frameLine(100, 0) + kEnd, 1, false},
      {"source shorter than a window", 1000, {{0, frame(500)}}, kEnd, 0, false},
      {"last partial window not searched", 200000, {{199000, frame(500)}}, kEnd, 0, false},
      {"last candidate of a window",
       3 * 65536,
       {{65519, frame(100)}},
       frameLine(100, 65519) + kEnd,
       1,
       false},
      {"first offset of the overlap",
       3 * 65536,
       {{65520, frame(100)}},
       frameLine(100, 65520) + kEnd,
       1,
       false},
      {"header straddling the window end",
       3 * 65536,
       {{65535, frame(100)}},
       frameLine(100, 65535) + kEnd,
       1,
       false},
      {"size at capacity",
       capacity,
       {{0, header(capacity)}},
       frameLine(capacity, 0) + kEnd,
       1,
       true},
      // A header 12 bytes on overlaps the refused one (its size field is the
      // creator code); it is never tried.
      {"refused size skips the next 15 offsets",
       200000,
       {{12, header(1000)}, {0, header(capacity + 1)}},
       skipLine(capacity + 1) + kEnd,
       0,
       false},
      {"refused size resumes 16 bytes on",
       200000,
       {{0, header(capacity + 1)}, {16, frame(1000)}},
       skipLine(capacity + 1) + frameLine(1000, 16) + kEnd,
       1,
       false},
      {"top bit set shows negative",
       200000,
       {{0, header(0x80000000u)}, {40, header(0xFFFFFFFFu)}},
       skipLine(-2147483648LL) + skipLine(-1) + kEnd,
       0,
       false},
      {"size 0 is refused and passed",
       200000,
       {{0, header(0)}, {16, frame(1000)}},
       skipLine(0) + frameLine(1000, 16) + kEnd,
       1,
       false},
      {"size shorter than a header is taken as given",
       200000,
       {{0, header(8)}},
       frameLine(8, 0) + kEnd,
       1,
       false},
      {"frame running past the end",
       70000,
       {{0, header(100000)}},
       frameLine(100000, 0) + kEnd,
       0,
       false},
      {"frames among garbage, in file order",
       900000,
       {{7, frame(3000)},
        {5000, header(100, "icpf", "fmpx")},
        {6000, header(100, "ICPF")},
        {70001, frameHidingHeader(200000)},
        {270001, frame(65536, "ZARO")},
        {335537, frame(17, "fmRO")},
        {600000, frameHidingHeader(150000)}},
       frameLine(3000, 7) + frameLine(200000, 70001) + frameLine(65536, 270001) +
           frameLine(17, 335537) + frameLine(150000, 600000) + kEnd,
       5,
       false},
  };
}

// The buffered road, the kernel copy of each frame, and the sparing road
// that reads only what the search needs and puts frames in as runs: the
// same lines and the same frames, and where the movie places samples alike
// (blocks shared, or not), the same index.
TEST(ScanFrames, LinesAndFramesTakenOnEveryRoad) {
  ScopedTempBase inMemory("/dev/shm");
  const Road kRoads[] = {{"buffered", false, {}},
                         {"kernel copy", true, {}},
                         {"buffered, blocks shared", false, {}, true},
                         {"sparing", true, {}, true}};
  for (const ScanCase& c : scanCases()) {
    TempDir dir;
    writeSource(dir.file("clip.mov"), c.length, c.pieces, c.sparse);
    Bytes bufferedMoov[2];
    for (const Road& road : kRoads) {
      RoadScope onRoad(road);
      const ScanRun run = scan(dir, "clip.mov");
      EXPECT_EQ(run.out, c.expected) << c.name << ", " << road.name;
      EXPECT_EQ(run.outcome, ScanOutcome::EndOfSource) << c.name << ", " << road.name;
      EXPECT_EQ(run.samples.size(), c.framesFound) << c.name << ", " << road.name;
      EXPECT_EQ(run.stats.framesRefused, 0u) << c.name << ", " << road.name;
      EXPECT_EQ(run.stats.unreadableRegions, 0u) << c.name << ", " << road.name;
      EXPECT_TRUE(run.samples == framesOfLines(dir.file("clip.mov"), c.length, c.expected))
          << c.name << ", " << road.name;
      Bytes& buffered = bufferedMoov[road.sharing];
      if (!road.kernelCopyAllowed) buffered = run.moov;
      EXPECT_TRUE(run.moov == buffered) << c.name << ", " << road.name << ": another index";
    }
  }
}

TEST(ScanFrames, OffsetsBeyondFourGiB) {
  ScopedTempBase inMemory("/dev/shm");
  TempDir dir;
  const uint64_t at = 5 * kGiB + 3;
  writeSource(dir.file("clip.mov"), at + 100 + kScanWindowSize, {{at, frame(100)}}, true);
  const ScanRun run = scan(dir, "clip.mov");
  EXPECT_EQ(run.out, "100 @ 5368709123\n" + kEnd);
  EXPECT_TRUE(run.samples == std::vector<Bytes>{frame(100)});
}

// A frame that fails is met on the buffered road: either the run is on it
// (no kernel copy here), or its kernel copy failed and it is done again there.
const Road kFailureRoads[] = {{"buffered", false, {}},
                              {"kernel copy failing", true, {FaultOp::Copy, 1, true}}};

// The movie's one write per frame fails for the second frame only.
TEST(ScanFrames, RefusedFrameIsSteppedOver) {
  TempDir dir;
  const Bytes first = frame(3000);
  const Bytes refused = frameHidingHeader(20000);
  const Bytes last = frame(1000, "ZARO");
  writeSource(dir.file("clip.mov"), 200000, {{0, first}, {5000, refused}, {40000, last}});
  for (const Road& road : kFailureRoads) {
    SCOPED_TRACE(road.name);
    RoadScope onRoad(road);
    const ScanRun run = scan(dir, "clip.mov", {FaultOp::Write, 2, false}, road.also);
    EXPECT_EQ(run.out, frameLine(3000, 0) + frameLine(20000, 5000) + "Error write sample!" +
                           frameLine(1000, 40000) + kEnd);
    EXPECT_EQ(run.stats.framesRefused, 1u);
    EXPECT_TRUE(run.samples == (std::vector<Bytes>{first, last}));
  }
}

struct FaultCase {
  const char* name;
  FaultPlan plan;
  std::string expected;
  ScanOutcome outcome;
  uint64_t framesFound;
  uint64_t unreadableRegions;
};

// Reads and seeks of the fault source below, in order:
//   window 0, frame 50, window 150, window 65670, frame 70000, window 71000,
//   window 136520 (short: the end).
TEST(ScanFrames, ReadAndSeekFaults) {
  const std::string first = frameLine(100, 50);
  const std::string second = frameLine(1000, 70000);
  const FaultCase cases[] = {
      {"unreadable first window",
       {FaultOp::Read, 1, false},
       "unable to read source at 0, 65520 bytes skipped\n" + second + kEnd,
       ScanOutcome::EndOfSource,
       1,
       1},
      {"unreadable frame",
       {FaultOp::Read, 2, false},
       first + "unable to read frame at 50, 100 bytes skipped\n" + second + kEnd,
       ScanOutcome::EndOfSource,
       1,
       1},
      {"unreadable from the start on",
       {FaultOp::Read, 1, true},
       "unable to read source at 0, 65520 bytes skipped\n"
       "unable to read source at 65520, 65520 bytes skipped\n"
       "unable to read source at 131040, 65520 bytes skipped\n" +
           kEnd,
       ScanOutcome::EndOfSource,
       0,
       3},
      {"unreadable from the second frame on",
       {FaultOp::Read, 5, true},
       first + second + "unable to read frame at 70000, 1000 bytes skipped\n" +
           "unable to read source at 71000, 65520 bytes skipped\n" + kEnd,
       ScanOutcome::EndOfSource,
       1,
       2},
      {"first window seek",
       {FaultOp::Seek, 1, false},
       "error seek!\n",
       ScanOutcome::WindowSeekFailed,
       0,
       0},
      {"frame seek",
       {FaultOp::Seek, 2, false},
       first + "error seek!\n",
       ScanOutcome::FrameSeekFailed,
       0,
       0},
      {"window seek after a frame",
       {FaultOp::Seek, 3, false},
       first + "error seek!\n",
       ScanOutcome::WindowSeekFailed,
       1,
       0},
  };
  TempDir dir;
  writeSource(dir.file("clip.mov"), 200000, {{50, frame(100)}, {70000, frame(1000)}});
  for (const Road& road : kFailureRoads) {
    SCOPED_TRACE(road.name);
    RoadScope onRoad(road);
    for (const FaultCase& c : cases) {
      const ScanRun run = scan(dir, "clip.mov", c.plan, road.also);
      EXPECT_EQ(run.out, c.expected) << c.name;
      EXPECT_EQ(run.outcome, c.outcome) << c.name;
      EXPECT_EQ(run.stats.unreadableRegions, c.unreadableRegions) << c.name;
      EXPECT_EQ(run.samples.size(), c.framesFound) << c.name;
    }
  }
}

// A source whose frames make runs of every kind on the sparing road: back to
// back, apart by less than a block, apart by more, frames too small to place
// by blocks, a refused header between two runs.
struct MixedSource {
  uint64_t length = 900000;
  std::vector<Piece> pieces = {
      {1000, frame(100000)},          {101000, frame(70000)},
      {173000, frame(50000)},         {253000, frame(20000)},
      {273000, frame(5000)},          {300000, header(kFrameBufferSize + 1)},
      {310000, frame(9000)},          {319000, frameHidingHeader(200000)},
      {600000, frame(150000, "ZARO")}};
};

// Writes the mixed source into dir and scans it without a fault.
ScanRun scanMixedSource(const TempDir& dir) {
  const MixedSource source;
  writeSource(dir.file("clip.mov"), source.length, source.pieces);
  return scan(dir, "clip.mov");
}

// On the sparing road a failed read, write or copy is healed: a read is done
// again as a whole window, and a run that could not be put in is taken again
// frame by frame. A single one during the scan changes nothing, wherever it
// falls; the fault's count goes up until the scan no longer reaches it.
TEST(SparingRoad, OneFailureAnywhereChangesNothing) {
  ScopedTempBase inMemory("/dev/shm");
  TempDir dir;
  RoadScope onRoad({"sparing", true, {}, true});
  const ScanRun clean = scanMixedSource(dir);
  ASSERT_EQ(clean.samples.size(), 8u) << clean.out;
  ASSERT_EQ(clean.out, frameLine(100000, 1000) + frameLine(70000, 101000) +
                           frameLine(50000, 173000) + frameLine(20000, 253000) +
                           frameLine(5000, 273000) + skipLine(kFrameBufferSize + 1) +
                           frameLine(9000, 310000) + frameLine(200000, 319000) +
                           frameLine(150000, 600000) + kEnd);
  for (const FaultOp op : {FaultOp::Read, FaultOp::Write, FaultOp::Copy, FaultOp::Seek}) {
    for (const bool persistent : {false, true}) {
      if (persistent && op != FaultOp::Copy) continue;  // those are reported, as on every road
      uint64_t n = 1;
      for (; n < 100; ++n) {
        const ScanRun run = scan(dir, "clip.mov", {op, n, persistent});
        EXPECT_EQ(run.out, clean.out) << static_cast<int>(op) << " at " << n;
        EXPECT_TRUE(run.samples == clean.samples) << static_cast<int>(op) << " at " << n;
        EXPECT_TRUE(run.moov == clean.moov) << static_cast<int>(op) << " at " << n;
        if (!run.faultHit) break;
      }
      EXPECT_GT(n, 1u) << "no fault of kind " << static_cast<int>(op) << " was ever hit";
    }
  }
}

// Where round trips are dear the first read after a header covers the
// stretches lately seen, and on a fast disk it does not: what is found, and
// what a single failed read, write or copy changes, must not depend on it.
TEST(SparingRoad, ReadsSizedToTheStorageChangeNothing) {
  ScopedTempBase inMemory("/dev/shm");
  TempDir dir;
  RoadScope onRoad({"sparing", true, {}, true});
  const ScanRun clean = scanMixedSource(dir);
  struct CostScope {
    explicit CostScope(const ReadCost& cost) {
      setAssumedReadCost(cost.requestNanos, cost.byteNanos);
    }
    ~CostScope() { setAssumedReadCost(0, 0); }
  };
  const ReadCost kCosts[] = {{5e6, 5}, {20e3, 1}, {1e9, 0.1}};
  for (const ReadCost& cost : kCosts) {
    SCOPED_TRACE(cost.requestNanos);
    CostScope assumed(cost);
    const ScanRun run = scan(dir, "clip.mov");
    EXPECT_EQ(run.out, clean.out);
    EXPECT_TRUE(run.samples == clean.samples);
    EXPECT_TRUE(run.moov == clean.moov);
    for (const FaultOp op : {FaultOp::Read, FaultOp::Write, FaultOp::Copy}) {
      uint64_t n = 1;
      for (; n < 100; ++n) {
        const ScanRun faulty = scan(dir, "clip.mov", {op, n, false});
        EXPECT_EQ(faulty.out, clean.out) << static_cast<int>(op) << " at " << n;
        EXPECT_TRUE(faulty.samples == clean.samples) << static_cast<int>(op) << " at " << n;
        if (!faulty.faultHit) break;
      }
      EXPECT_GT(n, 1u) << "no fault of kind " << static_cast<int>(op) << " was ever hit";
    }
  }
}

// With every kernel copy failing, each run is taken again frame by frame
// through the buffer; a write that fails there must be told right after its
// own frame's line, before anything of the frames after it, exactly as on a
// road that never gathered runs.
TEST(SparingRoad, AFrameTheMovieRefusesIsToldAfterItsOwnLine) {
  ScopedTempBase inMemory("/dev/shm");
  TempDir dir;
  RoadScope onRoad({"sparing", true, {}, true});
  const ScanRun clean = scanMixedSource(dir);
  const std::string kRefused = "Error write sample!";
  int told = 0;
  uint64_t n = 1;
  for (; n < 100; ++n) {
    const ScanRun run = scan(dir, "clip.mov", {FaultOp::Write, n, false}, {FaultOp::Copy, 1, true});
    if (!run.faultHit) break;
    const size_t at = run.out.find(kRefused);
    if (at == std::string::npos) {  // it hit a run's partial block: the run was redone
      EXPECT_EQ(run.out, clean.out) << "write " << n;
      EXPECT_TRUE(run.samples == clean.samples) << "write " << n;
      continue;
    }
    ++told;
    std::string without = run.out;
    without.erase(at, kRefused.size());
    EXPECT_EQ(without, clean.out) << "write " << n;
    ASSERT_GT(at, 0u);
    const size_t lineStart = run.out.rfind('\n', at - 2) + 1;
    const std::string refusedLine = run.out.substr(lineStart, at - lineStart);
    EXPECT_NE(refusedLine.find(" @ "), std::string::npos)
        << "write " << n << ": not right after a frame line:\n"
        << run.out;
    // The refused frame, and that one only, is missing from the movie.
    size_t index = 0;
    for (size_t line = 0; line < lineStart; line = run.out.find('\n', line) + 1) {
      if (run.out.compare(line, 5, "error") != 0) ++index;
    }
    std::vector<Bytes> expected = clean.samples;
    ASSERT_LT(index, expected.size());
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(index));
    EXPECT_TRUE(run.samples == expected) << "write " << n;
    EXPECT_EQ(run.stats.framesRefused, 1u) << "write " << n;
  }
  EXPECT_LT(n, 100u);
  EXPECT_GE(told, 8) << "every frame's own write must have been failed once";
}

}  // namespace
