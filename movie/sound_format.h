// How a recording's uncompressed sound is stored, as far as a movie's sound
// track and a WAV file must say it: what one channel's sample is, how many
// channels make a sample frame, and how many frames make a second.
#pragma once

#include <cstdint>

enum class SampleEncoding { SignedInteger, UnsignedInteger, Float };

struct SoundFormat {
  SampleEncoding encoding = SampleEncoding::SignedInteger;
  uint32_t bitsPerSample = 0;   // the bits that carry the sample
  uint32_t bytesPerSample = 0;  // what each channel's sample takes, 1 to 8
  uint32_t channels = 0;
  uint32_t sampleRate = 0;  // sample frames per second
  bool bigEndian = false;
};

inline bool operator==(const SoundFormat& a, const SoundFormat& b) {
  return a.encoding == b.encoding && a.bitsPerSample == b.bitsPerSample &&
         a.bytesPerSample == b.bytesPerSample && a.channels == b.channels &&
         a.sampleRate == b.sampleRate && a.bigEndian == b.bigEndian;
}
inline bool operator!=(const SoundFormat& a, const SoundFormat& b) {
  return !(a == b);
}

// The formats a movie and a WAV file can both hold: integers of 8 to 32
// bits (unsigned only as 8 bits, signed from 16), floats of 32 or 64, each
// in a container of whole bytes at least its bits wide, up to 64 channels
// and a rate a media time scale can hold.
bool isUsableSoundFormat(const SoundFormat& format);

// One sample frame: a sample of every channel.
inline uint32_t bytesPerFrame(const SoundFormat& format) {
  return format.channels * format.bytesPerSample;
}

// The byte that, repeated, is silence: the middle of the range for unsigned
// samples, zero for the rest.
inline uint8_t silenceByte(const SoundFormat& format) {
  return format.encoding == SampleEncoding::UnsignedInteger ? 0x80 : 0x00;
}
