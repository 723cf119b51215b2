// The one maker of frames that are patterns rather than pictures: bytes the
// scanner takes for a frame (or, with a wrong identifier or creator, a near
// miss) but nobody can decode. Every test and the recording maker make them
// here, so that what "a frame the scanner takes" means cannot drift between
// copies. Free of GoogleTest, like the recording maker that links it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/bytes.h"

namespace testing_support {

// A frame's header: a 32-bit big-endian size, the identifier, four bytes
// the scanner does not read, and the creator.
constexpr uint32_t kFrameHeaderSize = 16;
constexpr char kFrameIdentifier[] = "icpf";
constexpr char kFfmpegCreator[] = "fmpg";
constexpr char kCameraCreator[] = "ZARO";

// The byte at each offset from the frame's start, wherever the header's
// fields leave room (the four unread header bytes included).
using FrameFill = std::function<uint8_t(uint64_t offset)>;
// (offset * step + start) % modulus: a pattern in which a lost, doubled or
// moved byte shows.
FrameFill steppedFill(uint64_t step, uint64_t start, uint64_t modulus = 256);

struct FrameRecipe {
  uint32_t size = kFrameHeaderSize;  // what the size field says
  const char* creator = kFfmpegCreator;
  FrameFill fill;  // none: zeros
  const char* identifier = kFrameIdentifier;
  // The bytes made; 0: as many as the size field says. Never fewer than a
  // header, so that a size too small for one still makes a whole header.
  uint64_t length = 0;
};
Bytes makeFrame(const FrameRecipe& recipe);

// Writes a header's size, identifier and creator over the 16 bytes at at,
// leaving the four bytes between them as they were.
void placeFrameHeader(uint8_t* at, uint32_t size, const char* identifier = kFrameIdentifier,
                      const char* creator = kFfmpegCreator);

}  // namespace testing_support
