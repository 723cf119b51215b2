// Where a ProRes frame begins: the header test, and the search for the
// lowest candidate that passes it in the scanner's one frame buffer, which
// holds each scan window in turn and then each frame.
#pragma once

#include <cstdint>

constexpr int32_t kScanWindowSize = 65536;
constexpr int32_t kScanStep = kScanWindowSize - 16;
constexpr int32_t kHeaderSpan = 16;
constexpr uint32_t kFrameBufferSize = 49766400;

// The scanner's static buffer; windows and frames are read into its start.
uint8_t* frameBuffer();

// Lowest candidate index in [first, limit) of the frame buffer that passes
// the header test, or -1. Candidates whose 16 header bytes would lie outside
// the buffer are never tried.
int32_t findFrameMarker(int32_t first, int32_t limit);
