// Walking a movie's atoms through the file layer, for the front door's
// looks inside a movie: the top level by headers alone, the index (moov)
// read whole, and within it each track's boxes and sample tables resolved
// into chunks. What is looked for lives with whoever looks; how atoms are
// walked lives here.
#pragma once

#include <cstdint>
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
// in order, up to the first header that does not fit.
template <typename Visit>
void forEachChildAtom(const Bytes& bytes, uint64_t from, uint64_t to, Visit visit) {
  while (from < to && to <= bytes.size()) {
    AtomHeader header;
    if (!readAtomHeader(bytes.data() + from, to - from, from, to, header)) return;
    visit(AtomSpan{header.type, from, from + header.headerSize, from + header.size});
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
  AtomSpan data;  // the first mdat
};
// False when the file could not be read; a walk that meets a header that
// does not fit stops there, not clean.
bool walkTopLevelAtoms(File& file, TopLevelWalk& walk);

// NoIndex: the file has no moov, or one that runs past its end.
enum class IndexRead { Read, NoIndex, TooLarge, Unreadable };
// Reads the body of the walk's moov into index: the spans found in it are
// offsets into index.
IndexRead readMovieIndex(File& file, const TopLevelWalk& walk, Bytes& index);

// A track's boxes, as far as the index holds them.
struct TrackBoxes {
  uint32_t trackId = 0;
  FourCC handler = 0;  // the media handler's subtype: 'vide', 'soun', 'tmcd', ...
  uint32_t mediaTimeScale = 0;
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
// Resolves stco or co64 with stsc. False when a table is missing, cut
// short, or names a chunk, sample count or description that cannot be.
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

// The first sample description of stbl's stsd, header included; false
// when there is none whole.
bool firstSampleDescription(const Bytes& index, const AtomSpan& stbl, AtomSpan& description);
