// What the recording's shot values become in the movie: the time base, the
// track size and the ProRes codec that the sample description declares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

struct TimeBase {
  int32_t timeScale = 0;  // 0 or less when the rate gives no usable time scale
  int32_t frameDuration = 0;
};
TimeBase chooseTimeBase(float frameRate);

// 64-bit so that doubling a camera's width cannot overflow; a movie's track
// holds only sizes that fit its 16-bit fields.
struct TrackSize {
  int64_t width = 0;
  int64_t height = 0;
};
TrackSize chooseTrackSize(int32_t width, int32_t height, uint8_t flags);

struct CodecEntry {
  int8_t id;
  FourCC codecType;
  const char* compressorName;  // fits kCompressorNameSize as a Pascal string
};
// Null for an id the table does not know.
const CodecEntry* findCodec(int8_t codecId);

// The description's name field: a length byte and up to 31 characters.
constexpr size_t kCompressorNameSize = 32;
