// What an intact movie from the same camera teaches about the sound it
// writes into its movies: the format of its sound track, and how it lays
// the chunks of its tracks between the frames, read from the movie's sample
// tables. A broken movie of the same camera holds its sound the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "movie/sound_format.h"
#include "platform/bytes.h"

// A chunk in the stretch between two frames: of the sound learned, or of
// another track (timecode, a second sound track, metadata), which takes
// room there but is not rescued.
struct ChunkPlace {
  uint64_t at = 0;  // from the stretch's start
  uint64_t bytes = 0;
  uint32_t sampleFrames = 0;  // 0 for another track's chunk
  bool sound = false;
};
inline bool operator==(const ChunkPlace& a, const ChunkPlace& b) {
  return a.at == b.at && a.bytes == b.bytes && a.sampleFrames == b.sampleFrames &&
         a.sound == b.sound;
}

// The stretch between two frames as the camera lays it: its length and
// the chunks in it, in file order (with any filler the camera leaves
// between them, where they do not follow each other).
struct GapLayout {
  uint64_t length = 0;
  std::vector<ChunkPlace> chunks;
};
inline bool operator==(const GapLayout& a, const GapLayout& b) {
  return a.length == b.length && a.chunks == b.chunks;
}
uint64_t soundFramesIn(const GapLayout& gap);

struct SoundShape {
  SoundFormat format;
  FourCC codec = 0;  // as the description names it: 'lpcm', 'sowt', 'twos', 'in24', ...
  uint32_t trackId = 0;
  uint32_t soundTracks = 0;  // in the reference; the first one is learned
  // The reference's picture: each frame lasts frameDuration / frameTimeScale.
  int32_t frameTimeScale = 0;
  uint32_t frameDuration = 0;
  uint64_t referenceFrames = 0;
  // From the start of the media data to the first frame.
  GapLayout head;
  // The stretches between frames, from the one after the first frame on,
  // as they repeat: one cycle of the camera's cadence (1602, 1602, 1601,
  // 1602, 1601 sample frames at 29.97) where it keeps one (regular), else
  // every stretch the reference holds, in order.
  std::vector<GapLayout> cycle;
  bool regular = false;
};

enum class ShapeOutcome {
  Learned,
  Unreadable,        // the file could not be opened or read
  NoIndex,           // no whole index (moov): not an intact movie
  NoVideo,           // no video track with samples
  NoSound,           // no sound track, or one without chunks
  UnsupportedSound,  // compressed sound, or a form of PCM the rescue does not write
  TablesBroken,      // tables that do not resolve, or chunks outside the file or over frames
  TooShort,          // fewer than two frames: nothing between frames to learn from
};
// Learns the shape from the intact movie at path. Only its index and a few
// headers are read.
ShapeOutcome learnSoundShape(const std::string& path, SoundShape& shape);

// The format that a sound sample description (the stsd entry, header
// included) names: uncompressed PCM as 'lpcm' (version 2), 'sowt', 'twos',
// 'raw ', 'in24', 'in32', 'fl32' and 'fl64' (with the byte order of an
// 'enda' atom), of any channel count. mediaTimeScale stands for a rate the
// description leaves out. False for anything else.
bool soundFormatOf(const uint8_t* entry, uint64_t size, uint32_t mediaTimeScale,
                   SoundFormat& format);
