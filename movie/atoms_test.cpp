// The atom builder: the 64-bit switches, the file's opening bytes, the
// description extensions and the index derived from a synthetic sample list.
#include "movie/atoms.h"

#include <gtest/gtest.h>

#include "movie/movie_format.h"
#include "movie/movie_test_util.h"
#include "tests/atom_reader.h"

namespace {

using testing_support::Atom;
using testing_support::findAtom;
using testing_support::parseAtoms;

struct Threshold {
  uint64_t value;
  bool wide;
};
const Threshold kAroundUint32Max[] = {
    {uint64_t{UINT32_MAX} - 1, false}, {UINT32_MAX, false}, {uint64_t{UINT32_MAX} + 1, true}};

// QuickTime's time values are signed: a 32-bit duration from 2^31 on reads
// as negative, so durations take 64 bits from there, sizes and offsets only
// past 2^32 - 1.
const Threshold kDurations[] = {{uint64_t{INT32_MAX} - 1, false},
                                {INT32_MAX, false},
                                {uint64_t{INT32_MAX} + 1, true},
                                {UINT32_MAX, true},
                                {uint64_t{UINT32_MAX} + 1, true}};

TEST(SixtyFourBit, EachSwitchTurnsJustPastItsLimit) {
  for (const Threshold& t : kAroundUint32Max) {
    EXPECT_EQ(needsLargeMdat(t.value), t.wide) << t.value;
    EXPECT_EQ(needsCo64(t.value), t.wide) << t.value;
  }
  for (const Threshold& t : kDurations) EXPECT_EQ(needsVersion1(t.value), t.wide) << t.value;
}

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
    const RunSplit split = splitRun(c.movieStart, c.length, c.block);
    EXPECT_EQ(split.sharedFrom, c.sharedFrom) << c.movieStart << " " << c.length << " " << c.block;
    EXPECT_EQ(split.sharedTo, c.sharedTo) << c.movieStart << " " << c.length << " " << c.block;
    EXPECT_LE(c.movieStart, split.sharedFrom);
    EXPECT_LE(split.sharedFrom, split.sharedTo);
    EXPECT_LE(split.sharedTo, c.movieStart + c.length);
  }
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& fixed) {
  return Bytes(fixed.begin(), fixed.end());
}

TEST(MdatHeader, StaysCompactUpToA32BitAtomSize) {
  // The compact atom is 8 header bytes plus the data.
  const Bytes compact = bytesOf(mdatHeader(uint64_t{UINT32_MAX} - 8));
  const Bytes expectedCompact = {0,    0,    0,    8,    'w', 'i', 'd', 'e',
                                 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'};
  EXPECT_EQ(compact, expectedCompact);
  // One byte more no longer fits; the 64-bit size counts its 16-byte header.
  const Bytes large = bytesOf(mdatHeader(uint64_t{UINT32_MAX} - 7));
  const Bytes expectedLarge = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8};
  EXPECT_EQ(large, expectedLarge);
  const Bytes empty = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
  EXPECT_EQ(bytesOf(mdatHeader(0)), empty);
}

TEST(MovieFileStart, IsFtypThenTheReservedMdatHeader) {
  const Bytes start = bytesOf(movieFileStart());
  ASSERT_EQ(start.size(), kSampleDataOffset);
  const Bytes ftyp = {0,   0,   0, 20, 'f', 't', 'y', 'p', 'q', 't',
                      ' ', ' ', 0, 0,  2,   0,   'q', 't', ' ', ' '};
  EXPECT_EQ(Bytes(start.begin(), start.begin() + 20), ftyp);
  EXPECT_EQ(Bytes(start.begin() + 20, start.end()), bytesOf(mdatHeader(0)));
}

TEST(DescriptionExtensions, AppendAtomsAndGrowTheEntrySize) {
  Bytes description(kImageDescriptionSize, 0);
  store32be(description.data(), kImageDescriptionSize);
  appendDescriptionExtension(description, fourCC("pasp"), kPaspPayload, sizeof kPaspPayload);
  appendDescriptionExtension(description, fourCC("colr"), kNclcPayload, sizeof kNclcPayload);
  appendDescriptionExtension(description, fourCC("fiel"), kFielPayload, sizeof kFielPayload);
  ASSERT_EQ(description.size(), 130u);
  EXPECT_EQ(get32be(description.data()), 130u);
  const Bytes expected = {
      0, 0, 0, 16, 'p', 'a', 's', 'p', 0,   0,   0,   1,   0, 0, 0, 1,        // 1:1
      0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1,  // BT.709
      0, 0, 0, 10, 'f', 'i', 'e', 'l', 1,   0,                                // progressive
  };
  EXPECT_EQ(Bytes(description.begin() + 86, description.end()), expected);
}

struct BuiltMoov {
  Bytes bytes;
  std::vector<Atom> atoms;
  const Atom* find(const std::string& path) const { return findAtom(atoms, path); }
  const uint8_t* body(const std::string& path) const {
    return bytes.data() + find(path)->bodyOffset();
  }
};

BuiltMoov build(const MovieHeader& movie, const TrackHeader* track, const MediaTable* media) {
  BuiltMoov built;
  EXPECT_TRUE(buildMoov(movie, track, media, built.bytes));
  // The room taken beforehand held the whole moov: building never grew it.
  EXPECT_EQ(built.bytes.capacity(), moovSizeBound(track, media));
  EXPECT_GE(built.bytes.capacity(), built.bytes.size());
  EXPECT_LE(built.bytes.capacity() - built.bytes.size(), 1024u);
  std::string error;
  EXPECT_TRUE(parseAtoms(built.bytes, 0, built.bytes.size(), built.atoms, &error)) << error;
  return built;
}

MediaTable tableOf(const std::vector<SampleRef>& samples, uint32_t duration) {
  MediaTable media;
  media.type = fourCC("vide");
  media.timeScale = 2500;
  media.samples = samples;
  media.sampleDuration = duration;
  media.description.assign(130, 0);
  store32be(media.description.data(), 130);
  return media;
}

const char* const kStbl = "moov/trak/mdia/minf/stbl";

TEST(Moov, ChunkOffsetsTurnTo64BitOnlyWhenAnOffsetNeedsIt) {
  for (const Threshold& t : kAroundUint32Max) {
    MediaTable media = tableOf({{36, 100}, {t.value, 100}}, 100);
    TrackHeader track;
    const BuiltMoov moov = build(MovieHeader{}, &track, &media);
    const std::string stbl = kStbl;
    ASSERT_EQ(moov.find(stbl + "/co64") != nullptr, t.wide) << t.value;
    ASSERT_EQ(moov.find(stbl + "/stco") != nullptr, !t.wide) << t.value;
    const uint8_t* table = moov.body(stbl + (t.wide ? "/co64" : "/stco"));
    EXPECT_EQ(get32be(table + 4), 2u);
    const uint64_t second = t.wide ? get64be(table + 16) : get32be(table + 12);
    EXPECT_EQ(second, t.value);
  }
}

TEST(Moov, SampleSizesAreOneValueWhenAllAreEqual) {
  const std::string stsz = std::string(kStbl) + "/stsz";
  MediaTable equal = tableOf({{36, 7}, {43, 7}, {50, 7}}, 100);
  TrackHeader track;
  BuiltMoov moov = build(MovieHeader{}, &track, &equal);
  EXPECT_EQ(moov.find(stsz)->size, 20u);
  EXPECT_EQ(get32be(moov.body(stsz) + 4), 7u);
  EXPECT_EQ(get32be(moov.body(stsz) + 8), 3u);

  MediaTable differ = tableOf({{36, 7}, {43, 9}}, 100);
  moov = build(MovieHeader{}, &track, &differ);
  EXPECT_EQ(get32be(moov.body(stsz) + 4), 0u);
  EXPECT_EQ(get32be(moov.body(stsz) + 8), 2u);
  EXPECT_EQ(get32be(moov.body(stsz) + 12), 7u);
  EXPECT_EQ(get32be(moov.body(stsz) + 16), 9u);
}

TEST(Moov, DurationsPastInt32MaxUseVersion1HeadersAndNeverReadNegative) {
  for (const Threshold& t : kDurations) {
    // One sample of that duration, or two halves where it needs 33 bits.
    const bool halves = t.value > UINT32_MAX;
    MediaTable media = halves ? tableOf({{36, 1}, {37, 1}}, static_cast<uint32_t>(t.value / 2))
                              : tableOf({{36, 1}}, static_cast<uint32_t>(t.value));
    ASSERT_EQ(mediaDuration(media), t.value);
    TrackHeader track;
    track.hasEdit = true;
    track.editDuration = t.value;
    MovieHeader movie;
    movie.duration = t.value;
    const BuiltMoov moov = build(movie, &track, &media);
    const uint32_t version = t.wide ? 1 : 0;
    for (const movie_testing::DurationField& field : movie_testing::kDurationFields) {
      const uint8_t* body = moov.body(field.path);
      EXPECT_EQ(body[0], version) << field.path << " at " << t.value;
      EXPECT_EQ(movie_testing::signedDuration(body, field), static_cast<int64_t>(t.value))
          << field.path << " at " << t.value;
    }
  }
}

TEST(Moov, WithoutATrackOrMediaOnlyTheHeadersRemain) {
  TrackHeader track;
  EXPECT_EQ(build(MovieHeader{}, &track, nullptr).find("moov/trak/mdia"), nullptr);
  const BuiltMoov bare = build(MovieHeader{}, nullptr, nullptr);
  EXPECT_NE(bare.find("moov/mvhd"), nullptr);
  EXPECT_EQ(bare.find("moov/trak"), nullptr);
}

TEST(Moov, AnEmptyMediaHasEmptyTablesAndNoEdit) {
  MediaTable media = tableOf({}, 100);
  TrackHeader track;
  const BuiltMoov moov = build(MovieHeader{}, &track, &media);
  EXPECT_EQ(moov.find("moov/trak/edts"), nullptr);
  const std::string stbl = kStbl;
  ASSERT_NE(moov.find(stbl), nullptr);
  for (const char* table : {"/stts", "/stsc", "/stco"}) {
    EXPECT_EQ(get32be(moov.body(stbl + table) + 4), 0u) << table;
  }
  EXPECT_EQ(get32be(moov.body(stbl + "/stsd") + 4), 1u);
  EXPECT_EQ(get32be(moov.body(stbl + "/stsz") + 8), 0u);
  EXPECT_EQ(moov.find(stbl + "/stss"), nullptr);
}

// Readers refuse a media without a sample table, so even one that never got
// a description keeps its five tables, empty.
TEST(Moov, AMediaWithoutADescriptionStillHasEveryTable) {
  MediaTable media = tableOf({}, 100);
  media.description.clear();
  TrackHeader track;
  const BuiltMoov moov = build(MovieHeader{}, &track, &media);
  EXPECT_NE(moov.find("moov/trak/mdia/minf/dinf"), nullptr);
  const std::string stbl = kStbl;
  for (const char* table : {"/stsd", "/stts", "/stsc", "/stco"}) {
    ASSERT_NE(moov.find(stbl + table), nullptr) << table;
    EXPECT_EQ(get32be(moov.body(stbl + table) + 4), 0u) << table;
  }
  ASSERT_NE(moov.find(stbl + "/stsz"), nullptr);
  EXPECT_EQ(get32be(moov.body(stbl + "/stsz") + 8), 0u);
}

TEST(Moov, StsdEntryPointsAtTheOneDataReference) {
  MediaTable media = tableOf({{36, 7}}, 100);
  TrackHeader track;
  const BuiltMoov moov = build(MovieHeader{}, &track, &media);
  const uint8_t* stsd = moov.body(std::string(kStbl) + "/stsd");
  EXPECT_EQ(get32be(stsd + 8), 130u);     // entry size
  EXPECT_EQ(get16be(stsd + 8 + 14), 1u);  // data reference index
  const uint8_t* dref = moov.body("moov/trak/mdia/minf/dinf/dref");
  const Bytes aliasEntry = {0, 0, 0, 12, 'a', 'l', 'i', 's', 0, 0, 0, 1};
  EXPECT_EQ(get32be(dref + 4), 1u);
  EXPECT_EQ(Bytes(dref + 8, dref + 20), aliasEntry);
}

}  // namespace
