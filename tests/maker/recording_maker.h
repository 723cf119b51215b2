// The one maker of damaged recordings: a camera's "0.mt", a movie whose
// index was never written, holding real ProRes frames with junk between
// them, and WAV files whose header was never finished. The tests link it;
// make_recording.cpp puts a command in front of it for the sample command,
// the benchmark and anyone who wants a recording to try the tool on. It
// needs nothing but the C++ library and POSIX (and ffmpeg, to encode
// frames), so it builds where GoogleTest is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/maker/frames.h"

namespace testing_support {

void appendBytes(Bytes& to, const Bytes& from);
void put32le(Bytes& out, uint32_t value);

// --- "0.mt" ---
Bytes metaSection(int32_t type, uint32_t length, const Bytes& payload);
Bytes metaSection(int32_t type, const Bytes& payload);  // length = payload size
struct ShotValues {
  int32_t width = 1920;
  int32_t height = 1080;
  float reportedRate = 25.0f;
  float frameRate = 25.0f;
  int8_t codecId = 18;
  uint8_t flags = 0;
};
Bytes shotPayload(const ShotValues& values);
Bytes revisionPayload(int32_t revision);
// A revision 4 section, a shot section and a FRAMS section: what a camera writes.
Bytes goodMeta(const ShotValues& values = {}, int32_t maxFrame = 100);

// --- frames ---
struct FrameSpan {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// A frame the scanner takes (it passes the header test) but nobody can
// decode, of at least a header's size: bytes that differ with seed
// everywhere but the header's fields.
Bytes syntheticFrame(uint32_t size, uint8_t seed);

// Frames of ffmpeg's moving test pattern, encoded by prores_ks.
struct ProresEncoding {
  int width = 1280;
  int height = 720;
  int profile = 2;  // 0 (Proxy) to 5 (4444 XQ)
  std::string rate = "25";
  std::string pixelFormat = "yuv422p10le";
  int count = 8;
  // ffmpeg's noise filter, 0 for none: a noisy picture makes frames as
  // large as a real sensor's.
  int noise = 0;
};
// ffmpeg's arguments from the input to the encoder, without an output.
std::string proresEncodeArguments(const ProresEncoding& encoding);
// Frames laid back to back (ffmpeg's rawvideo output), split by each one's
// size field; false when the bytes are not whole ProRes frames.
bool splitFrames(const Bytes& stream, std::vector<Bytes>& frames);
// Runs ffmpeg; false, with why, when it could not make the frames.
bool encodeFrames(const ProresEncoding& encoding, std::vector<Bytes>& frames, std::string& why);

// --- the damaged movie ---
enum class Junk {
  None,        // frames back to back
  Chunks,      // 2 to 62 KB after every other frame, as audio a camera interleaves
  NearMisses,  // stretches of 0 to 131041 bytes before each frame, from too short for a
               // header to past two windows, holding headers wrong by one byte
};
// Sound as a camera interleaves it: one chunk of each frame's time, after
// the frame (or before it), of the sample frames whose time falls in the
// frame's, as ffmpeg's muxer gathers them (1602, 1602, 1601, 1602, 1601 at
// 29.97 and 48 kHz). Its bytes are junk in which no identifier is whole.
struct SoundLaying {
  uint32_t frameBytes = 0;  // one sample frame's; 0: no sound
  uint32_t sampleRate = 48000;
  uint64_t rateNum = 25;  // the picture's frames a second: rateNum / rateDen
  uint64_t rateDen = 1;
  bool first = false;  // each frame's sound before it
};
// The sample frames of frame index's sound.
uint64_t soundFramesOf(const SoundLaying& sound, uint64_t index);

struct SourceLayout {
  // ftyp, wide, and an mdat header whose size the camera never came back to
  // write; without it the movie starts with junk or the first frame.
  bool cameraHead = true;
  bool wideAtom = true;  // in the camera's head; some cameras write none
  Junk junk = Junk::None;
  // Junk as this one byte over and over, which never spells an identifier;
  // -1: random bytes in which every identifier is broken.
  int fillByte = -1;
  // Frames laid, in turn from those given; 0 to lay them until the movie
  // reaches bytes.
  uint64_t frameCount = 0;
  uint64_t bytes = 0;
  // One more stretch of junk, after the frame of that index.
  uint64_t gapAfter = UINT64_MAX;
  uint64_t gapSize = 0;
  // Junk after each frame, by the frame's index; none after those beyond.
  std::vector<uint64_t> gaps;
  SoundLaying sound;
  // Junk after the last frame, so that the scan still reads a whole window
  // at its start; without frames, junk fills the movie up to bytes.
  uint64_t tail = 70000;
};
struct Recording {
  Bytes bytes;
  std::vector<FrameSpan> frames;  // where the frames lie in bytes, in order
};
// Lays the movie out piece by piece into put, the same bytes for the same
// frames and layout every time; where each frame went goes into laid.
// Without frames, the movie is junk alone. False when put fails.
bool laySource(const std::vector<Bytes>& frames, const SourceLayout& layout,
               const std::function<bool(const uint8_t*, size_t)>& put,
               std::vector<FrameSpan>& laid);
Recording laySource(const std::vector<Bytes>& frames, const SourceLayout& layout);

// --- audio ---
enum class WavHeader {
  Whole,    // a finished file
  Unsized,  // both size fields still 0, as a camera that lost power leaves them
  Stereo,   // unsized, and stereo where the samples are mono: only a whole
            // new header makes it right
};
// size bytes in all: a 440 Hz tone, 48 kHz, 16-bit mono, behind a 44-byte header.
Bytes makeWav(uint64_t size, WavHeader header);

// --- a recording folder ---
struct WavFile {
  std::string name;
  uint64_t size = 0;
  WavHeader header = WavHeader::Unsized;
};
struct RecordingPlan {
  ShotValues shot;
  int32_t maxFrame = -1;  // in "0.mt"; -1: the frames laid
  std::string movieName = "A001C001.MOV";
  SourceLayout layout;
  std::vector<WavFile> wavs;
};
// What writeRecording writes, in memory: "0.mt", the movie under the plan's
// name, and the WAV files in the plan's order.
struct RecordingFiles {
  Bytes meta;
  Recording movie;
  std::vector<Bytes> wavs;
};
RecordingFiles layRecording(const RecordingPlan& plan, const std::vector<Bytes>& frames);
// Writes "0.mt", the movie and the WAV files into folder (made when
// missing). A name already taken there is never written: then nothing is,
// and why says which. laid tells where the frames went.
bool writeRecording(const std::string& folder, const RecordingPlan& plan,
                    const std::vector<Bytes>& frames, std::vector<FrameSpan>& laid,
                    std::string& why);

}  // namespace testing_support
