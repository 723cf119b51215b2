// The atoms of the rebuilt movie, one function each, built into byte vectors.
#include "movie/atoms.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace {

constexpr uint32_t kFixedOne = 0x00010000;  // 1.0 in 16.16 fixed point
constexpr uint32_t kUnityMatrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
// The video sample description: 86 bytes, then the pasp, colr and fiel atoms.
constexpr size_t kBlankDescriptionSize = 86;
constexpr size_t kDescriptionSize = kBlankDescriptionSize + 16 + 18 + 10;
// QuickTime's time scale for a movie given none.
constexpr int32_t kDefaultTimeScale = 600;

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

void fullAtomHeader(Bytes& out, uint32_t version, uint32_t flags) {
  put32be(out, (version << 24) | (flags & 0x00FFFFFF));
}

void putMatrix(Bytes& out) {
  for (uint32_t value : kUnityMatrix) put32be(out, value);
}

// One length byte, the text, and zeros to the field's end when a size is given.
void putPascal(Bytes& out, const char* text, size_t fieldSize = 0) {
  const size_t length = std::strlen(text);
  put8(out, static_cast<uint32_t>(length));
  out.insert(out.end(), text, text + length);
  if (fieldSize > length + 1) putZeros(out, fieldSize - length - 1);
}

// Version 1 headers carry times and durations in 64 bits, version 0 in 32.
void putTime(Bytes& out, bool wide, uint64_t value) {
  if (wide) {
    put64be(out, value);
  } else {
    put32be(out, static_cast<uint32_t>(value));
  }
}

const std::vector<SampleRef>& samplesOf(const MovieIndex& index) {
  static const std::vector<SampleRef> kNone;
  return index.samples != nullptr ? *index.samples : kNone;
}

// Movie, track, edit and media all last as long as the samples: one time
// scale serves the movie and its media.
uint64_t durationOf(const MovieIndex& index) {
  return static_cast<uint64_t>(samplesOf(index).size()) * index.frameDuration;
}

bool hasSoundTrack(const MovieIndex& index) {
  return index.sound != nullptr && index.hasMedia && isUsableSoundFormat(index.sound->format);
}

const std::vector<SoundChunkRef>& soundChunksOf(const SoundTrackIndex& sound) {
  static const std::vector<SoundChunkRef> kNone;
  return sound.chunks != nullptr ? *sound.chunks : kNone;
}

uint64_t soundFramesOf(const SoundTrackIndex& sound) {
  uint64_t frames = 0;
  for (const SoundChunkRef& chunk : soundChunksOf(sound)) frames += chunk.sampleFrames;
  return frames;
}

// The movie lasts as long as its longer track.
uint64_t movieDurationOf(const MovieIndex& index) {
  if (!hasSoundTrack(index)) return durationOf(index);
  const uint64_t sound = soundTrackDuration(soundFramesOf(*index.sound),
                                            index.sound->format.sampleRate, index.timeScale);
  return std::max(durationOf(index), sound);
}

void writeMvhd(Bytes& out, const MovieIndex& index) {
  const uint64_t duration = movieDurationOf(index);
  const bool wide = needsVersion1(duration);
  const uint32_t tracks = index.hasTrack ? (hasSoundTrack(index) ? 2 : 1) : 0;
  atom(out, fourCC("mvhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0);
    putTime(out, wide, 0);  // creation time
    putTime(out, wide, 0);  // modification time
    put32be(out, static_cast<uint32_t>(index.timeScale > 0 ? index.timeScale : kDefaultTimeScale));
    putTime(out, wide, duration);
    put32be(out, kFixedOne);  // preferred rate
    put16be(out, 0x0100);     // preferred volume
    putZeros(out, 10);
    putMatrix(out);
    putZeros(out, 6 * 4);      // preview, poster, selection and current times
    put32be(out, tracks + 1);  // next track id
  });
}

// What differs between the video track's header and the sound track's.
struct TrackHeader {
  uint32_t trackId = 1;
  uint64_t duration = 0;  // in the movie's time scale
  uint16_t volume = 0;    // 1.0 (0x0100) for sound; a video track has none
  uint16_t width = 0;
  uint16_t height = 0;
};

void writeTkhd(Bytes& out, const TrackHeader& track) {
  const bool wide = needsVersion1(track.duration);
  atom(out, fourCC("tkhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0x000003);  // enabled, in movie
    putTime(out, wide, 0);
    putTime(out, wide, 0);
    put32be(out, track.trackId);
    put32be(out, 0);
    putTime(out, wide, track.duration);
    putZeros(out, 8);
    put16be(out, 0);  // layer
    put16be(out, 0);  // alternate group
    put16be(out, track.volume);
    put16be(out, 0);
    putMatrix(out);
    put32be(out, uint32_t{track.width} << 16);
    put32be(out, uint32_t{track.height} << 16);
  });
}

// One edit: the whole media from its start, at rate 1.
void writeEdts(Bytes& out, uint64_t duration) {
  const bool wide = needsVersion1(duration);
  atom(out, fourCC("edts"), [&] {
    atom(out, fourCC("elst"), [&] {
      fullAtomHeader(out, wide ? 1 : 0, 0);
      put32be(out, 1);
      putTime(out, wide, duration);
      putTime(out, wide, 0);  // media time
      put32be(out, kFixedOne);
    });
  });
}

void writeMdhd(Bytes& out, uint32_t timeScale, uint64_t duration) {
  const bool wide = needsVersion1(duration);
  atom(out, fourCC("mdhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0);
    putTime(out, wide, 0);
    putTime(out, wide, 0);
    put32be(out, timeScale);
    putTime(out, wide, duration);
    put16be(out, 0);  // language
    put16be(out, 0);  // quality
  });
}

void writeHdlr(Bytes& out, FourCC component, FourCC subtype, const char* name) {
  atom(out, fourCC("hdlr"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, component);
    put32be(out, subtype);
    put32be(out, 0);  // manufacturer
    put32be(out, 0);  // component flags
    put32be(out, 0);  // component flags mask
    putPascal(out, name);
  });
}

void writeVmhd(Bytes& out) {
  atom(out, fourCC("vmhd"), [&] {
    fullAtomHeader(out, 0, 1);
    put16be(out, 0x0040);  // dither copy
    for (int i = 0; i < 3; ++i) put16be(out, 0x8000);
  });
}

// One alias entry with flag 1: the media data is in this same file.
void writeDinf(Bytes& out) {
  atom(out, fourCC("dinf"), [&] {
    atom(out, fourCC("dref"), [&] {
      fullAtomHeader(out, 0, 0);
      put32be(out, 1);
      atom(out, fourCC("alis"), [&] { fullAtomHeader(out, 0, 1); });
    });
  });
}

// The ProRes flavour, size and colour the samples carry, with square pixels,
// BT.709 colour and one progressive field as extensions. A movie that
// stopped at an unknown codec still declares a description, blank, so that
// readers find a whole sample table.
void writeVideoDescription(Bytes& out, const MovieIndex& index) {
  const CodecEntry* codec = index.codec;
  atom(out, codec != nullptr ? codec->codecType : 0, [&] {
    putZeros(out, 6);
    put16be(out, 1);  // data reference index: the one dref entry
    if (codec == nullptr) {
      putZeros(out, kBlankDescriptionSize - 16);
      return;
    }
    put16be(out, 0);  // version
    put16be(out, 0);  // revision level
    put32be(out, fourCC("appl"));
    put32be(out, 0);      // temporal quality
    put32be(out, 0x3FF);  // spatial quality
    put16be(out, index.width);
    put16be(out, index.height);
    put32be(out, 0x480000);  // 72 dpi, horizontally
    put32be(out, 0x480000);  // and vertically
    put32be(out, 0);         // data size
    put16be(out, 1);         // frame count
    putPascal(out, codec->compressorName, kCompressorNameSize);
    put16be(out, 32);      // depth
    put16be(out, 0xFFFF);  // color table id -1: none
    atom(out, fourCC("pasp"), [&] {
      put32be(out, 1);
      put32be(out, 1);
    });
    atom(out, fourCC("colr"), [&] {
      put32be(out, fourCC("nclc"));
      for (int i = 0; i < 3; ++i) put16be(out, 1);  // BT.709 primaries, transfer, matrix
    });
    atom(out, fourCC("fiel"), [&] {
      put8(out, 1);  // one field
      put8(out, 0);
    });
  });
}

void writeStsd(Bytes& out, const MovieIndex& index) {
  atom(out, fourCC("stsd"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, 1);
    writeVideoDescription(out, index);
  });
}

void writeStts(Bytes& out, const MovieIndex& index) {
  const std::vector<SampleRef>& samples = samplesOf(index);
  atom(out, fourCC("stts"), [&] {
    fullAtomHeader(out, 0, 0);
    if (samples.empty()) {
      put32be(out, 0);
      return;
    }
    put32be(out, 1);
    put32be(out, static_cast<uint32_t>(samples.size()));
    put32be(out, index.frameDuration);
  });
}

// Every sample is its own chunk, so one entry describes them all.
void writeStsc(Bytes& out, const MovieIndex& index) {
  atom(out, fourCC("stsc"), [&] {
    fullAtomHeader(out, 0, 0);
    if (samplesOf(index).empty()) {
      put32be(out, 0);
      return;
    }
    put32be(out, 1);
    put32be(out, 1);  // first chunk
    put32be(out, 1);  // samples per chunk
    put32be(out, 1);  // sample description
  });
}

bool allSizesEqual(const std::vector<SampleRef>& samples) {
  return std::all_of(samples.begin(), samples.end(),
                     [&](const SampleRef& s) { return s.size == samples.front().size; });
}

void writeStsz(Bytes& out, const MovieIndex& index) {
  const std::vector<SampleRef>& samples = samplesOf(index);
  atom(out, fourCC("stsz"), [&] {
    fullAtomHeader(out, 0, 0);
    if (!samples.empty() && allSizesEqual(samples)) {
      put32be(out, samples.front().size);
      put32be(out, static_cast<uint32_t>(samples.size()));
      return;
    }
    put32be(out, 0);
    put32be(out, static_cast<uint32_t>(samples.size()));
    for (const SampleRef& s : samples) put32be(out, s.size);
  });
}

bool chunkOffsetsAreWide(const std::vector<SampleRef>& samples) {
  uint64_t maxOffset = 0;
  for (const SampleRef& s : samples) maxOffset = std::max(maxOffset, s.offset);
  return needsCo64(maxOffset);
}

void writeChunkOffsets(Bytes& out, const MovieIndex& index) {
  const std::vector<SampleRef>& samples = samplesOf(index);
  const bool wide = chunkOffsetsAreWide(samples);
  atom(out, wide ? fourCC("co64") : fourCC("stco"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, static_cast<uint32_t>(samples.size()));
    for (const SampleRef& s : samples) putTime(out, wide, s.offset);
  });
}

void writeMdia(Bytes& out, const MovieIndex& index) {
  atom(out, fourCC("mdia"), [&] {
    writeMdhd(out, static_cast<uint32_t>(index.timeScale), durationOf(index));
    writeHdlr(out, fourCC("mhlr"), fourCC("vide"), "VideoHandler");
    atom(out, fourCC("minf"), [&] {
      writeVmhd(out);
      writeHdlr(out, fourCC("dhlr"), fourCC("alis"), "DataHandler");
      writeDinf(out);
      atom(out, fourCC("stbl"), [&] {
        writeStsd(out, index);
        writeStts(out, index);
        writeStsc(out, index);
        writeStsz(out, index);
        writeChunkOffsets(out, index);
      });
    });
  });
}

void writeSmhd(Bytes& out) {
  atom(out, fourCC("smhd"), [&] {
    fullAtomHeader(out, 0, 0);
    put16be(out, 0);  // balance: the middle
    put16be(out, 0);
  });
}

// The format flags of a linear PCM description (Core Audio's).
constexpr uint32_t kLpcmFloat = 1;
constexpr uint32_t kLpcmBigEndian = 2;
constexpr uint32_t kLpcmSignedInteger = 4;
constexpr uint32_t kLpcmPacked = 8;

uint32_t lpcmFlags(const SoundFormat& format) {
  uint32_t flags = format.bigEndian ? kLpcmBigEndian : 0;
  switch (format.encoding) {
    case SampleEncoding::Float:
      flags |= kLpcmFloat;
      break;
    case SampleEncoding::SignedInteger:
      flags |= kLpcmSignedInteger;
      break;
    case SampleEncoding::UnsignedInteger:
      break;
  }
  return flags | kLpcmPacked;
}

// A version 2 'lpcm' description: one form for every uncompressed format,
// its rate a double and its byte order, encoding and bits in the flags,
// where the older forms need a codec per format and a 'wave' atom for the
// byte order of the wider ones. Samples narrower than their container are
// declared as wide as it: they are that wide with their low bits zero, and
// ffmpeg takes the bits alone for the container's width.
void writeSoundDescription(Bytes& out, const SoundFormat& format) {
  atom(out, fourCC("lpcm"), [&] {
    putZeros(out, 6);
    put16be(out, 1);  // data reference index: the one dref entry
    put16be(out, 2);  // version
    put16be(out, 0);  // revision level
    put32be(out, 0);  // vendor
    put16be(out, 3);  // the fields of the older forms, fixed in this one
    put16be(out, 16);
    put16be(out, 0xFFFE);
    put16be(out, 0);
    put32be(out, 0x00010000);
    put32be(out, 72);  // the description's size without its extensions
    uint64_t rate = 0;
    const double exactRate = format.sampleRate;
    std::memcpy(&rate, &exactRate, sizeof rate);
    put64be(out, rate);
    put32be(out, format.channels);
    put32be(out, 0x7F000000);
    put32be(out, format.bytesPerSample * 8);
    put32be(out, lpcmFlags(format));
    put32be(out, bytesPerFrame(format));  // bytes per packet: one frame
    put32be(out, 1);                      // frames per packet
  });
}

// Every sample frame is a sample lasting one tick of the rate, of one
// frame's bytes, as readers take uncompressed sound.
void writeSoundTables(Bytes& out, const SoundTrackIndex& sound) {
  const std::vector<SoundChunkRef>& chunks = soundChunksOf(sound);
  const uint64_t frames = soundFramesOf(sound);
  atom(out, fourCC("stsd"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, 1);
    writeSoundDescription(out, sound.format);
  });
  atom(out, fourCC("stts"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, frames > 0 ? 1 : 0);
    if (frames == 0) return;
    put32be(out, static_cast<uint32_t>(frames));
    put32be(out, 1);
  });
  // One entry for each run of chunks of the same length.
  atom(out, fourCC("stsc"), [&] {
    fullAtomHeader(out, 0, 0);
    const size_t countAt = out.size();
    put32be(out, 0);
    uint32_t entries = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0 && chunks[i].sampleFrames == chunks[i - 1].sampleFrames) continue;
      put32be(out, static_cast<uint32_t>(i + 1));
      put32be(out, chunks[i].sampleFrames);
      put32be(out, 1);
      ++entries;
    }
    store32be(out.data() + countAt, entries);
  });
  atom(out, fourCC("stsz"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, bytesPerFrame(sound.format));
    put32be(out, static_cast<uint32_t>(frames));
  });
  uint64_t maxOffset = 0;
  for (const SoundChunkRef& chunk : chunks) maxOffset = std::max(maxOffset, chunk.offset);
  const bool wide = needsCo64(maxOffset);
  atom(out, wide ? fourCC("co64") : fourCC("stco"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, static_cast<uint32_t>(chunks.size()));
    for (const SoundChunkRef& chunk : chunks) putTime(out, wide, chunk.offset);
  });
}

// Track 2, starting with the video at the movie's start.
void writeSoundTrak(Bytes& out, const MovieIndex& index) {
  const SoundTrackIndex& sound = *index.sound;
  const uint64_t frames = soundFramesOf(sound);
  atom(out, fourCC("trak"), [&] {
    TrackHeader header;
    header.trackId = 2;
    header.duration = soundTrackDuration(frames, sound.format.sampleRate, index.timeScale);
    header.volume = 0x0100;
    writeTkhd(out, header);
    if (frames > 0) writeEdts(out, header.duration);
    atom(out, fourCC("mdia"), [&] {
      writeMdhd(out, sound.format.sampleRate, frames);
      writeHdlr(out, fourCC("mhlr"), fourCC("soun"), "SoundHandler");
      atom(out, fourCC("minf"), [&] {
        writeSmhd(out);
        writeHdlr(out, fourCC("dhlr"), fourCC("alis"), "DataHandler");
        writeDinf(out);
        atom(out, fourCC("stbl"), [&] { writeSoundTables(out, sound); });
      });
    });
  });
}

}  // namespace

uint64_t soundTrackDuration(uint64_t sampleFrames, uint32_t sampleRate, int32_t timeScale) {
  if (sampleRate == 0 || timeScale <= 0) return 0;
  const uint64_t scale = static_cast<uint64_t>(timeScale);
  // In two parts, so that hours of frames times a large scale cannot wrap.
  return sampleFrames / sampleRate * scale +
         (sampleFrames % sampleRate * scale + sampleRate / 2) / sampleRate;
}

bool needsLargeMdat(uint64_t atomSize) {
  return atomSize > UINT32_MAX;
}

bool needsCo64(uint64_t maxOffset) {
  return maxOffset > UINT32_MAX;
}

// Readers take QuickTime's time values as signed: a 32-bit duration from 2^31
// on would read as negative (every 59.94 recording from 9.9 hours).
bool needsVersion1(uint64_t duration) {
  return duration > INT32_MAX;
}

std::array<uint8_t, kSampleDataOffset> movieFileStart() {
  std::array<uint8_t, kSampleDataOffset> start{};
  store32be(&start[0], static_cast<uint32_t>(kMdatHeaderOffset));  // ftyp's size
  store32be(&start[4], fourCC("ftyp"));
  store32be(&start[8], fourCC("qt  "));   // major brand
  store32be(&start[12], 0x00000200);      // minor version
  store32be(&start[16], fourCC("qt  "));  // compatible brand
  const std::array<uint8_t, 16> mdat = mdatHeader(0);
  std::copy(mdat.begin(), mdat.end(), start.begin() + kMdatHeaderOffset);
  return start;
}

std::array<uint8_t, 16> mdatHeader(uint64_t dataSize) {
  std::array<uint8_t, 16> header{};
  const uint64_t compactSize = 8 + dataSize;
  if (needsLargeMdat(compactSize)) {
    store32be(&header[0], 1);
    store32be(&header[4], fourCC("mdat"));
    store32be(&header[8], static_cast<uint32_t>((16 + dataSize) >> 32));
    store32be(&header[12], static_cast<uint32_t>(16 + dataSize));
    return header;
  }
  store32be(&header[0], 8);
  store32be(&header[4], fourCC("wide"));
  store32be(&header[8], static_cast<uint32_t>(compactSize));
  store32be(&header[12], fourCC("mdat"));
  return header;
}

size_t moovSizeBound(const MovieIndex& index) {
  // The moov's atoms other than the description and the per-sample tables
  // take about 600 bytes; their largest forms are well inside this.
  constexpr size_t kFixedAtoms = 1024;
  if (!index.hasMedia) return kFixedAtoms;
  const std::vector<SampleRef>& samples = samplesOf(index);
  const bool sizesDiffer = !samples.empty() && !allSizesEqual(samples);
  const size_t perSample = (sizesDiffer ? 4 : 0) + (chunkOffsetsAreWide(samples) ? 8 : 4);
  const size_t description = index.codec != nullptr ? kDescriptionSize : kBlankDescriptionSize;
  size_t bound = kFixedAtoms + description + samples.size() * perSample;
  // The sound track's fixed atoms take about 500 bytes; each chunk at most
  // a stsc entry and a 64-bit offset.
  if (hasSoundTrack(index)) bound += kFixedAtoms + soundChunksOf(*index.sound).size() * 20;
  return bound;
}

bool buildMoov(const MovieIndex& index, Bytes& out) {
  out.clear();
  if (!reserveNothrow(out, moovSizeBound(index))) return false;
  atom(out, fourCC("moov"), [&] {
    writeMvhd(out, index);
    if (!index.hasTrack) return;
    atom(out, fourCC("trak"), [&] {
      TrackHeader video;
      video.duration = durationOf(index);
      video.width = index.width;
      video.height = index.height;
      writeTkhd(out, video);
      if (!samplesOf(index).empty()) writeEdts(out, video.duration);
      if (index.hasMedia) writeMdia(out, index);
    });
    if (hasSoundTrack(index)) writeSoundTrak(out, index);
  });
  return true;
}
