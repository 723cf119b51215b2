// Atom walks through the file layer; see atom_walk.h. Never more than a
// header is read at top level, and only the index is read whole.
#include "card/atom_walk.h"

#include <initializer_list>

#include "platform/memory.h"

namespace {

// More top-level atoms than any camera or writer makes: a file of nothing
// but tiny atoms is taken as damaged rather than walked for hours.
// (A fragment per frame of hours of footage is far fewer.)
constexpr uint64_t kMostTopLevelAtoms = 4000000;
// An index larger than this is not read: hours of frames take a few MB.
constexpr uint64_t kLargestIndex = 256ull * 1024 * 1024;

// A full atom's body: version and flags, then its fields.
constexpr uint64_t kFullHeader = 4;

bool findPath(const Bytes& bytes, AtomSpan span, std::initializer_list<const char*> path,
              AtomSpan& found) {
  for (const char* type : path) {
    AtomSpan child;
    if (!findChildAtom(bytes, span, get32be(reinterpret_cast<const uint8_t*>(type)), child)) {
      return false;
    }
    span = child;
  }
  found = span;
  return true;
}

// The body of stbl's first child of type, at least minimum bytes long.
bool tableBody(const Bytes& index, const AtomSpan& stbl, FourCC type, uint64_t minimum,
               AtomSpan& table) {
  return findChildAtom(index, stbl, type, table) && table.bodySize() >= minimum;
}

}  // namespace

bool readAtomHeader(const uint8_t* bytes, uint64_t available, uint64_t offset, uint64_t limit,
                    AtomHeader& header) {
  if (available < 8 || offset > limit) return false;
  const uint32_t size32 = get32be(bytes);
  header.type = get32be(bytes + 4);
  header.headerSize = 8;
  if (size32 == 1) {
    if (available < 16) return false;
    header.size = get64be(bytes + 8);
    header.headerSize = 16;
  } else if (size32 == 0) {
    header.size = limit - offset;
  } else {
    header.size = size32;
  }
  return header.size >= header.headerSize && header.size <= limit - offset;
}

bool findChildAtom(const Bytes& bytes, const AtomSpan& parent, FourCC type, AtomSpan& found) {
  bool seen = false;
  forEachChildAtom(bytes, parent.body, parent.end, [&](const AtomSpan& child) {
    if (seen || child.type != type) return;
    found = child;
    seen = true;
  });
  return seen;
}

bool walkTopLevelAtoms(File& file, TopLevelWalk& walk) {
  walk = TopLevelWalk{};
  if (!file.seekToEnd(walk.fileSize)) return false;
  uint64_t offset = 0;
  for (uint64_t atoms = 0; offset < walk.fileSize; ++atoms) {
    if (atoms == kMostTopLevelAtoms) return true;
    uint8_t bytes[16];
    const ReadResult got = file.readAt(offset, bytes, sizeof bytes);
    if (got.failed) return false;
    AtomHeader header;
    if (!readAtomHeader(bytes, got.count, offset, walk.fileSize, header)) return true;
    const AtomSpan span{header.type, offset, offset + header.headerSize, offset + header.size};
    if (header.type == fourCC("moov") && !walk.hasIndex) {
      walk.hasIndex = true;
      walk.index = span;
    } else if (header.type == fourCC("mdat")) {
      if (!walk.hasData) walk.data = span;
      walk.hasData = true;
      walk.mediaData.push_back(span);
    } else if (header.type == fourCC("moof")) {
      walk.fragments.push_back(span);
    }
    offset += header.size;
  }
  walk.clean = true;
  return true;
}

IndexRead readMovieIndex(File& file, const TopLevelWalk& walk, Bytes& index) {
  index.clear();
  if (!walk.hasIndex) return IndexRead::NoIndex;
  const uint64_t size = walk.index.bodySize();
  if (size > kLargestIndex || !reserveNothrow(index, static_cast<size_t>(size))) {
    return IndexRead::TooLarge;
  }
  index.resize(static_cast<size_t>(size));
  const ReadResult got = file.readAt(walk.index.body, index.data(), index.size());
  if (got.failed) return IndexRead::Unreadable;
  return got.count == index.size() ? IndexRead::Read : IndexRead::NoIndex;
}

bool readAtomBody(File& file, const AtomSpan& atom, uint64_t largest, Bytes& body) {
  body.clear();
  const uint64_t size = atom.bodySize();
  if (size > largest || !reserveNothrow(body, static_cast<size_t>(size))) return false;
  body.resize(static_cast<size_t>(size));
  const ReadResult got = file.readAt(atom.body, body.data(), body.size());
  return !got.failed && got.count == body.size();
}

std::vector<TrackBoxes> findTracks(const Bytes& index) {
  std::vector<TrackBoxes> tracks;
  forEachChildAtom(index, 0, index.size(), [&](const AtomSpan& trak) {
    if (trak.type != fourCC("trak")) return;
    TrackBoxes track;
    AtomSpan box;
    // tkhd: version and flags, two times (32 or 64 bits each), the track id.
    if (findChildAtom(index, trak, fourCC("tkhd"), box) && box.bodySize() >= 32) {
      const bool wide = index[box.body] == 1;
      track.trackId = get32be(index.data() + box.body + (wide ? 20 : 12));
      // ... then the duration, layer, volume and matrix, and the size in 16.16.
      const uint64_t sizeAt = box.body + (wide ? 88 : 76);
      if (sizeAt + 8 <= box.end) {
        track.width = get32be(index.data() + sizeAt) >> 16;
        track.height = get32be(index.data() + sizeAt + 4) >> 16;
      }
    }
    // hdlr: version and flags, the component type, then its subtype.
    if (findPath(index, trak, {"mdia", "hdlr"}, box) && box.bodySize() >= 12) {
      track.handler = get32be(index.data() + box.body + 8);
    }
    // mdhd: version and flags, two times, then the time scale.
    if (findPath(index, trak, {"mdia", "mdhd"}, box) && box.bodySize() >= 24) {
      const bool wide = index[box.body] == 1;
      track.mediaTimeScale = get32be(index.data() + box.body + (wide ? 20 : 12));
    }
    track.hasSampleTable = findPath(index, trak, {"mdia", "minf", "stbl"}, track.stbl);
    tracks.push_back(track);
  });
  return tracks;
}

bool readChunkTable(const Bytes& index, const AtomSpan& stbl, ChunkTable& table) {
  table = ChunkTable{};
  AtomSpan offsets;
  if (!tableBody(index, stbl, fourCC("stco"), kFullHeader + 4, offsets)) {
    if (!tableBody(index, stbl, fourCC("co64"), kFullHeader + 4, offsets)) return false;
    table.wide = true;
  }
  table.count = get32be(index.data() + offsets.body + kFullHeader);
  if (table.count > (offsets.bodySize() - kFullHeader - 4) / (table.wide ? 8 : 4)) return false;
  table.offsets = index.data() + offsets.body + kFullHeader + 4;
  AtomSpan runs;
  if (!tableBody(index, stbl, fourCC("stsc"), kFullHeader + 4, runs)) return false;
  table.runCount = get32be(index.data() + runs.body + kFullHeader);
  if (table.runCount > (runs.bodySize() - kFullHeader - 4) / 12) return false;
  table.runs = index.data() + runs.body + kFullHeader + 4;
  if (table.runCount == 0) return table.count == 0;
  uint64_t previous = 0;
  for (uint64_t i = 0; i < table.runCount; ++i) {
    const uint8_t* run = table.runs + 12 * i;
    const uint64_t first = get32be(run);
    // Runs start from chunk 1 and go forward; a run of empty chunks or
    // without a description says nothing a reader could use.
    const bool follows = i == 0 ? first == 1 : first > previous;
    if (!follows || first > table.count || get32be(run + 4) == 0 || get32be(run + 8) == 0) {
      return false;
    }
    previous = first;
  }
  return true;
}

bool readChunkTable(const Bytes& index, const AtomSpan& stbl, std::vector<ChunkSpan>& chunks) {
  chunks.clear();
  ChunkTable table;
  if (!readChunkTable(index, stbl, table) ||
      !reserveNothrow(chunks, static_cast<size_t>(table.count))) {
    return false;
  }
  return forEachChunk(table, [&](const ChunkSpan& chunk) {
    chunks.push_back(chunk);
    return true;
  });
}

bool readSampleSizes(const Bytes& index, const AtomSpan& stbl, SampleSizes& sizes) {
  sizes = SampleSizes{};
  AtomSpan table;
  if (tableBody(index, stbl, fourCC("stsz"), kFullHeader + 8, table)) {
    const uint8_t* body = index.data() + table.body;
    sizes.fixedSize = get32be(body + kFullHeader);
    sizes.count = get32be(body + kFullHeader + 4);
    if (sizes.fixedSize != 0) return true;
    sizes.table = body + kFullHeader + 8;
    return sizes.count <= (table.bodySize() - kFullHeader - 8) / 4;
  }
  // stz2: version and flags, 3 reserved bytes, the field size, the count.
  if (!tableBody(index, stbl, fourCC("stz2"), kFullHeader + 8, table)) return false;
  const uint8_t* body = index.data() + table.body;
  sizes.fieldBits = body[kFullHeader + 3];
  sizes.count = get32be(body + kFullHeader + 4);
  sizes.table = body + kFullHeader + 8;
  if (sizes.fieldBits != 4 && sizes.fieldBits != 8 && sizes.fieldBits != 16) return false;
  return (uint64_t{sizes.count} * sizes.fieldBits + 7) / 8 <= table.bodySize() - kFullHeader - 8;
}

uint32_t sampleSize(const SampleSizes& sizes, uint64_t at) {
  if (sizes.fixedSize != 0) return sizes.fixedSize;
  switch (sizes.fieldBits) {
    case 4:
      return (sizes.table[at / 2] >> (at % 2 == 0 ? 4 : 0)) & 0x0F;
    case 8:
      return sizes.table[at];
    case 16:
      return get16be(sizes.table + 2 * at);
    default:
      return get32be(sizes.table + 4 * at);
  }
}

bool firstSampleDuration(const Bytes& index, const AtomSpan& stbl, uint32_t& duration) {
  AtomSpan stts;
  // stts: version and flags, the entry count, then count and duration pairs.
  if (!findChildAtom(index, stbl, fourCC("stts"), stts) || stts.bodySize() < 16 ||
      get32be(index.data() + stts.body + 4) == 0) {
    return false;
  }
  duration = get32be(index.data() + stts.body + 12);
  return duration > 0;
}

bool firstSampleDescription(const Bytes& index, const AtomSpan& stbl, AtomSpan& description) {
  AtomSpan stsd;
  // stsd: version and flags, the entry count, then the entries as atoms.
  if (!findChildAtom(index, stbl, fourCC("stsd"), stsd) || stsd.bodySize() < 8 ||
      get32be(index.data() + stsd.body + 4) == 0) {
    return false;
  }
  bool found = false;
  forEachChildAtom(index, stsd.body + 8, stsd.end, [&](const AtomSpan& entry) {
    if (found) return;
    description = entry;
    found = true;
  });
  return found;
}
