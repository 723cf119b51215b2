// The frame header test and the search for the lowest candidate that
// passes it, in the scanner's one frame buffer.
#include "driver/frame_marker.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Lives in zero-initialised static storage and is never cleared by hand, so
// only the pages that windows and frames actually reach are ever touched.
alignas(64) uint8_t gFrameBuffer[kFrameBufferSize];

constexpr char kIdentifier[] = "icpf";
constexpr char kCreatorA[] = "fmpg";
constexpr char kCreatorB[] = "ZARO";

// The highest candidate whose whole header span lies inside the buffer.
constexpr int32_t kLastCandidate = static_cast<int32_t>(kFrameBufferSize) - kHeaderSpan;

bool isCreatorByte(uint8_t value, int at) {
  return value == static_cast<uint8_t>(kCreatorA[at]) ||
         value == static_cast<uint8_t>(kCreatorB[at]);
}

// Each creator byte is judged alone, so codes mixing the two makers pass too.
bool passesHeaderTest(const uint8_t* candidate) {
  if (std::memcmp(candidate + 4, kIdentifier, 4) != 0) return false;
  for (int at = 0; at < 4; ++at) {
    if (!isCreatorByte(candidate[12 + at], at)) return false;
  }
  return true;
}

// Candidates are sifted a group at a time: a group is looked at closely only
// when one of its candidates has the identifier's first and last bytes in
// place, which random frame data does about once in a thousand groups.
constexpr int32_t kGroupSize = 64;

// The four vectors of a group are spelled out: compilers at -O2 keep a
// loop of four, and its branch costs as much as the compares.
#if defined(__SSE2__) || defined(__aarch64__)
static_assert(kGroupSize == 4 * 16, "a group is four vectors");
#endif
#if defined(__SSE2__)
__m128i vectorMayHoldHeader(const uint8_t* candidates) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates + 4));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates + 7));
  return _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(kIdentifier[0])),
                       _mm_cmpeq_epi8(b, _mm_set1_epi8(kIdentifier[3])));
}

bool groupMayHoldHeader(const uint8_t* group) {
  const __m128i low = _mm_or_si128(vectorMayHoldHeader(group), vectorMayHoldHeader(group + 16));
  const __m128i high =
      _mm_or_si128(vectorMayHoldHeader(group + 32), vectorMayHoldHeader(group + 48));
  return _mm_movemask_epi8(_mm_or_si128(low, high)) != 0;
}
#elif defined(__aarch64__)
uint8x16_t vectorMayHoldHeader(const uint8_t* candidates) {
  const uint8x16_t a = vld1q_u8(candidates + 4);
  const uint8x16_t b = vld1q_u8(candidates + 7);
  return vandq_u8(vceqq_u8(a, vdupq_n_u8(static_cast<uint8_t>(kIdentifier[0]))),
                  vceqq_u8(b, vdupq_n_u8(static_cast<uint8_t>(kIdentifier[3]))));
}

bool groupMayHoldHeader(const uint8_t* group) {
  const uint8x16_t low = vorrq_u8(vectorMayHoldHeader(group), vectorMayHoldHeader(group + 16));
  const uint8x16_t high =
      vorrq_u8(vectorMayHoldHeader(group + 32), vectorMayHoldHeader(group + 48));
  return vmaxvq_u8(vorrq_u8(low, high)) != 0;
}
#else
// Sets the top bit of exactly the zero bytes of word; unlike the shorter
// "has a zero byte" trick it never marks a byte after a zero one, so two
// marks can be ANDed place by place.
uint64_t zeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// Eight candidates per word; both words are loaded in the same byte order,
// so their byte places line up whatever the machine's order is.
bool groupMayHoldHeader(const uint8_t* group) {
  constexpr uint64_t kEveryByte = 0x0101010101010101ull;
  const uint64_t first = kEveryByte * static_cast<uint8_t>(kIdentifier[0]);
  const uint64_t last = kEveryByte * static_cast<uint8_t>(kIdentifier[3]);
  uint64_t any = 0;
  for (int at = 0; at < kGroupSize; at += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, group + at + 4, sizeof a);
    std::memcpy(&b, group + at + 7, sizeof b);
    any |= zeroBytes(a ^ first) & zeroBytes(b ^ last);
  }
  return any != 0;
}
#endif

int32_t firstPassing(int32_t first, int32_t limit) {
  for (int32_t candidate = first; candidate < limit; ++candidate) {
    if (passesHeaderTest(gFrameBuffer + candidate)) return candidate;
  }
  return -1;
}

}  // namespace

uint8_t* frameBuffer() {
  return gFrameBuffer;
}

int32_t findFrameMarker(int32_t first, int32_t limit) {
  if (first < 0) first = 0;
  if (limit > kLastCandidate + 1) limit = kLastCandidate + 1;
  if (first >= limit) return -1;
  if (limit - first < kGroupSize) return firstPassing(first, limit);
  // The last group is drawn back to end at the limit rather than run past
  // it; the candidates it repeats have already failed, and fail again.
  const int32_t lastGroup = limit - kGroupSize;
  for (int32_t group = first;; group += kGroupSize) {
    if (group > lastGroup) group = lastGroup;
    if (groupMayHoldHeader(gFrameBuffer + group)) {
      const int32_t found = firstPassing(group, group + kGroupSize);
      if (found >= 0) return found;
    }
    if (group == lastGroup) return -1;
  }
}
