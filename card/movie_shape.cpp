// Atom walks over a movie file through the file layer: never more than a
// header is read at top level; the index (moov) and each fragment's index
// (moof) are read whole, and of the media data only what follows the last
// video sample, until a frame header is met.
#include "card/movie_shape.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// More top-level atoms than any camera or writer makes (a fragment per
// frame of hours of footage is far fewer): a file of nothing but tiny
// atoms is taken as damaged rather than walked for hours.
constexpr uint64_t kMostTopLevelAtoms = 4000000;
// An index larger than this is not read: hours of frames take a few MB.
constexpr uint64_t kLargestIndex = 256ull * 1024 * 1024;
constexpr uint64_t kLargestFragmentIndex = 16ull * 1024 * 1024;
constexpr size_t kTailChunk = 1024 * 1024;
// A ProRes frame begins with its size and "icpf"; the smallest frame
// header follows those eight bytes.
constexpr uint32_t kSmallestFrame = 8 + 20;

struct AtomHeader {
  FourCC type = 0;
  uint64_t size = 0;        // the whole atom, header included
  uint64_t headerSize = 0;  // 8, or 16 with a 64-bit size
};

// The header at offset of an atom that must end by limit. At top level a
// size of 0 runs to the end of the file; inside an atom it ends the list
// (QuickTime's terminator), and the caller stops there.
bool readHeader(const uint8_t* bytes, uint64_t available, uint64_t offset, uint64_t limit,
                bool topLevel, AtomHeader& header) {
  if (available < 8) return false;
  const uint32_t size32 = get32be(bytes);
  header.type = get32be(bytes + 4);
  header.headerSize = 8;
  if (size32 == 1) {
    if (available < 16) return false;
    header.size = get64be(bytes + 8);
    header.headerSize = 16;
  } else if (size32 == 0) {
    if (!topLevel) return false;
    header.size = limit - offset;
  } else {
    header.size = size32;
  }
  return header.size >= header.headerSize && header.size <= limit - offset;
}

struct Span {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct TopLevel {
  uint64_t length = 0;
  bool clean = false;
  bool hasIndex = false;
  Span index;                   // moov's body
  std::vector<Span> mediaData;  // each mdat's body, in file order
  // Each moof: its body, and where the atom starts (its offsets count from there).
  std::vector<std::pair<uint64_t, Span>> fragments;
};

bool walkTopLevel(File& file, TopLevel& walk) {
  if (!file.seekToEnd(walk.length)) return false;
  uint64_t offset = 0;
  for (uint64_t atoms = 0; offset < walk.length; ++atoms) {
    if (atoms == kMostTopLevelAtoms) return true;
    uint8_t bytes[16];
    const ReadResult got = file.readAt(offset, bytes, sizeof bytes);
    if (got.failed) return false;
    AtomHeader header;
    if (!readHeader(bytes, got.count, offset, walk.length, true, header)) return true;
    const Span body = {offset + header.headerSize, offset + header.size};
    if (header.type == fourCC("moov") && !walk.hasIndex) {
      walk.hasIndex = true;
      walk.index = body;
    } else if (header.type == fourCC("mdat")) {
      walk.mediaData.push_back(body);
    } else if (header.type == fourCC("moof")) {
      walk.fragments.push_back({offset, body});
    }
    offset += header.size;
  }
  walk.clean = true;
  return true;
}

// A child atom's body within bytes.
struct Box {
  uint64_t body = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - body; }
};

// Calls visit(type, box) for each child of the body [from, to) until
// visit returns false or the children end.
template <typename Visit>
void forEachChild(const Bytes& bytes, Box parent, Visit visit) {
  uint64_t from = parent.body;
  while (from < parent.end) {
    AtomHeader header;
    if (!readHeader(bytes.data() + from, parent.end - from, from, parent.end, false, header)) {
      return;
    }
    if (!visit(header.type, Box{from + header.headerSize, from + header.size})) return;
    from += header.size;
  }
}

bool findChild(const Bytes& bytes, Box parent, FourCC type, Box& found) {
  bool seen = false;
  forEachChild(bytes, parent, [&](FourCC child, Box box) {
    if (child != type) return true;
    found = box;
    seen = true;
    return false;
  });
  return seen;
}

bool readWhole(File& file, Span span, Bytes& bytes) {
  const uint64_t size = span.end - span.begin;
  if (!reserveNothrow(bytes, static_cast<size_t>(size))) return false;
  bytes.resize(static_cast<size_t>(size));
  const ReadResult got = file.readAt(span.begin, bytes.data(), bytes.size());
  return !got.failed && got.count == bytes.size();
}

// The first track whose media handler is video: its id and sample table.
struct VideoTrack {
  uint32_t id = 0;
  Box sampleTable;
  Box media;  // mdia, for its header (mdhd): the time scale
};

bool findVideoTrack(const Bytes& index, VideoTrack& video) {
  bool found = false;
  forEachChild(index, Box{0, index.size()}, [&](FourCC type, Box trak) {
    if (type != fourCC("trak")) return true;
    Box header;
    Box media;
    Box handler;
    Box mediaInfo;
    if (!findChild(index, trak, fourCC("tkhd"), header) || header.size() < 4 ||
        !findChild(index, trak, fourCC("mdia"), media) ||
        !findChild(index, media, fourCC("hdlr"), handler) || handler.size() < 12) {
      return true;
    }
    // hdlr: version and flags, component type, then the subtype.
    if (get32be(index.data() + handler.body + 8) != fourCC("vide")) return true;
    if (!findChild(index, media, fourCC("minf"), mediaInfo) ||
        !findChild(index, mediaInfo, fourCC("stbl"), video.sampleTable)) {
      return false;  // the video track's table is gone: stop, not found
    }
    video.media = media;
    // tkhd: version and flags, then times of 4 or 8 bytes each, then the id.
    const uint64_t idAt = header.body + (index[header.body] == 1 ? 20 : 12);
    if (idAt + 4 > header.end) return false;
    video.id = get32be(index.data() + idAt);
    found = true;
    return false;
  });
  return found;
}

// Each sample of a track, in order, as its offset and size in the file.
struct SampleSink {
  uint64_t length = 0;  // of the file
  const std::vector<Span>* mediaData = nullptr;
  std::vector<uint64_t> lastEnd;  // per media data: the end of its last video sample
  bool outside = false;           // a sample that does not lie inside the file
  uint64_t count = 0;

  void take(uint64_t offset, uint64_t size) { takeRun(offset, 1, size); }

  // samples samples of size bytes each, one after the other from offset:
  // taken at once, so that a table claiming billions of them costs nothing.
  void takeRun(uint64_t offset, uint64_t samples, uint64_t size) {
    if (samples == 0) return;
    count += samples;
    if (offset > length || (size > 0 && samples > (length - offset) / size)) {
      outside = true;
      return;
    }
    const uint64_t end = offset + samples * size;
    const std::vector<Span>& spans = *mediaData;
    auto after = std::upper_bound(spans.begin(), spans.end(), offset,
                                  [](uint64_t at, const Span& span) { return at < span.begin; });
    if (after == spans.begin()) return;
    const size_t which = static_cast<size_t>(after - spans.begin()) - 1;
    if (offset >= spans[which].end) return;
    lastEnd[which] = std::max(lastEnd[which], std::min(end, spans[which].end));
  }
};

// The sizes of a sample table: stsz (one size for all, or one each) or
// stz2 (packed 4-, 8- or 16-bit sizes).
struct SampleSizes {
  const uint8_t* table = nullptr;
  uint32_t fixed = 0;
  uint32_t fieldBits = 32;
  uint64_t count = 0;

  uint64_t at(uint64_t i) const {
    if (table == nullptr) return fixed;
    switch (fieldBits) {
      case 4:
        return (i % 2 == 0) ? table[i / 2] >> 4 : table[i / 2] & 0x0F;
      case 8:
        return table[i];
      case 16:
        return get16be(table + 2 * i);
      default:
        return get32be(table + 4 * i);
    }
  }
};

bool readSampleSizes(const Bytes& index, Box table, SampleSizes& sizes) {
  Box box;
  if (findChild(index, table, fourCC("stsz"), box)) {
    if (box.size() < 12) return false;
    const uint8_t* body = index.data() + box.body;
    sizes.fixed = get32be(body + 4);
    sizes.count = get32be(body + 8);
    if (sizes.fixed != 0) return true;
    if ((box.size() - 12) / 4 < sizes.count) return false;
    sizes.table = body + 12;
    return true;
  }
  if (!findChild(index, table, fourCC("stz2"), box) || box.size() < 12) return false;
  const uint8_t* body = index.data() + box.body;
  sizes.fieldBits = body[7];
  sizes.count = get32be(body + 8);
  if (sizes.fieldBits != 4 && sizes.fieldBits != 8 && sizes.fieldBits != 16) return false;
  if ((box.size() - 12) * 8 / sizes.fieldBits < sizes.count) return false;
  sizes.table = body + 12;
  return true;
}

struct ChunkOffsets {
  const uint8_t* table = nullptr;
  bool wide = false;  // co64
  uint64_t count = 0;
  uint64_t at(uint64_t i) const { return wide ? get64be(table + 8 * i) : get32be(table + 4 * i); }
};

bool readChunkOffsets(const Bytes& index, Box table, ChunkOffsets& chunks) {
  Box box;
  if (findChild(index, table, fourCC("co64"), box)) {
    chunks.wide = true;
  } else if (!findChild(index, table, fourCC("stco"), box)) {
    return false;
  }
  if (box.size() < 8) return false;
  chunks.count = get32be(index.data() + box.body + 4);
  if ((box.size() - 8) / (chunks.wide ? 8 : 4) < chunks.count) return false;
  chunks.table = index.data() + box.body + 8;
  return true;
}

// Walks the table's samples chunk by chunk (stsc), giving each its place.
// False when the table does not read whole or its parts disagree: a chunk
// list that does not start at the first chunk or goes backwards, an empty
// chunk, or chunks that hold more or fewer samples than the sizes count.
bool walkSampleTable(const Bytes& index, Box table, SampleSink& sink) {
  SampleSizes sizes;
  ChunkOffsets chunks;
  Box box;
  if (!readSampleSizes(index, table, sizes) || !readChunkOffsets(index, table, chunks) ||
      !findChild(index, table, fourCC("stsc"), box) || box.size() < 8) {
    return false;
  }
  const uint64_t entries = get32be(index.data() + box.body + 4);
  if ((box.size() - 8) / 12 < entries) return false;
  const uint8_t* stsc = index.data() + box.body + 8;
  if (entries == 0) return sizes.count == 0 && chunks.count == 0;
  uint64_t sample = 0;
  for (uint64_t e = 0; e < entries; ++e) {
    const uint64_t first = get32be(stsc + 12 * e);
    const uint64_t perChunk = get32be(stsc + 12 * e + 4);
    const uint64_t next = e + 1 < entries ? get32be(stsc + 12 * (e + 1)) : chunks.count + 1;
    if ((e == 0 && first != 1) || first < 1 || next <= first || next > chunks.count + 1 ||
        perChunk == 0) {
      return false;
    }
    for (uint64_t chunk = first; chunk < next; ++chunk) {
      if (perChunk > sizes.count - sample) return false;
      uint64_t offset = chunks.at(chunk - 1);
      if (sizes.table == nullptr) {
        sink.takeRun(offset, perChunk, sizes.fixed);
        sample += perChunk;
        continue;
      }
      for (uint64_t i = 0; i < perChunk; ++i, ++sample) {
        const uint64_t size = sizes.at(sample);
        sink.take(offset, size);
        offset += size;
      }
    }
  }
  return sample == sizes.count;
}

// A track's defaults for its fragments (trex in mvex).
struct TrackDefaults {
  uint32_t id = 0;
  uint32_t sampleSize = 0;
};

std::vector<TrackDefaults> readTrackDefaults(const Bytes& index, Box extends) {
  std::vector<TrackDefaults> defaults;
  forEachChild(index, extends, [&](FourCC type, Box trex) {
    // trex: version and flags, track id, description, duration, size, flags.
    if (type == fourCC("trex") && trex.size() >= 24) {
      defaults.push_back(
          {get32be(index.data() + trex.body + 4), get32be(index.data() + trex.body + 16)});
    }
    return true;
  });
  return defaults;
}

// One fragment's runs (trun) of every track, each sample placed by the
// rules of its track fragment header (tfhd); the video track's samples go
// to sink. False when a part is cut short or names no track we know.
bool walkFragment(const Bytes& moof, uint64_t moofOffset, uint32_t videoId,
                  const std::vector<TrackDefaults>& defaults, SampleSink& sink) {
  bool whole = true;
  bool firstTraf = true;
  uint64_t dataEnd = moofOffset;
  forEachChild(moof, Box{0, moof.size()}, [&](FourCC type, Box traf) {
    if (type != fourCC("traf")) return true;
    Box tfhd;
    if (!findChild(moof, traf, fourCC("tfhd"), tfhd) || tfhd.size() < 8) return whole = false;
    const uint8_t* header = moof.data() + tfhd.body;
    const uint32_t flags = get32be(header) & 0xFFFFFF;
    const uint32_t trackId = get32be(header + 4);
    uint64_t at = 8;
    const auto field = [&](uint32_t bytes) {
      const uint64_t value = bytes == 8 ? get64be(header + at) : get32be(header + at);
      at += bytes;
      return value;
    };
    const uint64_t needed = 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0) +
                            ((flags & 0x8) ? 4 : 0) + ((flags & 0x10) ? 4 : 0) +
                            ((flags & 0x20) ? 4 : 0);
    if (tfhd.size() < needed) return whole = false;
    uint64_t base = firstTraf || (flags & 0x20000) ? moofOffset : dataEnd;
    if (flags & 0x1) base = field(8);
    if (flags & 0x2) field(4);
    if (flags & 0x8) field(4);
    uint64_t defaultSize = 0;
    bool known = false;
    for (const TrackDefaults& track : defaults) {
      if (track.id != trackId) continue;
      defaultSize = track.sampleSize;
      known = true;
    }
    if (!known) return whole = false;
    if (flags & 0x10) defaultSize = field(4);
    firstTraf = false;
    uint64_t next = base;
    forEachChild(moof, traf, [&](FourCC runType, Box trun) {
      if (runType != fourCC("trun")) return true;
      if (trun.size() < 8) return whole = false;
      const uint8_t* run = moof.data() + trun.body;
      const uint32_t runFlags = get32be(run) & 0xFFFFFF;
      const uint64_t count = get32be(run + 4);
      uint64_t from = 8;
      if (runFlags & 0x1) {
        next = base + static_cast<uint64_t>(static_cast<int64_t>(asSigned32(get32be(run + 8))));
        from += 4;
      }
      if (runFlags & 0x4) from += 4;
      const uint64_t each = 4 * (((runFlags & 0x100) != 0) + ((runFlags & 0x200) != 0) +
                                 ((runFlags & 0x400) != 0) + ((runFlags & 0x800) != 0));
      if (trun.size() < from || (each > 0 && (trun.size() - from) / each < count)) {
        return whole = false;
      }
      if ((runFlags & 0x200) == 0) {
        if (trackId == videoId) sink.takeRun(next, count, defaultSize);
        next += count * defaultSize;
        return true;
      }
      const uint64_t sizeAt = from + ((runFlags & 0x100) ? 4 : 0);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t size = get32be(run + sizeAt + i * each);
        if (trackId == videoId) sink.take(next, size);
        next += size;
      }
      return true;
    });
    dataEnd = next;
    return whole;
  });
  return whole;
}

bool isFrameStart(const uint8_t* at) {
  return std::memcmp(at + 4, "icpf", 4) == 0 && get32be(at) >= kSmallestFrame;
}

enum class Tail { Clear, HoldsFrame, ReadFailed };

// Whether [from, to) of the file holds the start of a ProRes frame: the
// part of a media data that no video sample of the index covers.
Tail scanTail(File& file, uint64_t from, uint64_t to) {
  if (to - from < 8) return Tail::Clear;
  std::vector<uint8_t> buffer;
  if (!reserveNothrow(buffer, kTailChunk)) return Tail::ReadFailed;
  buffer.resize(kTailChunk);
  uint64_t at = from;
  while (to - at >= 8) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kTailChunk, to - at));
    const ReadResult got = file.readAt(at, buffer.data(), want);
    if (got.failed) return Tail::ReadFailed;
    for (size_t i = 0; i + 8 <= got.count; ++i) {
      if (isFrameStart(buffer.data() + i)) return Tail::HoldsFrame;
    }
    if (got.count < want || at + got.count >= to) return Tail::Clear;
    // The next chunk starts where a header cut by this one's end begins.
    at += got.count - 7;
  }
  return Tail::Clear;
}

MovieCheck broken(const char* why, const MovieCheck& sofar = MovieCheck{}) {
  MovieCheck check = sofar;
  check.shape = MovieShape::Broken;
  check.why = why;
  return check;
}

MovieCheck unreadable(const char* why) {
  MovieCheck check;
  check.shape = MovieShape::Unreadable;
  check.why = why;
  return check;
}

}  // namespace

MovieCheck checkMovie(const std::string& path) {
  File file;
  if (!file.openForReading(path)) return unreadable("the movie could not be opened");
  TopLevel walk;
  if (!walkTopLevel(file, walk)) return unreadable("the movie could not be read");
  if (!walk.clean) return broken("its atoms do not run cleanly to the end of the file");
  if (!walk.hasIndex) return broken("it has no index (moov)");
  if (walk.index.end - walk.index.begin > kLargestIndex) return broken("its index is too large");
  Bytes index;
  if (!readWhole(file, walk.index, index)) return unreadable("its index could not be read");
  VideoTrack video;
  if (!findVideoTrack(index, video)) return broken("it has no video track with a sample table");

  SampleSink sink;
  sink.length = walk.length;
  sink.mediaData = &walk.mediaData;
  for (const Span& span : walk.mediaData) sink.lastEnd.push_back(span.begin);
  MovieCheck check;
  if (!walkSampleTable(index, video.sampleTable, sink)) {
    return broken("its video sample table does not read whole");
  }
  Box extends;
  check.fragmented = findChild(index, Box{0, index.size()}, fourCC("mvex"), extends);
  if (check.fragmented) {
    const std::vector<TrackDefaults> defaults = readTrackDefaults(index, extends);
    for (const auto& moof : walk.fragments) {
      Bytes fragment;
      if (moof.second.end - moof.second.begin > kLargestFragmentIndex) {
        return broken("a fragment is too large");
      }
      if (!readWhole(file, moof.second, fragment))
        return unreadable("a fragment could not be read");
      if (!walkFragment(fragment, moof.first, video.id, defaults, sink)) {
        return broken("a fragment does not read whole");
      }
    }
  }
  check.framesKnown = true;
  check.frames = sink.count;
  if (sink.outside) return broken("a sample lies outside the file", check);
  for (size_t i = 0; i < walk.mediaData.size(); ++i) {
    switch (scanTail(file, sink.lastEnd[i], walk.mediaData[i].end)) {
      case Tail::Clear:
        break;
      case Tail::HoldsFrame:
        return broken("frames follow the last sample of its index", check);
      case Tail::ReadFailed:
        check.shape = MovieShape::Unreadable;
        check.why = "its media data could not be read";
        return check;
    }
  }
  check.shape = MovieShape::Intact;
  return check;
}

MovieFacts describeMovie(const std::string& path) {
  MovieFacts facts;
  File file;
  TopLevel walk;
  if (!file.openForReading(path) || !walkTopLevel(file, walk) || !walk.hasIndex ||
      walk.index.end - walk.index.begin > kLargestIndex) {
    return facts;
  }
  Bytes index;
  VideoTrack video;
  if (!readWhole(file, walk.index, index) || !findVideoTrack(index, video)) return facts;
  const uint8_t* bytes = index.data();
  Box box;
  // stsd: version and flags, the count, then the first entry: its size and
  // format, 16 bytes of entry and version fields, 12 of vendor and
  // qualities, then the width and the height.
  if (findChild(index, video.sampleTable, fourCC("stsd"), box) && box.size() >= 8 + 36) {
    const uint32_t format = get32be(bytes + box.body + 12);
    for (int shift = 24; shift >= 0; shift -= 8) {
      facts.codec += static_cast<char>((format >> shift) & 0xFF);
    }
    facts.width = get16be(bytes + box.body + 8 + 32);
    facts.height = get16be(bytes + box.body + 8 + 34);
  }
  // mdhd: version and flags, two times of 4 or 8 bytes, then the scale.
  if (findChild(index, video.media, fourCC("mdhd"), box) && box.size() >= 24) {
    const uint64_t scaleAt = box.body + (bytes[box.body] == 1 ? 20 : 12);
    if (scaleAt + 4 <= box.end) facts.timeScale = get32be(bytes + scaleAt);
  }
  // stts: version and flags, the count, then (samples, duration) pairs.
  if (findChild(index, video.sampleTable, fourCC("stts"), box) && box.size() >= 8) {
    const uint64_t entries =
        std::min<uint64_t>(get32be(bytes + box.body + 4), (box.size() - 8) / 8);
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t samples = get32be(bytes + box.body + 8 + 8 * e);
      const uint64_t delta = get32be(bytes + box.body + 12 + 8 * e);
      if (e == 0) facts.frameDuration = delta;
      facts.frames += samples;
      facts.duration += samples * delta;
    }
  }
  facts.known = !facts.codec.empty() && facts.timeScale > 0 && facts.frameDuration > 0;
  return facts;
}

bool countMovieFrames(const std::string& path, uint64_t& frames) {
  const MovieCheck check = checkMovie(path);
  frames = check.frames;
  return check.framesKnown;
}
