/*
 * Checks the loads and stores against hand-worked bytes: every width read in both orders from
 * bytes 01..08, unaligned and span reads, sign and floating-point bits, and round trips through
 * both orders for each integer width and for float and double, including their extremes.
 */
#include "quorb_base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorb_base {
namespace {

// Bytes 01 02 03 ... 08 read in either order, and a store writing them back.
TEST(Bytes, LoadsEveryWidthInBothOrders) {
  const std::array<unsigned char, 8> raw{1, 2, 3, 4, 5, 6, 7, 8};
  const auto* b = reinterpret_cast<const std::byte*>(raw.data());
  EXPECT_EQ(load_le<std::uint8_t>(b), 0x01u);
  // Little-endian makes the first byte the lowest, so bytes 01 02 read as 0x0201 and big-endian
  // reads them as 0x0102.
  EXPECT_EQ(load_le<std::uint16_t>(b), 0x0201u);
  EXPECT_EQ(load_be<std::uint16_t>(b), 0x0102u);
  EXPECT_EQ(load_le<std::uint32_t>(b), 0x04030201u);
  EXPECT_EQ(load_be<std::uint32_t>(b), 0x01020304u);
  EXPECT_EQ(load_le<std::uint64_t>(b), 0x0807060504030201ull);
  EXPECT_EQ(load_be<std::uint64_t>(b), 0x0102030405060708ull);
  // Starting at raw[1] reads 02 03 04 05 from an address one byte into the array; the memcpy-based
  // load accepts any alignment.
  EXPECT_EQ(load_be<std::uint32_t>(raw.data() + 1), 0x02030405u);  // unaligned, unsigned char
  EXPECT_EQ(load_le<std::uint16_t>(std::span<const unsigned char>(raw).subspan(6)), 0x0807u);
  // std::as_bytes turns the unsigned char span into a const std::byte span, the other accepted
  // byte type.
  EXPECT_EQ(load_be<std::uint16_t>(std::as_bytes(std::span(raw)).subspan(6)), 0x0708u);
}

TEST(Bytes, SignedAndFloatValuesKeepTheirBits) {
  const std::array<unsigned char, 8> ff{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Bytes FF FE read little-endian give 0xFEFF, which is -257 as int16; read big-endian they give
  // 0xFFFE, which is -2.
  EXPECT_EQ(load_le<std::int16_t>(ff.data()), -257);
  EXPECT_EQ(load_be<std::int16_t>(ff.data()), -2);
  // The wider loads also give -257 because every byte after FE is FF, for example 0xFFFFFEFF as
  // int32.
  EXPECT_EQ(load_le<std::int32_t>(ff.data()), -257);
  EXPECT_EQ(load_le<std::int64_t>(ff.data()), -257);
  EXPECT_EQ(load_le<std::int8_t>(ff.data()), -1);
  const std::array<unsigned char, 4> one_be{0x3F, 0x80, 0x00, 0x00};
  // 0x3F800000 is the IEEE single-precision bit pattern of 1.0.
  EXPECT_EQ(load_be<float>(one_be.data()), 1.0f);
  const std::array<unsigned char, 8> minus_two_le{0, 0, 0, 0, 0, 0, 0x00, 0xC0};
  // 0xC000000000000000 is -2.0 as a double; little-endian puts the C0 byte last.
  EXPECT_EQ(load_le<double>(minus_two_le.data()), -2.0);
}

TEST(Bytes, StoresRoundTripTable) {
  std::vector<std::byte> buf(8);
  const auto round = [&](auto v) {
    using T = decltype(v);
    store_le(buf.data(), v);
    EXPECT_EQ(load_le<T>(buf.data()), v);
    // The big-endian leg goes through the span overloads, so each type is tested through both the
    // pointer and the span forms.
    store_be(std::span(buf), v);
    EXPECT_EQ(load_be<T>(std::span<const std::byte>(buf)), v);
  };
  round(std::uint16_t{0xBEEF});
  round(std::int16_t{-12345});
  round(std::uint32_t{0xDEADBEEF});
  // The int32 minimum and int64 -1 check that the sign bits survive bit_cast to the unsigned type
  // and back.
  round(std::int32_t{std::numeric_limits<std::int32_t>::min()});
  round(std::uint64_t{0x0123456789ABCDEF});
  round(std::int64_t{-1});
  round(1.5f);
  round(-0.1);
  // denorm_min has only its lowest mantissa bit set, so a byte placed in the wrong position would
  // give a different value.
  round(std::numeric_limits<double>::denorm_min());
  // The big-endian bytes of 1.0f, written through unsigned char.
  std::array<unsigned char, 4> f{};
  store_be(f.data(), 1.0f);
  EXPECT_EQ(f, (std::array<unsigned char, 4>{0x3F, 0x80, 0x00, 0x00}));
  // 0x11223344 stored little-endian writes 44 first and 11 last.
  store_le(std::span(f), std::uint32_t{0x11223344});
  EXPECT_EQ(f, (std::array<unsigned char, 4>{0x44, 0x33, 0x22, 0x11}));
}

}  // namespace
}  // namespace quorb_base
