// Whether a movie is whole, by the atom walks of atom_walk.h: never more
// than a header is read at top level; the index (moov) and each fragment's
// index (moof) are read whole, and of the media data only what follows the
// last video sample, until a frame header is met.
#include "card/movie_shape.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "card/atom_walk.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

constexpr uint64_t kLargestFragmentIndex = 16ull * 1024 * 1024;
constexpr size_t kTailChunk = 1024 * 1024;
// A ProRes frame begins with its size and "icpf"; the smallest frame
// header follows those eight bytes.
constexpr uint32_t kSmallestFrame = 8 + 20;

// Each sample of a track, in order, as its offset and size in the file.
struct SampleSink {
  uint64_t length = 0;  // of the file
  const std::vector<AtomSpan>* mediaData = nullptr;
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
    const std::vector<AtomSpan>& spans = *mediaData;
    auto after = std::upper_bound(spans.begin(), spans.end(), offset,
                                  [](uint64_t at, const AtomSpan& span) { return at < span.body; });
    if (after == spans.begin()) return;
    const size_t which = static_cast<size_t>(after - spans.begin()) - 1;
    if (offset >= spans[which].end) return;
    lastEnd[which] = std::max(lastEnd[which], std::min(end, spans[which].end));
  }
};

// Walks the table's samples chunk by chunk, giving each its place. False
// when the table does not read whole or its parts disagree: chunks that
// hold more or fewer samples than the sizes count.
bool walkSampleTable(const Bytes& index, const AtomSpan& table, SampleSink& sink) {
  SampleSizes sizes;
  ChunkTable chunks;
  if (!readSampleSizes(index, table, sizes) || !readChunkTable(index, table, chunks)) return false;
  uint64_t sample = 0;
  const bool whole = forEachChunk(chunks, [&](const ChunkSpan& chunk) {
    if (chunk.samples > sizes.count - sample) return false;
    if (sizes.fixedSize != 0) {
      // Taken at once, so that a table claiming billions of them costs nothing.
      sink.takeRun(chunk.offset, chunk.samples, sizes.fixedSize);
      sample += chunk.samples;
      return true;
    }
    uint64_t offset = chunk.offset;
    for (uint32_t i = 0; i < chunk.samples; ++i, ++sample) {
      const uint64_t size = sampleSize(sizes, sample);
      sink.take(offset, size);
      offset += size;
    }
    return true;
  });
  return whole && sample == sizes.count;
}

// A track's defaults for its fragments (trex in mvex).
struct TrackDefaults {
  uint32_t id = 0;
  uint32_t sampleSize = 0;
};

std::vector<TrackDefaults> readTrackDefaults(const Bytes& index, const AtomSpan& extends) {
  std::vector<TrackDefaults> defaults;
  forEachChildAtom(index, extends.body, extends.end, [&](const AtomSpan& trex) {
    // trex: version and flags, track id, description, duration, size, flags.
    if (trex.type == fourCC("trex") && trex.bodySize() >= 24) {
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
  forEachChildAtom(moof, 0, moof.size(), [&](const AtomSpan& traf) {
    if (traf.type != fourCC("traf")) return true;
    AtomSpan tfhd;
    if (!findChildAtom(moof, traf, fourCC("tfhd"), tfhd) || tfhd.bodySize() < 8) {
      return whole = false;
    }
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
    if (tfhd.bodySize() < needed) return whole = false;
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
    forEachChildAtom(moof, traf.body, traf.end, [&](const AtomSpan& trun) {
      if (trun.type != fourCC("trun")) return true;
      if (trun.bodySize() < 8) return whole = false;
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
      if (trun.bodySize() < from || (each > 0 && (trun.bodySize() - from) / each < count)) {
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
  TopLevelWalk walk;
  if (!walkTopLevelAtoms(file, walk)) return unreadable("the movie could not be read");
  if (!walk.clean) return broken("its atoms do not run cleanly to the end of the file");
  if (!walk.hasIndex) return broken("it has no index (moov)");
  Bytes index;
  switch (readMovieIndex(file, walk, index)) {
    case IndexRead::Read:
      break;
    case IndexRead::TooLarge:
      return broken("its index is too large");
    case IndexRead::NoIndex:
    case IndexRead::Unreadable:
      return unreadable("its index could not be read");
  }
  const TrackBoxes* video = nullptr;
  const std::vector<TrackBoxes> tracks = findTracks(index);
  for (const TrackBoxes& track : tracks) {
    if (track.handler == fourCC("vide")) {
      video = &track;
      break;
    }
  }
  if (video == nullptr || !video->hasSampleTable) {
    return broken("it has no video track with a sample table");
  }

  SampleSink sink;
  sink.length = walk.fileSize;
  sink.mediaData = &walk.mediaData;
  for (const AtomSpan& span : walk.mediaData) sink.lastEnd.push_back(span.body);
  MovieCheck check;
  if (!walkSampleTable(index, video->stbl, sink)) {
    return broken("its video sample table does not read whole");
  }
  AtomSpan extends;
  check.fragmented = findChildAtom(index, AtomSpan{0, 0, 0, index.size()}, fourCC("mvex"), extends);
  if (check.fragmented) {
    const std::vector<TrackDefaults> defaults = readTrackDefaults(index, extends);
    for (const AtomSpan& moof : walk.fragments) {
      Bytes fragment;
      if (moof.bodySize() > kLargestFragmentIndex) return broken("a fragment is too large");
      if (!readAtomBody(file, moof, kLargestFragmentIndex, fragment)) {
        return unreadable("a fragment could not be read");
      }
      if (!walkFragment(fragment, moof.start, video->trackId, defaults, sink)) {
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
  TopLevelWalk walk;
  Bytes index;
  if (!file.openForReading(path) || !walkTopLevelAtoms(file, walk) ||
      readMovieIndex(file, walk, index) != IndexRead::Read) {
    return facts;
  }
  const std::vector<TrackBoxes> tracks = findTracks(index);
  const auto video = std::find_if(tracks.begin(), tracks.end(), [](const TrackBoxes& track) {
    return track.handler == fourCC("vide") && track.hasSampleTable;
  });
  if (video == tracks.end()) return facts;
  const uint8_t* bytes = index.data();
  facts.timeScale = video->mediaTimeScale;
  // The sample description: its size and format, 16 bytes of entry and
  // version fields, 12 of vendor and qualities, then the width and height.
  AtomSpan description;
  if (firstSampleDescription(index, video->stbl, description) &&
      description.end - description.start >= 36) {
    const uint32_t format = get32be(bytes + description.start + 4);
    for (int shift = 24; shift >= 0; shift -= 8) {
      facts.codec += static_cast<char>((format >> shift) & 0xFF);
    }
    facts.width = get16be(bytes + description.start + 32);
    facts.height = get16be(bytes + description.start + 34);
  }
  // stts: version and flags, the count, then (samples, duration) pairs.
  AtomSpan stts;
  if (findChildAtom(index, video->stbl, fourCC("stts"), stts) && stts.bodySize() >= 8) {
    const uint64_t entries =
        std::min<uint64_t>(get32be(bytes + stts.body + 4), (stts.bodySize() - 8) / 8);
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t samples = get32be(bytes + stts.body + 8 + 8 * e);
      const uint64_t delta = get32be(bytes + stts.body + 12 + 8 * e);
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
