// Which sound formats the movie writer and the WAV writer take; see
// sound_format.h.
#include "movie/sound_format.h"

namespace {

constexpr uint32_t kMostChannels = 64;

bool integerFits(const SoundFormat& format) {
  const uint32_t bits = format.bitsPerSample;
  if (bits < 8 || bits > 32 || bits > format.bytesPerSample * 8) return false;
  if (format.bytesPerSample > 4) return false;
  // WAV's 8-bit samples are unsigned and its wider ones signed: the other
  // two would need their every sample changed, and no camera writes them.
  if (format.encoding == SampleEncoding::UnsignedInteger) return format.bytesPerSample == 1;
  return format.bytesPerSample >= 2;
}

bool floatFits(const SoundFormat& format) {
  return (format.bitsPerSample == 32 && format.bytesPerSample == 4) ||
         (format.bitsPerSample == 64 && format.bytesPerSample == 8);
}

}  // namespace

bool isUsableSoundFormat(const SoundFormat& format) {
  if (format.channels == 0 || format.channels > kMostChannels) return false;
  // A media time scale is a signed 32-bit number.
  if (format.sampleRate == 0 || format.sampleRate > INT32_MAX) return false;
  switch (format.encoding) {
    case SampleEncoding::SignedInteger:
    case SampleEncoding::UnsignedInteger:
      return integerFits(format);
    case SampleEncoding::Float:
      return floatFits(format);
  }
  return false;
}
