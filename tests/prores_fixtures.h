// Real ProRes for the tests: clips encoded by ffmpeg once per build and
// kept in the build tree, and damaged recordings built from them (the index
// lost, the file cut inside a frame, and through the recording maker
// garbage between the frames). Every recording knows where its frames lie,
// so tests can say what a scan must report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support.h"

namespace testing_support {

struct ProresFlavour {
  const char* name;
  int profile;              // prores_ks -profile:v
  int8_t codecId;           // the camera's id for it in "0.mt"
  const char* codecTag;     // what the rebuilt movie must declare
  const char* pixelFormat;  // what ffmpeg encodes from
  float frameRate;          // as the camera stores it
  const char* ffmpegRate;   // the same rate for ffmpeg's -r
  const char* probedRate;   // r_frame_rate that ffprobe must report
};

// All six flavours, each at a different rate.
extern const std::vector<ProresFlavour> kProresFlavours;

struct ProresClip {
  ProresFlavour flavour{};
  int width = 0;
  int height = 0;
  Bytes movie;                      // the file as ffmpeg wrote it
  std::vector<FrameSpan> frames;    // where each frame lies in movie
  std::vector<std::string> hashes;  // framemd5 of each decoded frame
};

// count frames of a moving test pattern. Encoding is slow and every test
// runs in its own process, so a clip is encoded once per build (per ffmpeg
// version) into the build's fixture cache and read from there afterwards.
// False (with a test failure added) when ffmpeg or ffprobe did not make it.
bool makeProresClip(const ProresFlavour& flavour, int count, int width, int height,
                    ProresClip& clip);
// Each of the clip's frames on its own, in file order.
std::vector<Bytes> clipFrames(const ProresClip& clip);
// The shot a camera recording the clip writes into "0.mt".
ShotValues shotFor(const ProresClip& clip);

// What a camera leaves when power fails: no moov, and an mdat of size 0.
Recording withIndexLost(const ProresClip& clip);
// The recording ends inside frame index, into bytes after its start.
Recording cutInsideFrame(const Recording& recording, size_t index, uint64_t into);
// Frames alone, with filler of varied lengths (near-miss headers included)
// before, between and after them; the tail is long enough for a whole window.
Recording withGarbageBetween(const ProresClip& clip);

// The recording with bytes more of fill after its end: what a camera that
// reserved room for its file leaves after the last bytes it wrote.
Recording withTail(const Recording& recording, uint64_t bytes, uint8_t fill);
// The bytes between frames index and index + 1 replaced by junk, of
// another length: damage the frames around it survive.
Recording withStretchReplaced(const Recording& recording, size_t index, const Bytes& junk);
// Frame index's header broken, so that no scan takes it: what a damaged
// sector over a frame's start leaves. The frame is no longer listed.
Recording withFrameLost(const Recording& recording, size_t index);

// --- movies with sound, as a camera writes them ---
// ProRes and PCM in one movie, a chunk of sound for each frame, interleaved
// as a camera does: ffmpeg's muxer orders packets by time, and audio
// packets of one frame's samples (1920 at 25 fps, 2002 at 23.976) or, at
// 29.97, of one sample each, so that the muxer gathers each frame's time
// into one chunk in the 1602, 1602, 1601, 1602, 1601 cadence.
struct SoundFlavour {
  const char* name;
  const char* encoder;  // ffmpeg's: pcm_s16le, pcm_s24be, ...
  int channels;
  const char* ffmpegRate;  // the picture's rate for ffmpeg
  float frameRate;         // as the camera stores it in "0.mt"
  uint32_t sampleRate;
  bool soundFirst;  // each frame's sound before the frame, not after it
  // What the movie's sample description says.
  uint32_t bits;
  bool bigEndian;
  const char* codecTag;
};
// Each encoding (16 and 24 bits, both byte orders) with 2 and 4 channels at
// 25, 29.97 and 23.976; then the sound before each frame, and 96 kHz
// (which ffmpeg describes as 'lpcm').
extern const std::vector<SoundFlavour> kSoundFlavours;
// A few that between them take every encoding, channel count and rate.
extern const std::vector<SoundFlavour> kSoundFlavourSample;
// The flavour of kSoundFlavours by its name ("s24le-2ch-2997").
const SoundFlavour& soundFlavourNamed(const std::string& name);

struct SoundClip {
  SoundFlavour flavour{};
  ProresClip picture;             // its frames; no decoded hashes
  std::vector<FrameSpan> chunks;  // where its sound lies, from its own index
  Bytes samples;                  // the sound, as the movie stores it, in order
  std::string decodedMd5;         // ffmpeg's md5 of the sound as 32-bit little-endian
};
// frames 64x32 frames with the sound of as long, one tone a channel from
// toneHz up (another toneHz makes another recording of the same camera).
// Encoded once per build into the fixture cache.
bool makeSoundClip(const SoundFlavour& flavour, int frames, int toneHz, SoundClip& clip);
// The clip's sound as a WAV holds it: little-endian.
Bytes littleEndianSamples(const SoundClip& clip);
// ffmpeg's md5 of the first stream of sound at path, decoded to 32-bit
// little-endian: the same for the same samples in any byte order or file.
std::string decodedSoundMd5(const std::string& path);

// The lines a scan prints for a recording whose only headers are its frames,
// and how many frames it takes whole: a frame is met only where a whole
// window can still be read at its start.
std::string expectedScanLines(const Recording& recording, size_t& framesTaken);

}  // namespace testing_support
