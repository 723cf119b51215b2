// Learning a camera's sound from an intact movie; see sound_shape.h.
#include "card/sound_shape.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "card/atom_walk.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// The stretches the cadence is looked for in: a few thousand frames show
// any camera's cycle many times over, and the search stays quick whatever
// the reference's length.
constexpr size_t kMostStretchesLearned = 2000;

// The sample description's fields, by offset from the entry's start: after
// its 16-byte header, the version, the revision and the vendor.
constexpr uint64_t kVersionAt = 16;
constexpr uint64_t kClassicFieldsEnd = 36;  // channels, bits, ids, 16.16 rate
constexpr uint64_t kVersion1FieldsEnd = 52;
constexpr uint64_t kVersion2FieldsEnd = 72;

// Core Audio's flags for linear PCM.
constexpr uint32_t kLpcmFloat = 1;
constexpr uint32_t kLpcmBigEndian = 2;
constexpr uint32_t kLpcmSignedInteger = 4;
constexpr uint32_t kLpcmPacked = 8;
constexpr uint32_t kLpcmAlignedHigh = 16;
constexpr uint32_t kLpcmNonInterleaved = 32;

// Whether an 'enda' atom among the extensions, or inside their 'wave',
// says the samples are little-endian.
bool saysLittleEndian(const Bytes& entry, uint64_t from) {
  bool little = false;
  const auto look = [&](const AtomSpan& atom) {
    if (atom.type == fourCC("enda") && atom.bodySize() >= 2) {
      little = get16be(entry.data() + atom.body) != 0;
    }
  };
  forEachChildAtom(entry, from, entry.size(), [&](const AtomSpan& atom) {
    look(atom);
    if (atom.type == fourCC("wave")) forEachChildAtom(entry, atom.body, atom.end, look);
  });
  return little;
}

struct Classic {
  SampleEncoding encoding;
  uint32_t bits;  // 0: the description's sample size
  bool bigEndian;
};

// The codecs of uncompressed sound before 'lpcm', each one format; the
// wider ones are big-endian unless an 'enda' atom says otherwise.
bool classicCodec(FourCC codec, Classic& classic) {
  const struct {
    FourCC codec;
    Classic classic;
  } kCodecs[] = {
      {fourCC("sowt"), {SampleEncoding::SignedInteger, 0, false}},
      {fourCC("twos"), {SampleEncoding::SignedInteger, 0, true}},
      {fourCC("NONE"), {SampleEncoding::SignedInteger, 0, true}},
      {fourCC("raw "), {SampleEncoding::UnsignedInteger, 0, false}},
      {fourCC("in24"), {SampleEncoding::SignedInteger, 24, true}},
      {fourCC("in32"), {SampleEncoding::SignedInteger, 32, true}},
      {fourCC("fl32"), {SampleEncoding::Float, 32, true}},
      {fourCC("fl64"), {SampleEncoding::Float, 64, true}},
  };
  for (const auto& known : kCodecs) {
    if (known.codec != codec) continue;
    classic = known.classic;
    return true;
  }
  return false;
}

bool classicFormat(const Bytes& entry, uint32_t version, uint32_t mediaTimeScale,
                   SoundFormat& format) {
  Classic classic;
  if (!classicCodec(get32be(entry.data() + 4), classic)) return false;
  const uint64_t fieldsEnd = version == 1 ? kVersion1FieldsEnd : kClassicFieldsEnd;
  if (entry.size() < fieldsEnd) return false;
  format.encoding = classic.encoding;
  format.channels = get16be(entry.data() + 24);
  format.bitsPerSample = classic.bits != 0 ? classic.bits : get16be(entry.data() + 26);
  format.bytesPerSample = (format.bitsPerSample + 7) / 8;
  format.sampleRate = get32be(entry.data() + 32) >> 16;
  if (format.sampleRate == 0) format.sampleRate = mediaTimeScale;
  const bool wide = classic.bits > 16;
  format.bigEndian = classic.bigEndian && !(wide && saysLittleEndian(entry, fieldsEnd));
  // Version 1 states a frame's bytes; ffmpeg's bytes per sample are always 2.
  const uint32_t frameBytes = version == 1 ? get32be(entry.data() + 44) : 0;
  return frameBytes == 0 || frameBytes == bytesPerFrame(format);
}

bool lpcmFormat(const Bytes& entry, SoundFormat& format) {
  if (entry.size() < kVersion2FieldsEnd) return false;
  double rate = 0;
  const uint64_t rateBits = get64be(entry.data() + 40);
  std::memcpy(&rate, &rateBits, sizeof rate);
  const uint32_t channels = get32be(entry.data() + 48);
  const uint32_t bits = get32be(entry.data() + 56);
  const uint32_t flags = get32be(entry.data() + 60);
  const uint32_t packetBytes = get32be(entry.data() + 64);
  const uint32_t packetFrames = get32be(entry.data() + 68);
  if (!(rate >= 1 && rate <= INT32_MAX) || std::floor(rate) != rate) return false;
  if (channels == 0 || packetFrames != 1 || packetBytes % channels != 0) return false;
  if ((flags & kLpcmNonInterleaved) != 0) return false;
  format.encoding = (flags & kLpcmFloat) != 0           ? SampleEncoding::Float
                    : (flags & kLpcmSignedInteger) != 0 ? SampleEncoding::SignedInteger
                                                        : SampleEncoding::UnsignedInteger;
  format.channels = channels;
  format.bitsPerSample = bits;
  format.bytesPerSample = packetBytes / channels;
  format.sampleRate = static_cast<uint32_t>(rate);
  format.bigEndian = (flags & kLpcmBigEndian) != 0;
  // Samples narrower than their container are taken only as a WAV holds
  // them: in its high bits.
  const bool fills = bits == format.bytesPerSample * 8;
  return fills || (flags & (kLpcmAlignedHigh | kLpcmPacked)) == kLpcmAlignedHigh;
}

struct Frame {
  uint64_t offset = 0;
  uint64_t end = 0;
};

struct Chunk {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint32_t sampleFrames = 0;
  bool sound = false;
};

// The video samples in file order; false when they do not follow each other.
bool readFrames(const Bytes& index, const TrackBoxes& video, std::vector<Frame>& frames) {
  std::vector<ChunkSpan> chunks;
  SampleSizes sizes;
  if (!readChunkTable(index, video.stbl, chunks) || !readSampleSizes(index, video.stbl, sizes)) {
    return false;
  }
  if (!reserveNothrow(frames, sizes.count)) return false;
  for (const ChunkSpan& chunk : chunks) {
    uint64_t at = chunk.offset;
    for (uint64_t sample = chunk.firstSample; sample < chunk.firstSample + chunk.samples;
         ++sample) {
      if (sample >= sizes.count) return false;
      const uint64_t size = sampleSize(sizes, sample);
      if (size == 0 || (!frames.empty() && at < frames.back().end)) return false;
      frames.push_back({at, at + size});
      at += size;
    }
  }
  return !frames.empty() && frames.size() == sizes.count;
}

// The chunks of a track that is not the picture: the sound learned, in
// sample frames of its format, or any other, in the bytes of its samples.
bool addChunks(const Bytes& index, const TrackBoxes& track, const SoundFormat* sound,
               std::vector<Chunk>& all) {
  std::vector<ChunkSpan> chunks;
  SampleSizes sizes;
  if (!readChunkTable(index, track.stbl, chunks) || !readSampleSizes(index, track.stbl, sizes)) {
    return false;
  }
  if (!reserveMore(all, chunks.size())) return false;
  for (const ChunkSpan& chunk : chunks) {
    if (chunk.firstSample + chunk.samples > sizes.count) return false;
    Chunk taken{chunk.offset, 0, 0, sound != nullptr};
    if (sound != nullptr) {
      // Each sample of uncompressed sound is one sample frame, whatever
      // size stsz gives it (old files say 1).
      taken.sampleFrames = chunk.samples;
      taken.bytes = uint64_t{chunk.samples} * bytesPerFrame(*sound);
    } else if (sizes.fixedSize != 0) {
      taken.bytes = uint64_t{chunk.samples} * sizes.fixedSize;
    } else {
      for (uint64_t s = chunk.firstSample; s < chunk.firstSample + chunk.samples; ++s) {
        taken.bytes += sampleSize(sizes, s);
      }
    }
    if (taken.bytes > 0) all.push_back(taken);
  }
  return true;
}

bool layGaps(const std::vector<Frame>& frames, const std::vector<Chunk>& chunks, uint64_t headStart,
             uint64_t fileSize, SoundShape& shape) {
  const size_t learned = std::min(frames.size() - 1, kMostStretchesLearned);
  std::vector<GapLayout> between(learned);
  size_t next = 0;
  uint64_t previousEnd = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.offset + chunk.bytes > fileSize || chunk.offset + chunk.bytes < chunk.offset ||
        chunk.offset < previousEnd) {
      return false;
    }
    previousEnd = chunk.offset + chunk.bytes;
    // The frames before it: the stretch it lies in.
    while (next < frames.size() && frames[next].offset < chunk.offset) ++next;
    if (next < frames.size() && chunk.offset + chunk.bytes > frames[next].offset) return false;
    if (next > 0 && chunk.offset < frames[next - 1].end) return false;
    if (next == 0) {
      if (chunk.offset < headStart) return false;
      shape.head.chunks.push_back(
          {chunk.offset - headStart, chunk.bytes, chunk.sampleFrames, chunk.sound});
    } else if (next - 1 < learned) {
      between[next - 1].chunks.push_back(
          {chunk.offset - frames[next - 1].end, chunk.bytes, chunk.sampleFrames, chunk.sound});
    }
  }
  shape.head.length = frames.front().offset - headStart;
  for (size_t i = 0; i < learned; ++i) between[i].length = frames[i + 1].offset - frames[i].end;
  // The cadence: the shortest cycle that the stretches repeat at least twice
  // over; the last stretch learned is left out, for a camera may close the
  // recording differently.
  for (size_t period = 1; 2 * period + 1 <= learned; ++period) {
    bool repeats = true;
    for (size_t i = 0; repeats && i + period + 1 < learned; ++i) {
      repeats = between[i] == between[i + period];
    }
    if (!repeats) continue;
    shape.cycle.assign(between.begin(), between.begin() + static_cast<ptrdiff_t>(period));
    shape.regular = true;
    return true;
  }
  shape.cycle = std::move(between);
  shape.regular = false;
  return true;
}

ShapeOutcome learnFromIndex(const TopLevelWalk& walk, const Bytes& index, SoundShape& shape) {
  const std::vector<TrackBoxes> tracks = findTracks(index);
  const TrackBoxes* video = nullptr;
  const TrackBoxes* sound = nullptr;
  for (const TrackBoxes& track : tracks) {
    if (!track.hasSampleTable) continue;
    if (track.handler == fourCC("vide") && video == nullptr) video = &track;
    if (track.handler == fourCC("soun")) {
      ++shape.soundTracks;
      if (sound == nullptr) sound = &track;
    }
  }
  if (video == nullptr) return ShapeOutcome::NoVideo;
  if (sound == nullptr) return ShapeOutcome::NoSound;
  AtomSpan description;
  if (!firstSampleDescription(index, sound->stbl, description)) return ShapeOutcome::TablesBroken;
  shape.codec = description.type;
  shape.trackId = sound->trackId;
  if (!soundFormatOf(index.data() + description.start, description.end - description.start,
                     sound->mediaTimeScale, shape.format)) {
    return ShapeOutcome::UnsupportedSound;
  }
  std::vector<Frame> frames;
  if (!readFrames(index, *video, frames) ||
      !firstSampleDuration(index, video->stbl, shape.frameDuration)) {
    return ShapeOutcome::TablesBroken;
  }
  shape.frameTimeScale = static_cast<int32_t>(std::min<uint32_t>(video->mediaTimeScale, INT32_MAX));
  shape.referenceFrames = frames.size();
  if (shape.frameTimeScale <= 0 || frames.back().end > walk.fileSize) {
    return ShapeOutcome::TablesBroken;
  }
  std::vector<Chunk> chunks;
  for (const TrackBoxes& track : tracks) {
    if (&track == video || !track.hasSampleTable) continue;
    if (!addChunks(index, track, &track == sound ? &shape.format : nullptr, chunks)) {
      return ShapeOutcome::TablesBroken;
    }
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
  // The head is measured from the body of the media data that holds the
  // first frame; a movie whose data is not in one mdat from its start is
  // measured from its first chunk.
  uint64_t headStart = frames.front().offset;
  if (walk.hasData && walk.data.body <= headStart && walk.data.end > headStart) {
    headStart = walk.data.body;
  } else if (!chunks.empty() && chunks.front().offset < headStart) {
    headStart = chunks.front().offset;
  }
  if (frames.size() < 2) return ShapeOutcome::TooShort;
  if (!layGaps(frames, chunks, headStart, walk.fileSize, shape)) return ShapeOutcome::TablesBroken;
  uint64_t soundFrames = soundFramesIn(shape.head);
  for (const GapLayout& gap : shape.cycle) soundFrames += soundFramesIn(gap);
  return soundFrames > 0 ? ShapeOutcome::Learned : ShapeOutcome::NoSound;
}

}  // namespace

uint64_t soundFramesIn(const GapLayout& gap) {
  uint64_t frames = 0;
  for (const ChunkPlace& chunk : gap.chunks) frames += chunk.sampleFrames;
  return frames;
}

bool soundFormatOf(const uint8_t* entry, uint64_t size, uint32_t mediaTimeScale,
                   SoundFormat& format) {
  if (size < kClassicFieldsEnd) return false;
  const Bytes bytes(entry, entry + size);
  const uint32_t version = get16be(entry + kVersionAt);
  format = SoundFormat{};
  bool read = false;
  if (get32be(entry + 4) == fourCC("lpcm")) {
    read = version == 2 && lpcmFormat(bytes, format);
  } else if (version <= 1) {
    read = classicFormat(bytes, version, mediaTimeScale, format);
  }
  return read && isUsableSoundFormat(format);
}

ShapeOutcome learnSoundShape(const std::string& path, SoundShape& shape) {
  shape = SoundShape{};
  File file;
  if (!file.openForReading(path)) return ShapeOutcome::Unreadable;
  TopLevelWalk walk;
  if (!walkTopLevelAtoms(file, walk)) return ShapeOutcome::Unreadable;
  if (!walk.clean) return ShapeOutcome::NoIndex;
  Bytes index;
  switch (readMovieIndex(file, walk, index)) {
    case IndexRead::Read:
      break;
    case IndexRead::NoIndex:
    case IndexRead::TooLarge:
      return ShapeOutcome::NoIndex;
    case IndexRead::Unreadable:
      return ShapeOutcome::Unreadable;
  }
  return learnFromIndex(walk, index, shape);
}
