// Frames made from patterns; see frames.h.
#include "tests/maker/frames.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

FrameFill steppedFill(uint64_t step, uint64_t start, uint64_t modulus) {
  // Example with step 13, start 5 and modulus 251: offsets 0, 1 and 2 give 5, 18 and 31, and
  // offset 20 gives 265 % 251 = 14.
  return [=](uint64_t offset) { return static_cast<uint8_t>((offset * step + start) % modulus); };
}

Bytes makeFrame(const FrameRecipe& recipe) {
  // A length of 0 falls back to the size field. Either way the result is at least a header long,
  // so the 16-byte header write below stays inside the buffer.
  const uint64_t length =
      std::max<uint64_t>(recipe.length > 0 ? recipe.length : recipe.size, kFrameHeaderSize);
  Bytes frame(length);
  if (recipe.fill) {
    for (uint64_t i = 0; i < length; ++i) frame[i] = recipe.fill(i);
  }
  // The header goes in after the fill, so it replaces the fill only at the size, identifier and
  // creator.
  placeFrameHeader(frame.data(), recipe.size, recipe.identifier, recipe.creator);
  return frame;
}

void placeFrameHeader(uint8_t* at, uint32_t size, const char* identifier, const char* creator) {
  store32be(at, size);
  std::memcpy(at + 4, identifier, 4);
  std::memcpy(at + 12, creator, 4);
}

}  // namespace testing_support
