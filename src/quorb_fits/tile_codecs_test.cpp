// Tests of the tile codecs: Rice, PLIO, deflate, unshuffling, raw values, the dither sequence.
#include "quorb_fits/tile_codecs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <string>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_fits::compressed {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Packs fields most significant bit first, padding the last byte with zeros.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1);
      if (++n_ == 8) flush();
    }
  }
  std::vector<std::byte> finish(std::vector<std::byte> prefix) {
    if (n_ > 0) {
      acc_ <<= 8 - n_;
      n_ = 8;
      flush();
    }
    prefix.insert(prefix.end(), out_.begin(), out_.end());
    return prefix;
  }

 private:
  void flush() {
    out_.push_back(static_cast<std::byte>(acc_ & 0xFF));
    acc_ = 0;
    n_ = 0;
  }
  std::vector<std::byte> out_;
  std::uint32_t acc_ = 0;
  int n_ = 0;
};

std::string error_of(const auto& result) {
  return quorb_base::test_support::outcome(result);
}

TEST(Rice, ZeroCodeBlockRepeatsTheFirstValue) {
  BitWriter w;
  w.put(0, 4);  // block 1: code 0
  w.put(0, 4);  // block 2: code 0
  const auto data = w.finish(bytes_of({0x12, 0x34}));
  const auto out = rice_decode(data, 40, 32, 2);
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(out->size(), 40u);
  EXPECT_THAT(*out, Each(0x1234));
}

TEST(Rice, RunningValueWrapsAtTheValueWidth) {
  // BYTEPIX 1: first value 250, then a raw field (code fsmax + 1 = 7) holding d = 20 (+10).
  BitWriter w;
  w.put(7, 3);
  w.put(20, 8);
  const auto one = rice_decode(w.finish(bytes_of({250})), 1, 32, 1);
  ASSERT_TRUE(one) << error_of(one);
  EXPECT_THAT(*one, ElementsAre(4));

  // BYTEPIX 2: the running value 0xFFFF is the signed sample −1.
  BitWriter w2;
  w2.put(0, 4);
  const auto two = rice_decode(w2.finish(bytes_of({0xFF, 0xFF})), 3, 32, 2);
  ASSERT_TRUE(two) << error_of(two);
  EXPECT_THAT(*two, ElementsAre(-1, -1, -1));

  // A raw block is code fsmax + 1 at every width: 15 for BYTEPIX 2, 26 for BYTEPIX 4.
  BitWriter w4;
  w4.put(15, 4);
  w4.put(7, 16);  // d = 7: −4
  const auto raw2 = rice_decode(w4.finish(bytes_of({0, 10})), 1, 32, 2);
  ASSERT_TRUE(raw2) << error_of(raw2);
  EXPECT_THAT(*raw2, ElementsAre(6));
  BitWriter w5;
  w5.put(26, 5);
  w5.put(8, 32);  // d = 8: +4
  const auto raw4 = rice_decode(w5.finish(bytes_of({0, 0, 0, 10})), 1, 32, 4);
  ASSERT_TRUE(raw4) << error_of(raw4);
  EXPECT_THAT(*raw4, ElementsAre(14));

  // BYTEPIX 1 samples are unsigned.
  BitWriter w3;
  w3.put(0, 3);
  const auto three = rice_decode(w3.finish(bytes_of({200})), 2, 32, 1);
  EXPECT_THAT(*three, ElementsAre(200, 200));
}

TEST(Rice, SplitCodesAndBlocks) {
  // BYTEPIX 4, block size 2: block 1 with fs = 1 holds differences +1 (d 2 = z 1, r 0) and
  // −2 (d 3 = z 1, r 1); block 2 with fs = 0 holds +0 (d 0) and −1 (d 1 = z 1).
  BitWriter w;
  w.put(2, 5);
  w.put(0b01, 2);
  w.put(0, 1);
  w.put(0b01, 2);
  w.put(1, 1);
  w.put(1, 5);
  w.put(0b1, 1);
  w.put(0b01, 2);
  const auto out = rice_decode(w.finish(bytes_of({0, 0, 0, 100})), 4, 2, 4);
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_THAT(*out, ElementsAre(101, 99, 99, 98));
}

TEST(Rice, ShortDataEndsEarly) {
  EXPECT_EQ(error_of(rice_decode(bytes_of({1}), 10, 32, 4)),
            "malformed FITS: Rice tile ends early");
  // BYTEPIX 1, fs = 0: the first pixel is a closed run, the second a run of zeros cut off.
  BitWriter w;
  w.put(1, 3);
  w.put(1, 1);
  const auto cut = w.finish(bytes_of({5}));
  EXPECT_EQ(error_of(rice_decode(cut, 2, 32, 1)), "malformed FITS: Rice tile ends early");
  EXPECT_TRUE(rice_decode(cut, 1, 32, 1));
  // A raw field that runs past the end.
  BitWriter w2;
  w2.put(15, 4);
  w2.put(0xAB, 8);
  EXPECT_EQ(error_of(rice_decode(w2.finish(bytes_of({0, 0})), 1, 32, 2)),
            "malformed FITS: Rice tile ends early");
}

TEST(Plio, LineListOfTheConvention) {
  auto words = [](std::initializer_list<int> w) {
    std::vector<std::byte> out;
    for (int v : w) {
      out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
      out.push_back(static_cast<std::byte>(v & 0xFF));
    }
    return out;
  };
  const auto full = plio_decode(words({0, 7, 7, 8195, 16388, 12291, 16388}), 8);
  ASSERT_TRUE(full) << error_of(full);
  EXPECT_THAT(*full, ElementsAre(4, 4, 4, 4, 1, 1, 1, 1));
  const auto shorter = plio_decode(words({0, 7, 6, 8195, 16388, 12291, 16388}), 8);
  EXPECT_THAT(*shorter, ElementsAre(4, 4, 4, 4, 0, 0, 0, 0));
  // Long header form: length in words 4 and 5, instructions from word w[1] + 1.
  const auto long_form = plio_decode(words({0, 7, -100, 10, 0, 0, 0, 8193, 16387, 20482}), 6);
  ASSERT_TRUE(long_form) << error_of(long_form);
  EXPECT_THAT(*long_form, ElementsAre(2, 2, 2, 0, 2, 0));
  // A third word of 0 is not positive either; word 7, still header, is never executed.
  const auto third_zero = plio_decode(words({0, 7, 0, 10, 0, 0, 8194, 8193, 16387, 20482}), 6);
  ASSERT_TRUE(third_zero) << error_of(third_zero);
  EXPECT_THAT(*third_zero, ElementsAre(2, 2, 2, 0, 2, 0));
  // Set value (opcode 1 with the next word), then a run past the tile's end.
  const auto set = plio_decode(words({0, 7, 6, 4096 + 5, 1, 16390}), 3);
  EXPECT_THAT(*set, ElementsAre(4101, 4101, 4101));
  EXPECT_EQ(error_of(plio_decode(words({0, 7}), 4)), "malformed FITS: PLIO line list ends early");
  EXPECT_EQ(error_of(plio_decode(words({0, 7, 9, 16388}), 8)),
            "malformed FITS: PLIO line list ends early");
}

TEST(Plio, ReachIsTheLargestTileTheListDecodes) {
  auto words = [](std::initializer_list<int> w) {
    std::vector<std::byte> out;
    for (int v : w) {
      out.push_back(static_cast<std::byte>((v >> 8) & 0xFF));
      out.push_back(static_cast<std::byte>(v & 0xFF));
    }
    return out;
  };
  constexpr std::uint64_t kAll = UINT64_MAX;
  struct Case {
    std::vector<std::byte> list;
    std::uint64_t reach;
  };
  const std::vector<Case> cases = {
      {words({0, 7}), 0},                                    // header cut
      {words({0, 7, -100, 9}), 0},                           // long header cut
      {words({0, 0, 3}), kAll},                              // no instruction: all zeros
      {words({0, 7, 7, 8195, 16388, 12291, 16388}), kAll},   // list ends within its words
      {words({0, 7, 9, 16388}), 4},                          // runs out after a run of 4
      {words({0, 7, 9, 4095, 4095, 4095}), 3 * 4095},        // zero runs of the longest kind
      {words({0, 7, 9, 20480 + 10, 24576 + 1, 28672}), 12},  // opcodes 5, 6 and 7
      {words({0, 7, 9, 16386, 4096 + 5}), 2},                // opcode 1 without its word
      {words({0, 7, 9, 16386, -8192, 16386}), 4},            // opcode -2 is skipped
      {words({0, 5, -100, 10, 0, 16385}), 1},                // long form, instructions from word 6
      {words({0, -3, -100, 10, 0}), 0},                      // first instruction before word 1
      {words({0, -3, -100, -5, 0}), kAll},                   // ... of a list that ends before it
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [list, reach] = cases[i];
    EXPECT_EQ(plio_reach(list), reach) << "case " << i;
    // The reach is exact: one pixel more and the decoder runs out of words.
    const std::uint64_t fits = reach == kAll ? 100000 : reach;
    if (fits > 0) {
      EXPECT_TRUE(plio_decode(list, fits)) << "case " << i;
    }
    if (reach != kAll) {
      EXPECT_EQ(error_of(plio_decode(list, reach + 1)), "malformed FITS: PLIO line list ends early")
          << "case " << i;
    }
  }
}

TEST(Values, WidthFollowsTheByteCount) {
  std::vector<std::byte> two(200);
  two[0] = std::byte{0xFF};
  two[1] = std::byte{0xFE};
  const auto ints = values(two, 100, false);
  ASSERT_TRUE(ints);
  EXPECT_EQ(std::get<0>(*ints)[0], -2);
  EXPECT_EQ(error_of(values(std::vector<std::byte>(300), 100, false)),
            "malformed FITS: tile holds 3-byte samples");
  EXPECT_EQ(error_of(values(std::vector<std::byte>(201), 100, false)),
            "malformed FITS: tile size does not match its pixel count");
  EXPECT_EQ(error_of(values(std::vector<std::byte>(4), 0, false)),
            "malformed FITS: tile size does not match its pixel count");
  // Four bytes are integers unless the tile is floating.
  const auto four = bytes_of({0x3F, 0x80, 0, 0});
  EXPECT_EQ(std::get<0>(*values(four, 1, false))[0], 0x3F800000);
  EXPECT_EQ(std::get<1>(*values(four, 1, true))[0], 1.0f);
  const auto eight = bytes_of({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::get<2>(*values(eight, 1, true))[0], 1.0);
  EXPECT_EQ(std::get<0>(*values(bytes_of({0xFF}), 1, true))[0], 255);
}

TEST(Values, UncompressedColumnLetters) {
  const auto two = bytes_of({0, 1, 0, 2});
  EXPECT_EQ(std::get<0>(*raw_values(two, 2, 'I', 2))[1], 2);
  EXPECT_EQ(std::get<1>(*raw_values(bytes_of({0x3F, 0x80, 0, 0}), 4, 'E', 1))[0], 1.0f);
  EXPECT_EQ(error_of(raw_values(two, 2, 'I', 3)),
            "malformed FITS: tile size does not match its pixel count");
  EXPECT_EQ(error_of(raw_values(two, 1, 'A', 4)),
            "malformed FITS: unsupported UNCOMPRESSED_DATA type");
}

TEST(Unshuffle, RegroupsBytePlanes) {
  std::vector<std::byte> shuffled(400);
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < 100; ++i)
      shuffled[k * 100 + i] = static_cast<std::byte>(k * 50 + i % 50);
  }
  const auto out = unshuffle(shuffled, 4);
  ASSERT_EQ(out.size(), 400u);
  EXPECT_EQ(out[4 * 7 + 2], static_cast<std::byte>(100 + 7));
  EXPECT_EQ(unshuffle(bytes_of({1, 2, 3}), 1), bytes_of({1, 2, 3}));
  EXPECT_EQ(unshuffle(bytes_of({1, 2, 3, 4, 5}), 2), bytes_of({1, 3, 2, 4}));
}

std::vector<std::byte> deflate_bytes(const std::vector<std::byte>& in, bool gzip) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::byte> out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Inflate, GzipZlibMembersAndCap) {
  std::vector<std::byte> raw(1000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::byte>(i * 7);
  EXPECT_EQ(*inflate(deflate_bytes(raw, false), 1000), raw);
  EXPECT_EQ(*inflate(deflate_bytes(raw, true), 1000), raw);
  auto two = deflate_bytes(raw, true);
  const auto second = deflate_bytes(raw, true);
  two.insert(two.end(), second.begin(), second.end());
  auto both = raw;
  both.insert(both.end(), raw.begin(), raw.end());
  EXPECT_EQ(*inflate(two, 250), both);
  // At most pixel count × 8 + 1 bytes come out.
  EXPECT_EQ(inflate(two, 100)->size(), 801u);
  auto broken = deflate_bytes(raw, false);
  broken[0] = std::byte{0x00};
  EXPECT_THAT(error_of(inflate(broken, 1000)), StartsWith("malformed FITS: GZIP tile: "));
  auto cut = deflate_bytes(raw, true);
  cut.resize(cut.size() / 2);
  EXPECT_THAT(error_of(inflate(cut, 1000)), StartsWith("malformed FITS: GZIP tile: "));
}

TEST(RandomSequence, MatchesTheMinimalStandardGenerator) {
  const auto& seq = random_sequence();
  EXPECT_EQ(seq[0], static_cast<float>(16807.0 / 2147483647.0));
  EXPECT_NEAR(seq[0], 7.826369e-6, 1e-12);
  EXPECT_NEAR(seq[1], 0.1315378, 1e-7);
  EXPECT_EQ(static_cast<int>(static_cast<double>(seq[1]) * 500.0), 65);
  double seed = 1.0;
  for (int i = 0; i < 10000; ++i) seed = next_random_seed(seed);
  EXPECT_EQ(seed, 1043618065.0);
  EXPECT_EQ(&random_sequence(), &seq);
  EXPECT_EQ(seq[9999], static_cast<float>(1043618065.0 / 2147483647.0));
}

}  // namespace
}  // namespace quorb_fits::compressed
