// Finding the sound between the frames of a broken movie; see sound_finder.h.
#include "card/sound_finder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "card/atom_walk.h"

namespace {

// Atoms a writer leaves between samples to pad or reserve room; any other
// bytes in a stretch are not taken as filler.
bool isFillerAtom(FourCC type) {
  return type == fourCC("free") || type == fourCC("skip") || type == fourCC("wide");
}
constexpr int kMostFillerAtoms = 4;
// Atoms before the media data at the start of a movie that are walked over.
constexpr int kMostHeadAtoms = 16;

struct Search {
  Search(const SoundShape& shape, const std::vector<PictureFrame>& frames, uint64_t sourceSize,
         const GapReader& reader, FoundSound& found)
      : shape(shape), frames(frames), sourceSize(sourceSize), reader(reader), found(found) {}
  const SoundShape& shape;
  const std::vector<PictureFrame>& frames;
  uint64_t sourceSize;
  const GapReader& reader;
  FoundSound& found;
  uint32_t frameBytes = 0;
  size_t phase = 0;  // the cycle's stretch expected next
  uint64_t soundSoFar = 0;
  uint64_t fittedFrames = 0;  // taken from stretches that fit whole
  // Phases of the cycle by the length of their stretch, for the lookup.
  std::vector<std::pair<uint64_t, size_t>> phasesByLength;
};

uint64_t frameEnd(const PictureFrame& frame) {
  return frame.offset + frame.size;
}

bool readGap(Search& search, uint64_t offset, uint8_t* into, size_t count) {
  search.found.bytesRead += count;
  return search.reader.read != nullptr &&
         search.reader.read(search.reader.context, offset, into, count);
}

void addPiece(Search& search, const SoundPiece& piece) {
  if (piece.sampleFrames == 0) return;
  std::vector<SoundPiece>& pieces = search.found.pieces;
  SoundPiece* last = pieces.empty() ? nullptr : &pieces.back();
  const bool joins =
      last != nullptr && last->kind == piece.kind && last->doubtful == piece.doubtful &&
      (piece.kind == PieceKind::Silence ||
       last->sourceOffset + last->sampleFrames * search.frameBytes == piece.sourceOffset);
  if (joins) {
    last->sampleFrames += piece.sampleFrames;
  } else {
    pieces.push_back(piece);
  }
  search.soundSoFar += piece.sampleFrames;
}

void addSilence(Search& search, uint64_t sampleFrames) {
  addPiece(search, {PieceKind::Silence, 0, sampleFrames, false});
}

void note(Search& search, NoteKind kind, uint64_t afterFrame, uint64_t offset, uint64_t bytes,
          uint64_t sampleFrames) {
  if (sampleFrames == 0) return;
  search.found.notes.push_back({kind, afterFrame, offset, bytes, sampleFrames});
}

// Takes the sound chunks of layout, laid from start.
void takeLayout(Search& search, const GapLayout& layout, uint64_t start, bool doubtful) {
  for (const ChunkPlace& chunk : layout.chunks) {
    if (!chunk.sound) continue;
    addPiece(search, {PieceKind::Taken, start + chunk.at, chunk.sampleFrames, doubtful});
  }
}

// Whether [from, to) is nothing but filler atoms, header after header.
bool isFiller(Search& search, uint64_t from, uint64_t to) {
  for (int atoms = 0; from < to && atoms < kMostFillerAtoms; ++atoms) {
    uint8_t bytes[16];
    const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, to - from));
    AtomHeader header;
    if (count < 8 || !readGap(search, from, bytes, count) ||
        !readAtomHeader(bytes, count, from, to, header) || !isFillerAtom(header.type)) {
      return false;
    }
    from += header.size;
  }
  return from == to;
}

// The cycle's phase whose stretch has this length, the first from the one
// expected on; false when none has.
bool phaseOfLength(const Search& search, uint64_t length, size_t& phase) {
  const auto& index = search.phasesByLength;
  auto at = std::lower_bound(index.begin(), index.end(), std::make_pair(length, size_t{0}));
  const size_t cycle = search.shape.cycle.size();
  bool matched = false;
  size_t nearest = 0;
  for (; at != index.end() && at->first == length; ++at) {
    const size_t distance = (at->second + cycle - search.phase) % cycle;
    if (!matched || distance < nearest) {
      nearest = distance;
      phase = at->second;
      matched = true;
    }
  }
  return matched;
}

void advancePhase(Search& search, size_t from) {
  search.phase = (from + 1) % search.shape.cycle.size();
}

// The stretch between frames after and after + 1 (its bytes [start, end)):
// one of the cycle's own lengths, or the expected one with filler atoms
// after or before it; else silence as long as the expected sound.
void takeStretch(Search& search, uint64_t after, uint64_t start, uint64_t end) {
  const uint64_t length = end > start ? end - start : 0;
  size_t phase = 0;
  if (phaseOfLength(search, length, phase)) {
    const GapLayout& layout = search.shape.cycle[phase];
    takeLayout(search, layout, start, false);
    if (soundFramesIn(layout) > 0) ++search.found.stretchesFitted;
    search.fittedFrames += soundFramesIn(layout);
    advancePhase(search, phase);
    return;
  }
  const GapLayout& expected = search.shape.cycle[search.phase];
  const uint64_t sound = soundFramesIn(expected);
  if (length > expected.length && isFiller(search, start + expected.length, end)) {
    takeLayout(search, expected, start, false);
  } else if (length > expected.length && isFiller(search, start, end - expected.length)) {
    takeLayout(search, expected, end - expected.length, false);
  } else {
    addSilence(search, sound);
    note(search, NoteKind::Missing, after, start, length, sound);
    if (sound > 0) ++search.found.stretchesUnfit;
    advancePhase(search, search.phase);
    return;
  }
  if (sound > 0) ++search.found.stretchesFitted;
  search.fittedFrames += sound;
  advancePhase(search, search.phase);
}

// Where the media data begins at the start of the movie: the body of an
// mdat header met by walking the atoms before the first frame (an mdat's
// own size is whatever the camera left, unsized after a power cut).
bool mediaDataStart(Search& search, uint64_t firstFrame, uint64_t& start) {
  uint64_t offset = 0;
  for (int atoms = 0; atoms < kMostHeadAtoms && offset + 8 <= firstFrame; ++atoms) {
    uint8_t bytes[16];
    const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, firstFrame - offset));
    if (!readGap(search, offset, bytes, count)) return false;
    AtomHeader header;
    const bool isData = get32be(bytes + 4) == fourCC("mdat");
    // The mdat's size runs past the frames, so it is read against the file.
    if (!readAtomHeader(bytes, count, offset, isData ? search.sourceSize : firstFrame, header)) {
      return false;
    }
    if (isData) {
      start = offset + header.headerSize;
      return start <= firstFrame;
    }
    offset += header.size;
  }
  return false;
}

void takeHead(Search& search) {
  const GapLayout& head = search.shape.head;
  const uint64_t end = search.frames.front().offset;
  const uint64_t sound = soundFramesIn(head);
  if (sound == 0) return;
  uint64_t start = 0;
  const bool known = mediaDataStart(search, end, start);
  const uint64_t length = end - start;
  if (known && (length == head.length ||
                (length > head.length && isFiller(search, start + head.length, end)))) {
    takeLayout(search, head, start, false);
    ++search.found.stretchesFitted;
    search.fittedFrames += sound;
    return;
  }
  if (length >= head.length && (!known || length > head.length)) {
    // Only the first frame's side is known: the sound lies before it as
    // the camera lays it, unless the bytes there are something else.
    takeLayout(search, head, end - head.length, true);
    note(search, NoteKind::Doubtful, kBeforeFirstFrame, start, length, sound);
    return;
  }
  addSilence(search, sound);
  note(search, NoteKind::Missing, kBeforeFirstFrame, start, length, sound);
  ++search.found.stretchesUnfit;
}

// Whether the bytes at offset end a stretch: the file's end, a frame's
// header (size, then "icpf"), an atom of the movie's own, or zeros, which
// a camera that reserved room for its file leaves after its last bytes.
bool endsStretch(Search& search, uint64_t offset) {
  if (offset == search.sourceSize) return true;
  uint8_t bytes[8];
  if (search.sourceSize - offset < sizeof bytes || !readGap(search, offset, bytes, sizeof bytes)) {
    return false;
  }
  const FourCC type = get32be(bytes + 4);
  const bool zeros = get32be(bytes) == 0 && type == 0;
  return zeros || type == fourCC("icpf") || type == fourCC("moov") || type == fourCC("mdat") ||
         isFillerAtom(type);
}

// After the last frame: the sound the camera lays after a frame, as far as
// the picture needs it and the file holds it.
void takeTail(Search& search, uint64_t target) {
  const PictureFrame& last = search.frames.back();
  const uint64_t start = frameEnd(last);
  const uint64_t after = search.frames.size() - 1;
  const GapLayout& layout = search.shape.cycle[search.phase];
  const uint64_t length = search.sourceSize > start ? search.sourceSize - start : 0;
  // Checked at its far end by what follows it; or the camera's last chunk,
  // shorter, whole sample frames up to the file's end.
  const bool confirmed = length >= layout.length ? endsStretch(search, start + layout.length)
                                                 : length % search.frameBytes == 0;
  for (const ChunkPlace& chunk : layout.chunks) {
    if (!chunk.sound || search.soundSoFar >= target) continue;
    const uint64_t needed = std::min<uint64_t>(chunk.sampleFrames, target - search.soundSoFar);
    const uint64_t chunkStart = start + chunk.at;
    const uint64_t held =
        chunkStart < search.sourceSize ? (search.sourceSize - chunkStart) / search.frameBytes : 0;
    const uint64_t taken = std::min(needed, held);
    addPiece(search, {PieceKind::Taken, chunkStart, taken, !confirmed});
    if (!confirmed) note(search, NoteKind::Doubtful, after, start, length, taken);
    if (taken < needed) break;
  }
}

// Sound past the picture's end is dropped from the last pieces.
void trimTo(Search& search, uint64_t target) {
  std::vector<SoundPiece>& pieces = search.found.pieces;
  while (search.soundSoFar > target && !pieces.empty()) {
    const uint64_t excess = search.soundSoFar - target;
    SoundPiece& last = pieces.back();
    if (last.sampleFrames > excess) {
      last.sampleFrames -= excess;
      search.soundSoFar = target;
      return;
    }
    search.soundSoFar -= last.sampleFrames;
    pieces.pop_back();
  }
}

bool overlaps(const ByteRange& range, uint64_t offset, uint64_t size) {
  return offset < range.offset + range.size && range.offset < offset + size;
}

// Sound taken where prorescue could not read is silence instead.
void silenceUnreadable(Search& search, const std::vector<ByteRange>& unreadable) {
  if (unreadable.empty()) return;
  for (SoundPiece& piece : search.found.pieces) {
    if (piece.kind != PieceKind::Taken) continue;
    const uint64_t bytes = piece.sampleFrames * search.frameBytes;
    for (const ByteRange& range : unreadable) {
      if (!overlaps(range, piece.sourceOffset, bytes)) continue;
      search.found.notes.push_back(
          {NoteKind::Unreadable, 0, piece.sourceOffset, bytes, piece.sampleFrames});
      piece.kind = PieceKind::Silence;
      piece.doubtful = false;
      break;
    }
  }
}

void count(FoundSound& found) {
  for (const SoundPiece& piece : found.pieces) {
    found.sampleFrames += piece.sampleFrames;
    if (piece.kind == PieceKind::Silence) found.missingFrames += piece.sampleFrames;
    if (piece.kind == PieceKind::Taken) found.takenFrames += piece.sampleFrames;
    if (piece.kind == PieceKind::Taken && piece.doubtful)
      found.doubtfulFrames += piece.sampleFrames;
  }
}

bool readThroughFile(void* context, uint64_t offset, uint8_t* into, size_t count) {
  const ReadResult got = static_cast<File*>(context)->readAt(offset, into, count);
  return !got.failed && got.count == count;
}

}  // namespace

GapReader gapReaderOf(File& source) {
  return {readThroughFile, &source};
}

uint64_t pictureSampleFrames(const SoundShape& shape, uint64_t frames) {
  if (shape.frameTimeScale <= 0) return 0;
  const uint64_t scale = static_cast<uint64_t>(shape.frameTimeScale);
  const uint64_t ticks = frames * shape.frameDuration;
  const uint64_t rate = shape.format.sampleRate;
  return ticks / scale * rate + (ticks % scale * rate + scale / 2) / scale;
}

bool sameFrameRate(const SoundShape& shape, const TimeBase& picture) {
  if (shape.frameTimeScale <= 0 || picture.timeScale <= 0 || picture.frameDuration <= 0) {
    return false;
  }
  return uint64_t{shape.frameDuration} * static_cast<uint64_t>(picture.timeScale) ==
         static_cast<uint64_t>(picture.frameDuration) * static_cast<uint64_t>(shape.frameTimeScale);
}

SoundSearch findSound(const SoundShape& shape, const std::vector<PictureFrame>& frames,
                      uint64_t sourceSize, const std::vector<ByteRange>& unreadable,
                      const GapReader& reader, FoundSound& found) {
  found = FoundSound{};
  if (frames.empty()) return found.outcome = SoundSearch::NoFrames;
  Search search(shape, frames, sourceSize, reader, found);
  search.frameBytes = bytesPerFrame(shape.format);
  if (shape.cycle.empty() || search.frameBytes == 0)
    return found.outcome = SoundSearch::NothingFits;
  for (size_t phase = 0; phase < shape.cycle.size(); ++phase) {
    search.phasesByLength.emplace_back(shape.cycle[phase].length, phase);
  }
  std::sort(search.phasesByLength.begin(), search.phasesByLength.end());
  const uint64_t target = pictureSampleFrames(shape, frames.size());
  takeHead(search);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    takeStretch(search, i, frameEnd(frames[i]), frames[i + 1].offset);
  }
  takeTail(search, target);
  if (search.fittedFrames == 0) {
    found = FoundSound{};
    found.bytesRead = search.found.bytesRead;
    return found.outcome = SoundSearch::NothingFits;
  }
  trimTo(search, target);
  if (search.soundSoFar < target) {
    const uint64_t start = frameEnd(frames.back());
    note(search, NoteKind::CutShort, frames.size() - 1, start,
         sourceSize > start ? sourceSize - start : 0, target - search.soundSoFar);
    addSilence(search, target - search.soundSoFar);
  }
  silenceUnreadable(search, unreadable);
  std::stable_sort(found.notes.begin(), found.notes.end(),
                   [](const SoundNote& a, const SoundNote& b) { return a.offset < b.offset; });
  count(found);
  return found.outcome = SoundSearch::Found;
}

bool readToolFrames(const std::string& toolOutput, uint64_t sourceSize,
                    std::vector<PictureFrame>& frames, std::vector<ByteRange>& unreadable) {
  frames.clear();
  unreadable.clear();
  std::istringstream lines(toolOutput);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "Error write sample!" has no line end of its own: the frame before it
    // was refused, and the next line follows it on the same line.
    static const char kRefused[] = "Error write sample!";
    while (line.compare(0, sizeof kRefused - 1, kRefused) == 0) {
      if (!frames.empty()) frames.pop_back();
      line.erase(0, sizeof kRefused - 1);
    }
    int64_t size = 0;
    uint64_t offset = 0;
    uint64_t skipped = 0;
    char tail = 0;
    if (std::sscanf(line.c_str(), "%" SCNd64 " @ %" SCNu64 "%c", &size, &offset, &tail) == 2 &&
        line.find(" @ ") != std::string::npos) {
      const bool inside =
          size > 0 && offset <= sourceSize && static_cast<uint64_t>(size) <= sourceSize - offset;
      if (inside) frames.push_back({offset, static_cast<uint32_t>(size)});
      continue;
    }
    if (std::sscanf(line.c_str(), "unable to read frame at %" SCNu64 ", %" SCNu64, &offset,
                    &skipped) == 2) {
      if (!frames.empty() && frames.back().offset == offset) frames.pop_back();
      unreadable.push_back({offset, skipped});
    } else if (std::sscanf(line.c_str(), "unable to read source at %" SCNu64 ", %" SCNu64, &offset,
                           &skipped) == 2) {
      unreadable.push_back({offset, skipped});
    }
  }
  return !frames.empty();
}
