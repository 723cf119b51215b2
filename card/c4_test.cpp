/*
 * Tests the SHA-512 digest and the C4 ID built on it against known answers. Fixed digests cover a
 * few inputs, the system's sha512sum covers inputs of lengths around the 128-byte block, and fixed
 * IDs cover short inputs and the one-block and two-block lengths. Digests are compared as
 * lowercase hex text, so a failure prints both values readably.
 */
#include "card/c4.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support.h"

namespace {

using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::TempDir;

// Spells a digest as 128 lowercase hex digits, high nibble first, which is the form sha512sum
// prints, so the two can be compared as plain strings.
std::string hexOf(const Sha512Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest.bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// An input and its expected text: hex is either a digest in hex or a whole C4 ID.
struct Known {
  std::string input;
  const char* hex;
};

// FIPS 180-4's examples (NIST's SHA-512 test vectors).
TEST(C4, Sha512GivesTheStandardsExamples) {
  const Known known[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f6"
       "3b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd4"
       "54d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsm"
       "nopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433ac"
       "7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce57"
       "7c31be"
       "b009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const Known& k : known) {
    EXPECT_EQ(hexOf(sha512(k.input.data(), k.input.size())), k.hex) << k.input.size() << " bytes";
  }
}

// Every length where the padding changes shape (one block or two), against
// coreutils' sha512sum.
TEST(C4, Sha512AgreesWithSha512sumAtEveryPaddingBoundary) {
  // Where the tool is missing, the test is skipped rather than failed.
  if (runShell("command -v sha512sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sha512sum (coreutils) is not installed";
  }
  TempDir dir;
  // SHA-512 pads with one byte and a 16-byte length, so 111 bytes is the longest input that fits
  // one 128-byte block and 112 needs two; 239 and 240 repeat that one block later, and 127 to 129
  // and 255 to 257 straddle block ends.
  const size_t sizes[] = {1, 55, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 4099};
  for (const size_t size : sizes) {
    std::string bytes(size, '\0');
    // The bytes depend on both the index and the size, so no two lengths hash a prefix of the same
    // content.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
    const std::string path = dir.file("f");
    testing_support::writeText(path, bytes);
    std::string out;
    ASSERT_EQ(runShell("sha512sum " + shellQuote(path), &out), 0);
    // sha512sum prints the 128 hex digits before the file name, so only those are compared.
    EXPECT_EQ(hexOf(sha512(bytes.data(), bytes.size())), out.substr(0, 128)) << size << " bytes";
  }
}

// C4 IDs as the ASC MHL reference implementation computes them ("foo" is
// also the example of the C4 ID's own documentation).
TEST(C4, IdsAreThoseOfTheReferenceImplementation) {
  const Known known[] = {
      {"",
       "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sF"
       "T"},
      {"abc",
       "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZ"
       "p"},
      {"foo",
       "c45xZeXwMSpqXjpDumcHMA6mhoAmGHkUo7r9WmN2UgSEQzj9KjgseaQdkEJ11fGb5S1WEENcV3q8RFWwEeVpC7Fjk"
       "2"},
      {std::string(111, 'a'),
       "c461ZQy4MrEUuooHH5Dtqm2rj1UixqCj8U7kwbuYDyi9HuxCd1wvjA84it6FjT58WWEMUY9J2XrVnQXVPiK7e7jEr"
       "d"},
      {std::string(112, 'a'),
       "c44qmzqHwWBXG8sXEk81qUHFvnzpD1w5qK82NPwS5EVUMCZsbyfN1YuHfinsLMdtiTmsymjbE8h2SkMao86U4XL9j"
       "o"},
      {std::string(1000, 'a'),
       "c435HSTFdxChJ5XECUm4E5TAwX16mLM5RQH99jnxPQ9hVwDdnZqf9ikUzrxBGZxQ1G3a14D5HC6ufeW2NYCgj4TLE"
       "z"},
  };
  for (const Known& k : known) {
    const std::string id = c4Id(k.input);
    EXPECT_EQ(id, k.hex) << k.input.size() << " bytes";
    // "c4" and 88 digits make 90 characters for every input, the empty one included.
    EXPECT_EQ(id.size(), 90u);
  }
}

}  // namespace
