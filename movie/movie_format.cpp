// The shot-derived values of the movie; see movie_format.h.
#include "movie/movie_format.h"

#include <cmath>

namespace {

constexpr CodecEntry kCodecs[] = {
    {16, fourCC("apco"), "Apple ProRes 422 Proxy"}, {17, fourCC("apcs"), "Apple ProRes 422 LT"},
    {18, fourCC("apcn"), "Apple ProRes 422"},       {19, fourCC("apch"), "Apple ProRes 422"},
    {20, fourCC("ap4h"), "Apple ProRes 4444"},      {21, fourCC("ap4x"), "Apple ProRes 4444 XQ"},
};

constexpr bool namesFitTheirField() {
  for (const CodecEntry& codec : kCodecs) {
    size_t length = 0;
    while (codec.compressorName[length] != '\0') ++length;
    if (length >= kCompressorNameSize) return false;
  }
  return true;
}
static_assert(namesFitTheirField(), "a compressor name must fit the description's name field");

}  // namespace

TimeBase chooseTimeBase(float frameRate) {
  // Exact float compares: the camera stores these three rates as these floats.
  if (frameRate == 29.97f) return {30000, 1001};
  if (frameRate == 23.976f) return {24000, 1001};
  if (frameRate == 59.94f) return {60000, 1001};
  // In double, so that a stored 23.98 (just below) gives 2397 and not 2398.
  const double scaled = static_cast<double>(frameRate) * 100.0;
  // NaN and values past int32 have no truncation; they count as no time scale.
  if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return {0, 100};
  return {static_cast<int32_t>(std::trunc(scaled)), 100};
}

TrackSize chooseTrackSize(int32_t width, int32_t height, uint8_t flags) {
  if ((flags & 0x10) != 0) return {(2 * int64_t{width}) / 3, 2 * int64_t{height}};
  return {width, height};
}

const CodecEntry* findCodec(int8_t codecId) {
  for (const CodecEntry& codec : kCodecs) {
    if (codec.id == codecId) return &codec;
  }
  return nullptr;
}
