// What became of the sound inside a rescued clip's movie, for the summary:
// whether it was looked for, from which reference, what was written and
// how much of it is the recording's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class MovieSoundResult {
  NotLookedFor,   // no movie was rebuilt: there is no picture to be in step with
  NoReference,    // no intact movie with a sound track to learn its shape from
  OtherRate,      // references with sound, none at the picture's frame rate
  PictureUnread,  // the rebuilt movie's picture could not be read back for its time base
  LogUnread,      // the tool's lines could not be read back from its log whole
  NoneFits,       // no stretch between the frames holds sound of the learned shape
  Rescued,        // the WAV (and with --with-sound the movie) written whole
  WavFailed,      // the WAV could not be written or put in place
  MovieFailed,    // the WAV is written, the movie of picture and sound is not
  Interrupted,    // interrupted: nothing of the sound was left
};

// One place where the sound is not the recording's own, in words.
struct MovieSoundGap {
  bool missing = true;  // silence in its place; else taken, but doubtful
  // The picture's frame it follows (from 1); 0 for before the first frame.
  uint64_t afterFrame = 0;
  uint64_t sampleFrames = 0;
};

struct MovieSound {
  MovieSoundResult result = MovieSoundResult::NotLookedFor;
  std::string reference;  // the movie the shape was learned from
  std::string wavName;    // written, in the folder where the clip was rescued
  std::string movieName;  // --with-sound
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t sampleFrames = 0;  // the picture's length of sound
  uint64_t missingFrames = 0;
  uint64_t doubtfulFrames = 0;
  uint64_t gapsTotal = 0;  // every place said, of which gaps holds the first few
  std::vector<MovieSoundGap> gaps;
  bool movieNotFlushed = false;  // written whole, but its folder could not be flushed
};

// Whether the result is one the user asked for and did not get: a write
// that failed, or an interruption. No reference, or no sound that fits,
// leaves the picture's rescue as whole as it was.
bool soundFailed(const MovieSound& sound);
// The summary's line for a clip ("" when nothing was looked for), and its
// notes that ask for attention (each gap, and a failure).
std::string soundLine(const MovieSound& sound);
std::vector<std::string> soundAttention(const MovieSound& sound);
// The machine's name for the result, for the JSON.
const char* soundResultKey(MovieSoundResult result);
// The clip's "movieSound" JSON object, or "null".
std::string soundJson(const MovieSound& sound);
