#include "card/hashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::TempDir;

// Bytes that are not a repeating pattern, so that a piece fed twice or
// skipped changes the hash.
std::vector<uint8_t> someBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = 2463534242u;
  for (uint8_t& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return bytes;
}

struct KnownHash {
  HashKind kind;
  const char* input;
  const char* hex;
};
// As xxhsum 0.8.1 prints them (-H1, -H3, -H2): big-endian, lowercase.
const KnownHash kKnown[] = {
    {HashKind::Xxh64, "", "ef46db3751d8e999"},
    {HashKind::Xxh64, "abc", "44bc2cf5ad770999"},
    {HashKind::Xxh3, "", "2d06800538d394c2"},
    {HashKind::Xxh3, "abc", "78af5f94892f3950"},
    {HashKind::Xxh128, "", "99aa06d3014798d86001c324468d497f"},
    {HashKind::Xxh128, "abc", "06b05ab6733a618578af5f94892f3950"},
};

TEST(Hashing, GivesTheHashesXxhsumPrints) {
  for (const KnownHash& known : kKnown) {
    const std::string input = known.input;
    EXPECT_EQ(hashOf(known.kind, input.data(), input.size()), known.hex)
        << hashKindName(known.kind) << " of \"" << input << "\"";
  }
}

TEST(Hashing, NamesAreThoseOfTheRecordAndComeBack) {
  const char* const names[] = {"xxh64", "xxh3", "xxh128"};
  for (size_t i = 0; i < 3; ++i) {
    HashKind kind = HashKind::Xxh128;
    ASSERT_TRUE(hashKindFromName(names[i], kind)) << names[i];
    EXPECT_EQ(kind, kHashKinds[i]);
    EXPECT_STREQ(hashKindName(kind), names[i]);
  }
  HashKind kind = HashKind::Xxh3;
  for (const char* other : {"xxh32", "md5", "sha1", "c4", "XXH64", ""}) {
    EXPECT_FALSE(hashKindFromName(other, kind)) << other;
  }
  EXPECT_EQ(kind, HashKind::Xxh3);
  EXPECT_EQ(kDefaultHash, HashKind::Xxh64);
}

// The offload feeds pieces of whatever size the reads give; the hash must
// be the one of the whole, wherever the cuts fall (inside the library's
// stripes and blocks, and across them).
TEST(Hashing, PiecesOfAnySizeGiveTheHashOfTheWhole) {
  const std::vector<uint8_t> bytes = someBytes(5 * 1024 + 77);
  const size_t cuts[] = {1, 3, 31, 32, 63, 64, 240, 241, 1023, 1024, 4096};
  for (const HashKind kind : kHashKinds) {
    const std::string whole = hashOf(kind, bytes.data(), bytes.size());
    for (const size_t cut : cuts) {
      Hasher hasher;
      startHash(hasher, kind);
      for (size_t at = 0; at < bytes.size(); at += cut) {
        addToHash(hasher, bytes.data() + at, std::min(cut, bytes.size() - at));
        addToHash(hasher, bytes.data(), 0);
      }
      EXPECT_EQ(hashHex(hasher), whole) << hashKindName(kind) << " in pieces of " << cut;
    }
  }
}

TEST(Hashing, AHasherStartedAgainForgetsWhatItHad) {
  const std::vector<uint8_t> bytes = someBytes(300);
  for (const HashKind kind : kHashKinds) {
    Hasher hasher;
    startHash(hasher, HashKind::Xxh128);
    addToHash(hasher, bytes.data(), 100);
    startHash(hasher, kind);
    addToHash(hasher, bytes.data(), bytes.size());
    const std::string first = hashHex(hasher);
    EXPECT_EQ(first, hashOf(kind, bytes.data(), bytes.size())) << hashKindName(kind);
    // Asking for the hash leaves the state as it was.
    EXPECT_EQ(hashHex(hasher), first);
  }
}

// Files of sizes at and beside the library's internal lengths, checked
// against the xxhsum on this machine (Debian's xxhash package).
TEST(Hashing, AgreesWithXxhsumOnFilesOfEverySizeClass) {
  if (runShell("command -v xxhsum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xxhsum (Debian's xxhash package) is not installed";
  }
  TempDir dir;
  const size_t sizes[] = {1, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 65536 * 3 + 5};
  struct Flag {
    HashKind kind;
    const char* option;
  };
  const Flag flags[] = {
      {HashKind::Xxh64, "-H1"}, {HashKind::Xxh128, "-H2"}, {HashKind::Xxh3, "-H3"}};
  for (const size_t size : sizes) {
    const std::vector<uint8_t> bytes = someBytes(size);
    const std::string path = dir.file("f" + std::to_string(size));
    testing_support::writeFile(path, Bytes(bytes.begin(), bytes.end()));
    for (const Flag& flag : flags) {
      std::string out;
      ASSERT_EQ(
          runShell(std::string("xxhsum ") + flag.option + " " + shellQuote(path) + " 2>/dev/null",
                   &out),
          0);
      // "HASH  name", or "XXH3 (name) = HASH" for -H3.
      const size_t equals = out.find(" = ");
      const std::string printed = equals != std::string::npos
                                      ? out.substr(equals + 3, out.find('\n') - equals - 3)
                                      : out.substr(0, out.find(' '));
      EXPECT_EQ(hashOf(flag.kind, bytes.data(), bytes.size()), printed)
          << hashKindName(flag.kind) << " of " << size << " bytes";
    }
  }
}

}  // namespace
