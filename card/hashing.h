// The hashes an offload records for each file, computed as the bytes go by:
// xxHash64 by default, and XXH3 (64 bits) and XXH128, which the same
// library gives at no cost. They are the xxHash kinds an ASC MHL record can
// hold (its schema has no element for XXH32); MD5 and SHA-1 would need code
// of another library, run several times slower than the disks they check,
// and add nothing to finding a changed byte, so they are not offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class HashKind { Xxh64, Xxh3, Xxh128 };
constexpr HashKind kDefaultHash = HashKind::Xxh64;
constexpr HashKind kHashKinds[] = {HashKind::Xxh64, HashKind::Xxh3, HashKind::Xxh128};

// The kind's name in ASC MHL (its element) and in xxhsum: "xxh64", "xxh3",
// "xxh128".
const char* hashKindName(HashKind kind);
// False for any other name.
bool hashKindFromName(const std::string& name, HashKind& kind);

// The running state of one hash. Plain bytes, so that it can live on the
// stack or in a record; the library's own state types stay in hashing.cpp.
constexpr size_t kHasherStateSize = 640;
struct Hasher {
  HashKind kind = kDefaultHash;
  alignas(64) unsigned char state[kHasherStateSize];
};

void startHash(Hasher& hasher, HashKind kind);
void addToHash(Hasher& hasher, const void* bytes, size_t count);
// The hash of every byte added since startHash, as ASC MHL and xxhsum
// write it: the canonical big-endian form in lowercase hexadecimal, 16
// digits for xxh64 and xxh3, 32 for xxh128. More bytes may be added after.
std::string hashHex(const Hasher& hasher);
// The hash of bytes in one call.
std::string hashOf(HashKind kind, const void* bytes, size_t count);
