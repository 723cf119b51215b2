// The atom builder: the 64-bit switches, the file's opening bytes, and the
// moov built from a movie's index as the test's atom reader reads it back.
#include "movie/atoms.h"

#include <gtest/gtest.h>

#include <cstring>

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

struct BuiltMoov {
  Bytes bytes;
  std::vector<Atom> atoms;
  const Atom* find(const std::string& path) const { return findAtom(atoms, path); }
  const uint8_t* body(const std::string& path) const {
    return bytes.data() + find(path)->bodyOffset();
  }
};

BuiltMoov build(const MovieIndex& index) {
  BuiltMoov built;
  EXPECT_TRUE(buildMoov(index, built.bytes));
  // The bound that is taken before building holds the whole moov, so that
  // building needs no memory it did not have first, and it wastes little.
  EXPECT_LE(built.bytes.size(), moovSizeBound(index));
  EXPECT_LE(moovSizeBound(index) - built.bytes.size(), 1024u);
  std::string error;
  EXPECT_TRUE(parseAtoms(built.bytes, 0, built.bytes.size(), built.atoms, &error)) << error;
  EXPECT_EQ(built.atoms.size(), 1u);
  return built;
}

// A whole movie of 64x32 ProRes 422 at 25 fps over the given samples.
MovieIndex indexOf(const std::vector<SampleRef>& samples, uint32_t duration = 100) {
  MovieIndex index;
  index.timeScale = 2500;
  index.frameDuration = duration;
  index.hasTrack = true;
  index.hasMedia = true;
  index.width = 64;
  index.height = 32;
  index.codec = findCodec(18);
  index.samples = &samples;
  return index;
}

const std::vector<SampleRef> kNoSamples;
const char* const kStbl = "moov/trak/mdia/minf/stbl";

// The one stsd entry, header included.
Bytes descriptionOf(const BuiltMoov& moov) {
  const Atom* stsd = moov.find(std::string(kStbl) + "/stsd");
  if (stsd == nullptr || get32be(moov.bytes.data() + stsd->bodyOffset() + 4) != 1) return {};
  const uint8_t* entry = moov.bytes.data() + stsd->bodyOffset() + 8;
  return Bytes(entry, entry + get32be(entry));
}

TEST(Moov, SampleDescriptionHoldsEveryFieldAndItsThreeExtensions) {
  const std::vector<SampleRef> samples = {{36, 7}};
  MovieIndex index = indexOf(samples);
  index.codec = findCodec(20);
  index.width = 666;
  index.height = 1080;
  const Bytes d = descriptionOf(build(index));
  ASSERT_EQ(d.size(), 130u);
  struct Field {
    size_t offset, width;
    uint64_t value;
  };
  const Field kFields[] = {
      {0, 4, 130},
      {4, 4, fourCC("ap4h")},
      {8, 4, 0},
      {12, 2, 0},
      {14, 2, 1},  // the data reference index: the one dref entry
      {16, 2, 0},
      {18, 2, 0},
      {20, 4, fourCC("appl")},
      {24, 4, 0},
      {28, 4, 1023},
      {32, 2, 666},
      {34, 2, 1080},
      {36, 4, 0x480000},
      {40, 4, 0x480000},
      {44, 4, 0},
      {48, 2, 1},
      {82, 2, 32},
      {84, 2, 0xFFFF},
  };
  for (const Field& f : kFields) {
    const uint64_t stored = f.width == 4 ? get32be(&d[f.offset]) : get16be(&d[f.offset]);
    EXPECT_EQ(stored, f.value) << "offset " << f.offset;
  }
  const char kName[] = "Apple ProRes 4444";
  EXPECT_EQ(d[50], sizeof kName - 1);
  EXPECT_EQ(std::memcmp(&d[51], kName, sizeof kName - 1), 0);
  for (size_t i = 51 + sizeof kName - 1; i < 82; ++i) EXPECT_EQ(d[i], 0) << "name pad " << i;
  const Bytes extensions = {
      0, 0, 0, 16, 'p', 'a', 's', 'p', 0,   0,   0,   1,   0, 0, 0, 1,        // 1:1
      0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1,  // BT.709
      0, 0, 0, 10, 'f', 'i', 'e', 'l', 1,   0,                                // progressive
  };
  EXPECT_EQ(Bytes(d.begin() + 86, d.end()), extensions);
}

TEST(Moov, ChunkOffsetsTurnTo64BitOnlyWhenAnOffsetNeedsIt) {
  for (const Threshold& t : kAroundUint32Max) {
    const std::vector<SampleRef> samples = {{36, 100}, {t.value, 100}};
    const BuiltMoov moov = build(indexOf(samples));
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
  const std::vector<SampleRef> equal = {{36, 7}, {43, 7}, {50, 7}};
  BuiltMoov moov = build(indexOf(equal));
  EXPECT_EQ(moov.find(stsz)->size, 20u);
  EXPECT_EQ(get32be(moov.body(stsz) + 4), 7u);
  EXPECT_EQ(get32be(moov.body(stsz) + 8), 3u);

  const std::vector<SampleRef> differ = {{36, 7}, {43, 9}};
  moov = build(indexOf(differ));
  EXPECT_EQ(get32be(moov.body(stsz) + 4), 0u);
  EXPECT_EQ(get32be(moov.body(stsz) + 8), 2u);
  EXPECT_EQ(get32be(moov.body(stsz) + 12), 7u);
  EXPECT_EQ(get32be(moov.body(stsz) + 16), 9u);
}

TEST(Moov, DurationsPastInt32MaxUseVersion1HeadersAndNeverReadNegative) {
  for (const Threshold& t : kDurations) {
    // One sample of that duration, or two halves where it needs 33 bits.
    const bool halves = t.value > UINT32_MAX;
    const std::vector<SampleRef> samples =
        halves ? std::vector<SampleRef>{{36, 1}, {37, 1}} : std::vector<SampleRef>{{36, 1}};
    const uint32_t duration = static_cast<uint32_t>(halves ? t.value / 2 : t.value);
    const BuiltMoov moov = build(indexOf(samples, duration));
    const uint32_t version = t.wide ? 1 : 0;
    for (const movie_testing::DurationField& field : movie_testing::kDurationFields) {
      const uint8_t* body = moov.body(field.path);
      EXPECT_EQ(body[0], version) << field.path << " at " << t.value;
      EXPECT_EQ(movie_testing::signedDuration(body, field), static_cast<int64_t>(t.value))
          << field.path << " at " << t.value;
    }
  }
}

// A movie whose making stopped early keeps what was made, and says how many
// tracks it has: the next track id follows the one it holds.
TEST(Moov, WithoutATrackOrMediaOnlyTheHeadersRemain) {
  MovieIndex trackOnly = indexOf(kNoSamples);
  trackOnly.hasMedia = false;
  trackOnly.timeScale = 0;  // the rate gave none
  const BuiltMoov track = build(trackOnly);
  EXPECT_NE(track.find("moov/trak/tkhd"), nullptr);
  EXPECT_EQ(track.find("moov/trak/mdia"), nullptr);
  EXPECT_EQ(get32be(track.body("moov/mvhd") + 12), 600u);  // the time scale
  EXPECT_EQ(get32be(track.body("moov/mvhd") + 96), 2u);    // the next track id
  EXPECT_EQ(get32be(track.body("moov/trak/tkhd") + 76), 64u << 16);

  MovieIndex bareIndex;
  bareIndex.timeScale = 2500;
  const BuiltMoov bare = build(bareIndex);
  EXPECT_NE(bare.find("moov/mvhd"), nullptr);
  EXPECT_EQ(bare.find("moov/trak"), nullptr);
  EXPECT_EQ(get32be(bare.body("moov/mvhd") + 12), 2500u);
  EXPECT_EQ(get32be(bare.body("moov/mvhd") + 96), 1u);
}

TEST(Moov, AnEmptyMediaHasEmptyTablesAndNoEdit) {
  const BuiltMoov moov = build(indexOf(kNoSamples));
  EXPECT_EQ(moov.find("moov/trak/edts"), nullptr);
  const std::string stbl = kStbl;
  ASSERT_NE(moov.find(stbl), nullptr);
  for (const char* table : {"/stts", "/stsc", "/stco"}) {
    EXPECT_EQ(get32be(moov.body(stbl + table) + 4), 0u) << table;
  }
  EXPECT_EQ(descriptionOf(moov).size(), 130u);
  EXPECT_EQ(get32be(moov.body(stbl + "/stsz") + 8), 0u);
  EXPECT_EQ(moov.find(stbl + "/stss"), nullptr);
}

// Readers refuse a media without a sample table, so one whose codec was not
// known keeps its five tables and a blank description that still points at
// the data reference.
TEST(Moov, AMediaOfAnUnknownCodecHasEveryTableAndABlankDescription) {
  MovieIndex index = indexOf(kNoSamples);
  index.codec = nullptr;
  const BuiltMoov moov = build(index);
  EXPECT_NE(moov.find("moov/trak/mdia/minf/dinf"), nullptr);
  const std::string stbl = kStbl;
  for (const char* table : {"/stts", "/stsc", "/stco"}) {
    ASSERT_NE(moov.find(stbl + table), nullptr) << table;
    EXPECT_EQ(get32be(moov.body(stbl + table) + 4), 0u) << table;
  }
  ASSERT_NE(moov.find(stbl + "/stsz"), nullptr);
  EXPECT_EQ(get32be(moov.body(stbl + "/stsz") + 8), 0u);
  Bytes blank(86, 0);
  blank[3] = 86;
  blank[15] = 1;
  EXPECT_EQ(descriptionOf(moov), blank);
}

TEST(Moov, StsdEntryPointsAtTheOneDataReference) {
  const std::vector<SampleRef> samples = {{36, 7}};
  const BuiltMoov moov = build(indexOf(samples));
  const uint8_t* stsd = moov.body(std::string(kStbl) + "/stsd");
  EXPECT_EQ(get32be(stsd + 8), 130u);     // entry size
  EXPECT_EQ(get16be(stsd + 8 + 14), 1u);  // data reference index
  const uint8_t* dref = moov.body("moov/trak/mdia/minf/dinf/dref");
  const Bytes aliasEntry = {0, 0, 0, 12, 'a', 'l', 'i', 's', 0, 0, 0, 1};
  EXPECT_EQ(get32be(dref + 4), 1u);
  EXPECT_EQ(Bytes(dref + 8, dref + 20), aliasEntry);
}

}  // namespace
