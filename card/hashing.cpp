// The xxHash calls behind hashing.h: the vendored header, built into this
// one file (XXH_INLINE_ALL), so that no other file sees the library.
#include "card/hashing.h"

#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include "third_party/xxhash/xxhash.h"

namespace {

// The build stops here if either library state outgrows the byte array or needs more than its
// 64-byte alignment, which the placement new in startHash depends on.
static_assert(sizeof(XXH64_state_t) <= kHasherStateSize, "XXH64 state does not fit");
static_assert(sizeof(XXH3_state_t) <= kHasherStateSize, "XXH3 state does not fit");
static_assert(alignof(XXH3_state_t) <= 64, "XXH3 state needs more alignment");

// Each accessor views the bytes as the state object that startHash built there, with std::launder
// giving a usable pointer to it. startHash must have run first with a matching kind. The XXH3
// state serves both Xxh3 and Xxh128.
XXH64_state_t* state64(Hasher& hasher) {
  return std::launder(reinterpret_cast<XXH64_state_t*>(hasher.state));
}

XXH3_state_t* state3(Hasher& hasher) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(hasher.state));
}

const XXH64_state_t* state64(const Hasher& hasher) {
  return std::launder(reinterpret_cast<const XXH64_state_t*>(hasher.state));
}

const XXH3_state_t* state3(const Hasher& hasher) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(hasher.state));
}

// Each byte becomes two lowercase digits, high nibble first, so 0xA7 gives "a7" and an 8-byte
// digest gives 16 digits.
std::string hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

const char* hashKindName(HashKind kind) {
  switch (kind) {
    case HashKind::Xxh64:
      return "xxh64";
    case HashKind::Xxh3:
      return "xxh3";
    case HashKind::Xxh128:
      return "xxh128";
  }
  return "";
}

// The match is exact and case-sensitive against hashKindName, so "XXH64" is refused. On failure
// kind keeps its old value.
bool hashKindFromName(const std::string& name, HashKind& kind) {
  for (const HashKind candidate : kHashKinds) {
    if (name == hashKindName(candidate)) {
      kind = candidate;
      return true;
    }
  }
  return false;
}

// The states are made in place in the record's bytes; the reset calls
// cannot fail with a state of the right size and alignment.
void startHash(Hasher& hasher, HashKind kind) {
  hasher.kind = kind;
  // Clearing the whole array first means the bytes past the library state are zero, not leftovers
  // from an earlier hash.
  std::memset(hasher.state, 0, sizeof hasher.state);
  switch (kind) {
    case HashKind::Xxh64:
      XXH64_reset(new (hasher.state) XXH64_state_t, 0);
      return;
    case HashKind::Xxh3:
      XXH3_64bits_reset(new (hasher.state) XXH3_state_t);
      return;
    case HashKind::Xxh128:
      XXH3_128bits_reset(new (hasher.state) XXH3_state_t);
      return;
  }
}

void addToHash(Hasher& hasher, const void* bytes, size_t count) {
  // An empty piece returns before the library is called, so a zero count never reaches the update
  // functions.
  if (count == 0) return;
  switch (hasher.kind) {
    case HashKind::Xxh64:
      XXH64_update(state64(hasher), bytes, count);
      return;
    case HashKind::Xxh3:
      XXH3_64bits_update(state3(hasher), bytes, count);
      return;
    case HashKind::Xxh128:
      XXH3_128bits_update(state3(hasher), bytes, count);
      return;
  }
}

// The digest calls read the running state without ending it.
std::string hashHex(const Hasher& hasher) {
  switch (hasher.kind) {
    case HashKind::Xxh64: {
      XXH64_canonical_t canonical;
      // The canonical form is the digest's big-endian bytes, which hex writes in that order.
      XXH64_canonicalFromHash(&canonical, XXH64_digest(state64(hasher)));
      return hex(canonical.digest, sizeof canonical.digest);
    }
    case HashKind::Xxh3: {
      XXH64_canonical_t canonical;
      XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(state3(hasher)));
      return hex(canonical.digest, sizeof canonical.digest);
    }
    case HashKind::Xxh128: {
      XXH128_canonical_t canonical;
      XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state3(hasher)));
      return hex(canonical.digest, sizeof canonical.digest);
    }
  }
  return "";
}

std::string hashOf(HashKind kind, const void* bytes, size_t count) {
  Hasher hasher;
  startHash(hasher, kind);
  addToHash(hasher, bytes, count);
  return hashHex(hasher);
}
