// Pure building of the movie file's atoms: the file's opening bytes, the mdat
// header settled at the end, and the moov index derived from the sample list.
// Everything is built in memory, so building cannot fail halfway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "movie/movie_format.h"
#include "movie/sound_format.h"
#include "platform/bytes.h"

// The file opens with ftyp, then 16 bytes that hold either a free 'wide' atom
// and a 32-bit mdat header, or one 64-bit mdat header; the samples follow.
constexpr uint64_t kMdatHeaderOffset = 20;
constexpr uint64_t kSampleDataOffset = 36;

struct SampleRef {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;
};

// A chunk of a sound track: sampleFrames sample frames, back to back at offset.
struct SoundChunkRef {
  uint64_t offset = 0;  // in the file
  uint32_t sampleFrames = 0;
};

// A sound track beside the video: its samples' format, and its chunks in
// decode order, each its own time after the one before, from the movie's
// start, as the video's samples are.
struct SoundTrackIndex {
  SoundFormat format;
  const std::vector<SoundChunkRef>* chunks = nullptr;
};

// What the finished movie's index says: its video track as far as the
// movie was made, and the samples written, each lasting frameDuration; and,
// where given, a second track of sound.
struct MovieIndex {
  // Of the movie and of its media; 0 or less when the rate gave none, and
  // the movie then takes QuickTime's default (there is no media then).
  int32_t timeScale = 0;
  uint32_t frameDuration = 0;
  bool hasTrack = false;
  bool hasMedia = false;  // the track's media, with its sample table
  uint16_t width = 0;
  uint16_t height = 0;
  // Null where the movie stopped at a codec it does not know: the media's
  // sample description is then a blank one.
  const CodecEntry* codec = nullptr;
  const std::vector<SampleRef>* samples = nullptr;
  // Null for a movie of video alone, whose every byte stays as it was. A
  // sound track is written only beside a video track with its media, in a
  // format isUsableSoundFormat takes.
  const SoundTrackIndex* sound = nullptr;
};

// The 64-bit decisions, each at its own threshold: sizes and offsets past
// 2^32 - 1, durations (signed time values to readers) past 2^31 - 1.
bool needsLargeMdat(uint64_t atomSize);
bool needsCo64(uint64_t maxOffset);
bool needsVersion1(uint64_t duration);

// How long sampleFrames at sampleRate last in a movie of timeScale, to the
// nearest tick: the sound track's duration beside the video's.
uint64_t soundTrackDuration(uint64_t sampleFrames, uint32_t sampleRate, int32_t timeScale);

// ftyp, the reserved 16 bytes and an empty mdat: kSampleDataOffset bytes.
std::array<uint8_t, kSampleDataOffset> movieFileStart();
// The 16 bytes at kMdatHeaderOffset once dataSize bytes of samples are known.
std::array<uint8_t, 16> mdatHeader(uint64_t dataSize);

// At least the whole moov's size, and at most 1 KiB more: its tables
// exactly, a bound on its fixed atoms.
size_t moovSizeBound(const MovieIndex& index);
// Builds the whole moov into out. For millions of samples it takes tens of
// megabytes, all reserved before building starts: false, with nothing
// built, when they cannot be had.
bool buildMoov(const MovieIndex& index, Bytes& out);
