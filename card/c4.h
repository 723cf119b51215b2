// The C4 ID (SMPTE ST 2114: SHA-512 in base 58, 90 characters from "c4"),
// by which an ASC MHL chain names each generation file it holds, so that a
// generation changed after it was written is found. Only our own small
// generation files are hashed this way, never footage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The SHA-512 digest of count bytes.
struct Sha512Digest {
  uint8_t bytes[64];
};
Sha512Digest sha512(const void* data, size_t count);

// "c4" and 88 base-58 digits.
std::string c4Id(const void* data, size_t count);
inline std::string c4Id(const std::string& bytes) {
  return c4Id(bytes.data(), bytes.size());
}
