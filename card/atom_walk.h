// Walking a movie's atoms through the file layer, for the front door's
// looks inside a movie: the top level by headers alone, the index (moov)
// read whole, and within it each track's boxes and sample tables resolved
// into chunks. What is looked for lives with whoever looks; how atoms are
// walked lives here.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"

struct AtomHeader {
  FourCC type = 0;
  uint64_t size = 0;        // the whole atom, header included
  uint64_t headerSize = 0;  // 8, or 16 with a 64-bit size
};
// Reads the header at offset of an atom that must end by limit, from the
// available bytes there: size 0 runs to limit, size 1 takes the 64-bit size
// after the type. False for a header cut short or a size that does not fit.
bool readAtomHeader(const uint8_t* bytes, uint64_t available, uint64_t offset, uint64_t limit,
                    AtomHeader& header);

// An atom in a byte vector (or a file): where it starts, where its body
// starts and where it ends.
struct AtomSpan {
  FourCC type = 0;
  uint64_t start = 0;
  uint64_t body = 0;
  uint64_t end = 0;
  uint64_t bodySize() const { return end - body; }
};

// Calls visit(const AtomSpan&) with each child atom in [from, to) of bytes,
// in order, up to the first header that does not fit, or one of size 0
// (inside an atom, QuickTime's end of the list); a visit that returns
// false ends the walk there.
template <typename Visit>
void forEachChildAtom(const Bytes& bytes, uint64_t from, uint64_t to, Visit visit) {
  while (from < to && to <= bytes.size()) {
    AtomHeader header;
    if (to - from >= 4 && get32be(bytes.data() + from) == 0) return;
    if (!readAtomHeader(bytes.data() + from, to - from, from, to, header)) return;
    const AtomSpan child{header.type, from, from + header.headerSize, from + header.size};
    if constexpr (std::is_same<decltype(visit(child)), bool>::value) {
      if (!visit(child)) return;
    } else {
      visit(child);
    }
    from += header.size;
  }
}
// The first child of parent's body of that type.
bool findChildAtom(const Bytes& bytes, const AtomSpan& parent, FourCC type, AtomSpan& found);

// The top level of a movie file, walked by headers alone.
struct TopLevelWalk {
  bool clean = false;  // the atoms end exactly at the end of the file
  uint64_t fileSize = 0;
  bool hasIndex = false;
  AtomSpan index;  // the first moov
  bool hasData = false;
  AtomSpan data;                    // the first mdat
  std::vector<AtomSpan> mediaData;  // every mdat, in file order
  std::vector<AtomSpan> fragments;  // every moof, in file order
};
// False when the file could not be read; a walk that meets a header that
// does not fit stops there, not clean.
bool walkTopLevelAtoms(File& file, TopLevelWalk& walk);

// NoIndex: the file has no moov, or one that runs past its end.
enum class IndexRead { Read, NoIndex, TooLarge, Unreadable };
// Reads the body of the walk's moov into index: the spans found in it are
// offsets into index.
IndexRead readMovieIndex(File& file, const TopLevelWalk& walk, Bytes& index);
// Reads the body of a top-level atom of at most largest bytes (a moof)
// into body; false when it is larger or cannot be read whole.
bool readAtomBody(File& file, const AtomSpan& atom, uint64_t largest, Bytes& body);

// A track's boxes, as far as the index holds them.
struct TrackBoxes {
  uint32_t trackId = 0;
  FourCC handler = 0;  // the media handler's subtype: 'vide', 'soun', 'tmcd', ...
  uint32_t mediaTimeScale = 0;
  // The track's size from tkhd, in whole pixels (0 where it says none).
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasSampleTable = false;
  AtomSpan stbl;
};
// Every trak of index (a moov body), in order.
std::vector<TrackBoxes> findTracks(const Bytes& index);

// A chunk as the sample tables give it: where it lies, its first sample's
// number (from 0) and how many samples it holds, under which description.
struct ChunkSpan {
  uint64_t offset = 0;
  uint64_t firstSample = 0;
  uint32_t samples = 0;
  uint32_t description = 0;  // from 1
};
// A sample table's chunk offsets (stco or co64) and chunk runs (stsc), read
// in place in the index, so that a table of millions of chunks costs no
// copy.
struct ChunkTable {
  const uint8_t* offsets = nullptr;
  bool wide = false;  // co64
  uint64_t count = 0;
  const uint8_t* runs = nullptr;  // stsc: first chunk (from 1), samples, description
  uint64_t runCount = 0;
};
// False when a table is missing or cut short, or its runs do not start at
// the first chunk, go backwards, hold no samples or no description, or
// name a chunk that is not there.
bool readChunkTable(const Bytes& index, const AtomSpan& stbl, ChunkTable& table);
// Calls visit(const ChunkSpan&) with each chunk in order; a visit that
// returns false ends the walk, and the call returns false.
template <typename Visit>
bool forEachChunk(const ChunkTable& table, Visit visit) {
  uint64_t sample = 0;
  uint64_t run = 0;
  const auto runField = [&](uint64_t at, int field) {
    return get32be(table.runs + 12 * at + 4 * field);
  };
  for (uint64_t chunk = 1; chunk <= table.count; ++chunk) {
    while (run + 1 < table.runCount && runField(run + 1, 0) <= chunk) ++run;
    const uint64_t offset = table.wide ? get64be(table.offsets + 8 * (chunk - 1))
                                       : get32be(table.offsets + 4 * (chunk - 1));
    const ChunkSpan span{offset, sample, runField(run, 1), runField(run, 2)};
    if (!visit(span)) return false;
    sample += span.samples;
  }
  return true;
}
// Every chunk of the table, resolved.
bool readChunkTable(const Bytes& index, const AtomSpan& stbl, std::vector<ChunkSpan>& chunks);

// The sizes of a track's samples, from stsz or stz2.
struct SampleSizes {
  uint32_t fixedSize = 0;  // every sample's size, or 0 when the table gives each
  uint32_t count = 0;
  uint32_t fieldBits = 32;         // of each entry: 4, 8 or 16 in stz2
  const uint8_t* table = nullptr;  // into the index
};
bool readSampleSizes(const Bytes& index, const AtomSpan& stbl, SampleSizes& sizes);
// The size of sample number at (from 0, below sizes.count).
uint32_t sampleSize(const SampleSizes& sizes, uint64_t at);

// The duration of stbl's first sample (the first entry of stts); false
// when there is none, or it is 0.
bool firstSampleDuration(const Bytes& index, const AtomSpan& stbl, uint32_t& duration);

// The first sample description of stbl's stsd, header included; false
// when there is none whole.
bool firstSampleDescription(const Bytes& index, const AtomSpan& stbl, AtomSpan& description);
