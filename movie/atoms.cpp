// The atoms of the rebuilt movie, one function each, built into byte vectors.
#include "movie/atoms.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace {

constexpr uint32_t kUnityMatrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};

void fullAtomHeader(Bytes& out, uint32_t version, uint32_t flags) {
  put32be(out, (version << 24) | (flags & 0x00FFFFFF));
}

void putMatrix(Bytes& out) {
  for (uint32_t value : kUnityMatrix) put32be(out, value);
}

void putPascal(Bytes& out, const char* text) {
  const size_t length = std::strlen(text);
  put8(out, static_cast<uint32_t>(length));
  out.insert(out.end(), text, text + length);
}

// Version 1 headers carry times and durations in 64 bits, version 0 in 32.
void putTime(Bytes& out, bool wide, uint64_t value) {
  if (wide) {
    put64be(out, value);
  } else {
    put32be(out, static_cast<uint32_t>(value));
  }
}

void writeMvhd(Bytes& out, const MovieHeader& movie) {
  const bool wide = needsVersion1(movie.duration);
  atom(out, fourCC("mvhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0);
    putTime(out, wide, 0);  // creation time
    putTime(out, wide, 0);  // modification time
    put32be(out, static_cast<uint32_t>(movie.timeScale));
    putTime(out, wide, movie.duration);
    put32be(out, kFixedOne);  // preferred rate
    put16be(out, 0x0100);     // preferred volume
    putZeros(out, 10);
    putMatrix(out);
    putZeros(out, 6 * 4);  // preview, poster, selection and current times
    put32be(out, movie.nextTrackId);
  });
}

uint64_t trackDuration(const TrackHeader& track) {
  return track.hasEdit ? track.editDuration : 0;
}

void writeTkhd(Bytes& out, const TrackHeader& track) {
  const uint64_t duration = trackDuration(track);
  const bool wide = needsVersion1(duration);
  atom(out, fourCC("tkhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0x000003);  // enabled, in movie
    putTime(out, wide, 0);
    putTime(out, wide, 0);
    put32be(out, track.id);
    put32be(out, 0);
    putTime(out, wide, duration);
    putZeros(out, 8);
    put16be(out, 0);  // layer
    put16be(out, 0);  // alternate group
    put16be(out, static_cast<uint16_t>(track.volume));
    put16be(out, 0);
    putMatrix(out);
    put32be(out, track.width << 16);
    put32be(out, track.height << 16);
  });
}

void writeEdts(Bytes& out, const TrackHeader& track) {
  const bool wide = needsVersion1(track.editDuration) ||
                    track.editMediaTime != static_cast<int32_t>(track.editMediaTime);
  atom(out, fourCC("edts"), [&] {
    atom(out, fourCC("elst"), [&] {
      fullAtomHeader(out, wide ? 1 : 0, 0);
      put32be(out, 1);
      putTime(out, wide, track.editDuration);
      putTime(out, wide, static_cast<uint64_t>(track.editMediaTime));
      put32be(out, track.editRate);
    });
  });
}

void writeMdhd(Bytes& out, const MediaTable& media) {
  const uint64_t duration = mediaDuration(media);
  const bool wide = needsVersion1(duration);
  atom(out, fourCC("mdhd"), [&] {
    fullAtomHeader(out, wide ? 1 : 0, 0);
    putTime(out, wide, 0);
    putTime(out, wide, 0);
    put32be(out, static_cast<uint32_t>(media.timeScale));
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

void writeStsd(Bytes& out, const MediaTable& media) {
  atom(out, fourCC("stsd"), [&] {
    fullAtomHeader(out, 0, 0);
    if (media.description.empty()) {
      put32be(out, 0);
      return;
    }
    put32be(out, 1);
    const size_t entry = out.size();
    out.insert(out.end(), media.description.begin(), media.description.end());
    // The entry's data reference index points at the single dref entry.
    if (media.description.size() >= 16) {
      store16be(&out[entry + 14], 1);
    }
  });
}

void writeStts(Bytes& out, const MediaTable& media) {
  atom(out, fourCC("stts"), [&] {
    fullAtomHeader(out, 0, 0);
    if (media.samples.empty()) {
      put32be(out, 0);
      return;
    }
    put32be(out, 1);
    put32be(out, static_cast<uint32_t>(media.samples.size()));
    put32be(out, media.sampleDuration);
  });
}

// Every sample is its own chunk, so one entry describes them all.
void writeStsc(Bytes& out, const MediaTable& media) {
  atom(out, fourCC("stsc"), [&] {
    fullAtomHeader(out, 0, 0);
    if (media.samples.empty()) {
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

void writeStsz(Bytes& out, const MediaTable& media) {
  const std::vector<SampleRef>& samples = media.samples;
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

bool chunkOffsetsAreWide(const MediaTable& media) {
  uint64_t maxOffset = 0;
  for (const SampleRef& s : media.samples) maxOffset = std::max(maxOffset, s.offset);
  return needsCo64(maxOffset);
}

void writeChunkOffsets(Bytes& out, const MediaTable& media) {
  const bool wide = chunkOffsetsAreWide(media);
  atom(out, wide ? fourCC("co64") : fourCC("stco"), [&] {
    fullAtomHeader(out, 0, 0);
    put32be(out, static_cast<uint32_t>(media.samples.size()));
    for (const SampleRef& s : media.samples) putTime(out, wide, s.offset);
  });
}

void writeStbl(Bytes& out, const MediaTable& media) {
  atom(out, fourCC("stbl"), [&] {
    writeStsd(out, media);
    writeStts(out, media);
    writeStsc(out, media);
    writeStsz(out, media);
    writeChunkOffsets(out, media);
  });
}

void writeMdia(Bytes& out, const MediaTable& media) {
  atom(out, fourCC("mdia"), [&] {
    writeMdhd(out, media);
    writeHdlr(out, fourCC("mhlr"), media.type, "VideoHandler");
    atom(out, fourCC("minf"), [&] {
      writeVmhd(out);
      writeHdlr(out, fourCC("dhlr"), fourCC("alis"), "DataHandler");
      writeDinf(out);
      writeStbl(out, media);
    });
  });
}

void writeTrak(Bytes& out, const TrackHeader& track, const MediaTable* media) {
  atom(out, fourCC("trak"), [&] {
    writeTkhd(out, track);
    if (track.hasEdit) writeEdts(out, track);
    if (media != nullptr) writeMdia(out, *media);
  });
}

bool isUsableBlock(uint32_t block) {
  return block != 0 && (block & (block - 1)) == 0;
}

}  // namespace

uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock) {
  if (!isUsableBlock(sharedBlock) || size / kCongruentBlocks < sharedBlock) return dataEnd;
  const uint64_t mask = sharedBlock - 1;
  return dataEnd + (((sourceOffset & mask) - (dataEnd & mask)) & mask);
}

RunSplit splitRun(uint64_t movieStart, uint64_t length, uint32_t block) {
  const uint64_t end = movieStart + length;
  if (!isUsableBlock(block)) return {movieStart, end};
  const uint64_t mask = block - 1;
  const uint64_t firstBoundary = movieStart + ((block - (movieStart & mask)) & mask);
  const uint64_t lastBoundary = end & ~mask;
  if (firstBoundary >= lastBoundary) return {end, end};  // no whole block: all from memory
  return {firstBoundary, lastBoundary};
}

bool needsLargeMdat(uint64_t atomSize) {
  return atomSize > UINT32_MAX;
}

bool needsCo64(uint64_t maxOffset) {
  return maxOffset > UINT32_MAX;
}

// Readers take QuickTime's time values as signed: a 32-bit duration from
// 2^31 on would read as negative (every 59.94 recording from 9.9 hours).
bool needsVersion1(uint64_t duration) {
  return duration > INT32_MAX;
}

uint64_t mediaDuration(const MediaTable& media) {
  return static_cast<uint64_t>(media.samples.size()) * media.sampleDuration;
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

size_t moovSizeBound(const TrackHeader* track, const MediaTable* media) {
  // The moov's atoms other than the description and the per-sample tables
  // take about 600 bytes; their largest forms are well inside this.
  constexpr size_t kFixedAtoms = 1024;
  if (track == nullptr || media == nullptr) return kFixedAtoms;
  const size_t count = media->samples.size();
  const bool sizesDiffer = !media->samples.empty() && !allSizesEqual(media->samples);
  const size_t sizes = sizesDiffer ? 4 : 0;
  const size_t offsets = chunkOffsetsAreWide(*media) ? 8 : 4;
  return kFixedAtoms + media->description.size() + count * (sizes + offsets);
}

bool buildMoov(const MovieHeader& movie, const TrackHeader* track, const MediaTable* media,
               Bytes& out) {
  out.clear();
  if (!reserveNothrow(out, moovSizeBound(track, media))) return false;
  atom(out, fourCC("moov"), [&] {
    writeMvhd(out, movie);
    if (track != nullptr) writeTrak(out, *track, media);
  });
  return true;
}

void appendDescriptionExtension(Bytes& description, FourCC type, const uint8_t* payload,
                                size_t size) {
  atom(description, type, [&] { description.insert(description.end(), payload, payload + size); });
  if (description.size() >= 4) {
    store32be(description.data(), static_cast<uint32_t>(description.size()));
  }
}
