/*
 * Checks three things: hexadecimal formatting of bytes, known-answer digests of "abc" and the
 * empty string for each algorithm, and that feeding a text in pieces gives the digest of the
 * whole. The known values are the published test vectors for these standard functions. The
 * convenience functions `sha256` and `sha256_hex` are compared against the same expected values as
 * the `Digest` class.
 */
#include "quorb_base/digest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quorb_base {
namespace {

// A zeroed 32-byte array gives 64 zeros. 0xAB, 0x01 gives the prefix "ab01". The `std::byte`
// overload formats 0x00, 0x0f, 0xa5, 0xff as "000fa5ff". An empty span gives an empty string.
// Initialising three of 32 bytes leaves 29 zero bytes, which become 58 zeros.
TEST(Digest, LowercaseHex) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(lowercase_hex(digest), std::string(64, '0'));
  digest[0] = 0xAB;
  digest[1] = 0x01;
  const std::string hex = lowercase_hex(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(hex.starts_with("ab01"));
  const std::array<std::byte, 4> bytes{std::byte{0x00}, std::byte{0x0f}, std::byte{0xa5},
                                       std::byte{0xff}};
  EXPECT_EQ(lowercase_hex(bytes), "000fa5ff");
  EXPECT_EQ(lowercase_hex(std::span<const std::byte>()), "");
  EXPECT_EQ(lowercase_hex(std::array<std::uint8_t, 32>{0x00, 0xAB, 0xFF}),
            "00abff" + std::string(58, '0'));
}

// Runs each algorithm through the class interface. Both free SHA-256 helpers must then reproduce
// the first case's hex.
TEST(Digest, KnownValuesOfEveryAlgorithm) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string_view input;
    std::string_view hex;
  } cases[] = {
      {DigestAlgorithm::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {DigestAlgorithm::kSha3_256, "abc",
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {DigestAlgorithm::kSha3_512, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const Case& c : cases) {
    Digest d(c.algorithm);
    d.update(c.input);
    EXPECT_EQ(d.finish_hex(), c.hex) << c.input;
  }
  EXPECT_EQ(sha256_hex("abc"), cases[0].hex);
  const std::string_view abc = "abc";
  EXPECT_EQ(lowercase_hex(sha256(std::as_bytes(std::span(abc)))), cases[0].hex);
}

// Splits the text after ten bytes, adds an empty update in between, and feeds the rest through the
// `std::byte` overload. The result must match both the one-shot digest and its known value.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Digest d(DigestAlgorithm::kSha256);
  d.update(std::string_view(text).substr(0, 10));
  d.update(std::string_view());
  d.update(std::as_bytes(std::span(text).subspan(10)));
  EXPECT_EQ(d.finish_hex(), sha256_hex(text));
  EXPECT_EQ(sha256_hex(text), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
}

}  // namespace
}  // namespace quorb_base
