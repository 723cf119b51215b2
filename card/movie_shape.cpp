// Atom walks over a movie file through the file layer: never more than a
// header is read at top level, and only the index (moov) is read whole.
#include "card/movie_shape.h"

#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// More top-level atoms than any camera or writer makes: a file of nothing
// but tiny atoms is taken as damaged rather than walked for hours.
constexpr uint64_t kMostTopLevelAtoms = 1000000;
// An index larger than this is not read: hours of frames take a few MB.
constexpr uint64_t kLargestIndex = 256ull * 1024 * 1024;

struct AtomHeader {
  FourCC type = 0;
  uint64_t size = 0;        // the whole atom, header included
  uint64_t headerSize = 0;  // 8, or 16 with a 64-bit size
};

// Reads the header at offset of an atom that must end by limit: size 0
// runs to limit, size 1 takes the 64-bit size after the type.
bool readHeader(const uint8_t* bytes, uint64_t available, uint64_t offset, uint64_t limit,
                AtomHeader& header) {
  if (available < 8) return false;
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

struct TopLevelWalk {
  bool clean = false;
  bool hasIndex = false;
  uint64_t indexOffset = 0;
  uint64_t indexSize = 0;
};

bool walkTopLevel(File& file, TopLevelWalk& walk) {
  uint64_t length = 0;
  if (!file.seekToEnd(length)) return false;
  uint64_t offset = 0;
  for (uint64_t atoms = 0; offset < length; ++atoms) {
    if (atoms == kMostTopLevelAtoms) return true;
    uint8_t bytes[16];
    const ReadResult got = file.readAt(offset, bytes, sizeof bytes);
    if (got.failed) return false;
    AtomHeader header;
    if (!readHeader(bytes, got.count, offset, length, header)) return true;
    if (header.type == fourCC("moov") && !walk.hasIndex) {
      walk.hasIndex = true;
      walk.indexOffset = offset + header.headerSize;
      walk.indexSize = header.size - header.headerSize;
    }
    offset += header.size;
  }
  walk.clean = true;
  return true;
}

// Calls visit with each child atom of the body [from, to) of index.
template <typename Visit>
void forEachChild(const Bytes& index, uint64_t from, uint64_t to, Visit visit) {
  while (from < to) {
    AtomHeader header;
    if (!readHeader(index.data() + from, to - from, from, to, header)) return;
    visit(header.type, from + header.headerSize, from + header.size);
    from += header.size;
  }
}

bool isVideoMedia(const Bytes& index, uint64_t from, uint64_t to) {
  bool video = false;
  bool handlerSeen = false;
  forEachChild(index, from, to, [&](FourCC type, uint64_t body, uint64_t end) {
    // hdlr: version and flags, component type, then the subtype.
    if (type != fourCC("hdlr") || handlerSeen || end - body < 12) return;
    handlerSeen = true;
    video = get32be(index.data() + body + 8) == fourCC("vide");
  });
  return video || !handlerSeen;
}

// The sample count of a sample table: stsz and stz2 both hold it after
// their version, flags and one 32-bit field.
bool sampleCount(const Bytes& index, uint64_t from, uint64_t to, uint64_t& count) {
  bool found = false;
  forEachChild(index, from, to, [&](FourCC type, uint64_t body, uint64_t end) {
    if ((type != fourCC("stsz") && type != fourCC("stz2")) || end - body < 12 || found) return;
    count = get32be(index.data() + body + 8);
    found = true;
  });
  return found;
}

}  // namespace

MovieShape movieShape(const std::string& path) {
  File file;
  if (!file.openForReading(path)) return MovieShape::Unreadable;
  TopLevelWalk walk;
  if (!walkTopLevel(file, walk)) return MovieShape::Unreadable;
  return walk.clean && walk.hasIndex ? MovieShape::Intact : MovieShape::Broken;
}

bool countMovieFrames(const std::string& path, uint64_t& frames) {
  frames = 0;
  File file;
  TopLevelWalk walk;
  if (!file.openForReading(path) || !walkTopLevel(file, walk)) return false;
  if (!walk.hasIndex || walk.indexSize > kLargestIndex) return false;
  Bytes index;
  if (!reserveNothrow(index, static_cast<size_t>(walk.indexSize))) return false;
  index.resize(static_cast<size_t>(walk.indexSize));
  const ReadResult got = file.readAt(walk.indexOffset, index.data(), index.size());
  if (got.failed || got.count != index.size()) return false;
  bool counted = false;
  forEachChild(index, 0, index.size(), [&](FourCC type, uint64_t body, uint64_t end) {
    if (type != fourCC("trak")) return;
    forEachChild(index, body, end, [&](FourCC type, uint64_t body, uint64_t end) {
      if (type != fourCC("mdia") || !isVideoMedia(index, body, end)) return;
      forEachChild(index, body, end, [&](FourCC type, uint64_t body, uint64_t end) {
        if (type != fourCC("minf")) return;
        forEachChild(index, body, end, [&](FourCC type, uint64_t body, uint64_t end) {
          uint64_t count = 0;
          if (type != fourCC("stbl") || !sampleCount(index, body, end, count)) return;
          frames += count;
          counted = true;
        });
      });
    });
  });
  return counted;
}
