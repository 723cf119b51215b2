// Pure building of the movie file's atoms: the file's opening bytes, the mdat
// header settled at the end, and the moov index derived from the sample list.
// Everything is built in memory, so building cannot fail halfway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"

// The file opens with ftyp, then 16 bytes that hold either a free 'wide' atom
// and a 32-bit mdat header, or one 64-bit mdat header; the samples follow.
constexpr uint64_t kMdatHeaderOffset = 20;
constexpr uint64_t kSampleDataOffset = 36;
constexpr uint32_t kFixedOne = 0x00010000;  // 1.0 in 16.16 fixed point

struct SampleRef {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;
};

struct MediaTable {
  FourCC type = 0;
  int32_t timeScale = 0;
  std::vector<SampleRef> samples;
  uint32_t sampleDuration = 0;  // every sample of ours lasts this long
  // The one sample description entry, exactly as stsd stores it; empty when
  // the media never received one.
  Bytes description;
};

struct TrackHeader {
  uint32_t id = 1;
  uint32_t width = 0;  // whole pixels; stored as 16.16
  uint32_t height = 0;
  int16_t volume = 0;
  bool hasEdit = false;
  uint64_t editDuration = 0;  // in the movie's time scale
  int64_t editMediaTime = 0;  // in the media's time scale
  uint32_t editRate = kFixedOne;
};

struct MovieHeader {
  int32_t timeScale = 600;
  uint64_t duration = 0;
  uint32_t nextTrackId = 1;
};

// The 64-bit decisions, each at its own threshold: sizes and offsets past
// 2^32 - 1, durations (signed time values to readers) past 2^31 - 1.
bool needsLargeMdat(uint64_t atomSize);
bool needsCo64(uint64_t maxOffset);
bool needsVersion1(uint64_t duration);

uint64_t mediaDuration(const MediaTable& media);

// Where the next sample goes. Where the file system shares blocks of
// sharedBlock bytes (a power of two; 0 where it shares none), a sample of at
// least kCongruentBlocks blocks goes at the same offset within a block as it
// lies in its source (sourceOffset), up to a block less one byte after
// dataEnd, so that its whole blocks can be shared with the source. Anything
// else is packed at dataEnd: padding would buy nothing.
uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock);
// A sample of fewer blocks shares at best half of itself and still pays two
// partial blocks and the padding, which for blocks of a megabyte (ZFS
// records) would outweigh copying it.
constexpr uint64_t kCongruentBlocks = 4;

// How the bytes of samples that lie in the movie as in their source (the
// movie offset less the source offset a whole number of blocks) are moved:
// [movieStart, sharedFrom) and [sharedTo, end) are partial blocks, written
// from memory; the whole blocks between are shared. With block 0 (nothing
// shared, or not lying alike) the kernel copies the whole span.
struct RunSplit {
  uint64_t sharedFrom = 0;
  uint64_t sharedTo = 0;
};
RunSplit splitRun(uint64_t movieStart, uint64_t length, uint32_t block);

// Samples that lie in the movie as they lie in their source: each one's
// movie offset less its source offset is the same, so that their bytes, and
// those between them, move in one piece.
struct SampleSpan {
  uint64_t sourceOffset = 0;
  uint32_t size = 0;
};
struct SampleRun {
  uint64_t sourceStart = 0;
  uint64_t movieStart = 0;
  uint64_t length = 0;  // from the first sample's start to the last one's end
  std::vector<SampleSpan> samples;
};

// Writes the header, runs body, then patches the size over the placeholder.
// A template rather than a std::function, whose captures could need memory.
template <typename Body>
void atom(Bytes& out, FourCC type, const Body& body) {
  const size_t start = out.size();
  put32be(out, 0);
  put32be(out, type);
  body();
  store32be(out.data() + start, static_cast<uint32_t>(out.size() - start));
}

// ftyp, the reserved 16 bytes and an empty mdat: kSampleDataOffset bytes.
std::array<uint8_t, kSampleDataOffset> movieFileStart();
// The 16 bytes at kMdatHeaderOffset once dataSize bytes of samples are known.
std::array<uint8_t, 16> mdatHeader(uint64_t dataSize);

// At least the whole moov's size, and at most 1 KiB more: its tables
// exactly, a bound on its fixed atoms.
size_t moovSizeBound(const TrackHeader* track, const MediaTable* media);
// Builds the whole moov into out; track and media may each be absent. For
// millions of samples it takes tens of megabytes, all reserved before
// building starts: false, with nothing built, when they cannot be had.
bool buildMoov(const MovieHeader& movie, const TrackHeader* track, const MediaTable* media,
               Bytes& out);

// Appends an extension atom to a sample description entry and grows the
// entry's size field to cover it.
void appendDescriptionExtension(Bytes& description, FourCC type, const uint8_t* payload,
                                size_t size);
