// The rescued sound as a WAV file of the format it was recorded in: its
// channels, bits and rate in a proper header (WAVE_FORMAT_EXTENSIBLE where
// more than two channels or more than 16 bits need it, RF64 past 4 GiB),
// its samples in the WAV's little-endian order, silence where the search
// found none.
#pragma once

#include <cstdint>
#include <string>

#include "card/sound_finder.h"
#include "movie/sound_format.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/publish.h"

// The names of the rescued sound's outputs beside the rescued movie
// "r_" + movieName: "r_" + the movie's name without its extension, then
// ".sound.wav", and ".with-sound" + the movie's extension for the movie of
// picture and sound. Their second character keeps them out of the listing
// of both the tool and prorescue-card, which would otherwise take any WAV
// in a clip folder for the camera's own.
std::string soundWavName(const std::string& movieName);
std::string soundMovieName(const std::string& movieName);

// The header of a WAV holding dataBytes of samples in format: always the
// same length for a format, so that it can be settled once the data is
// known; a JUNK chunk holds the room that RF64's ds64 takes where the file
// passes what RIFF's 32-bit sizes can say.
Bytes soundWavHeader(const SoundFormat& format, uint64_t dataBytes);
// Whether a WAV of dataBytes in format needs RF64.
bool needsRf64(const SoundFormat& format, uint64_t dataBytes);

// Interrupted: the run was interrupted between pieces; nothing is kept.
enum class SoundWavOutcome { Written, WriteFailed, Interrupted };
struct SoundWavCounts {
  uint64_t sampleFrames = 0;
  // Taken pieces that could not be read after all, written as silence.
  uint64_t unreadableFrames = 0;
  uint64_t bytesRead = 0;  // of the source: the taken pieces, nothing else
};
// Writes the WAV of found's sound, in format, whose taken pieces lie in
// source, into wav (begun by the caller, for it to publish with the run's
// other outputs). Memory stays the same whatever the sound's length.
SoundWavOutcome writeSoundWav(File& source, const SoundFormat& format, const FoundSound& found,
                              PendingOutput& wav, SoundWavCounts& counts);
// The WAV written and published at path, its folder flushed. NotFlushed:
// whole under its name, but its folder could not be flushed; NotBegun:
// nothing could be made beside path (see beginOutput); NotPublished:
// written, but it could not be flushed or named.
enum class SoundWavPublished {
  Published,
  NotFlushed,
  NotBegun,
  WriteFailed,
  NotPublished,
  Interrupted
};
SoundWavPublished publishSoundWav(const std::string& path, File& source, const SoundFormat& format,
                                  const FoundSound& found, SoundWavCounts& counts);

// Puts samples of format stored in the movie into a WAV's order, in place:
// little-endian, whole samples of bytesPerSample.
void toWavOrder(const SoundFormat& format, uint8_t* samples, size_t bytes);
