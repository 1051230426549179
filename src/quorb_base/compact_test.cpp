// Tests of the compact binary serialisation.
#include "quorb_base/compact.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>

namespace quorb_base::compact {
namespace {

// Each int is narrowed to a `std::byte`, keeping its low eight bits.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Checks the exact bytes for 0 and 300, then that each value round-trips with nothing left over.
// 0xFFFFFFFF encodes as five bytes ending in 0x0F, the largest fifth byte that `u32` accepts.
TEST(CompactTest, VarintRoundTripsAndKnownEncodings) {
  Writer w;
  w.varint(0);
  w.varint(300);
  EXPECT_EQ(w.bytes(), bytes({0x00, 0xAC, 0x02}));
  for (const std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{0xFFFFFFFF},
        std::numeric_limits<std::uint64_t>::max()}) {
    Writer out;
    out.varint(v);
    Reader r(out.bytes());
    EXPECT_EQ(r.u64().value(), v);
    EXPECT_EQ(r.remaining(), 0U);
  }
  Writer u32max;
  u32max.varint(0xFFFFFFFF);
  Reader r(u32max.bytes());
  EXPECT_EQ(r.u32().value(), 0xFFFFFFFFU);
}

TEST(CompactTest, MalformedInputsNameTheirFault) {
  using K = DecodeError::Kind;
  struct Case {
    const char* what;
    std::vector<std::byte> input;
    std::function<std::optional<DecodeError>(Reader&)> read;
    K kind;
  };
  // Turns a read result into its error, or into `nullopt` when the read succeeded, so every case
  // can share one check.
  const auto err = [](auto result) -> std::optional<DecodeError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The "u32 six bytes" case fails at its fifth byte, 0x80 > 15, not by counting bytes. In the
  // count case, 0xFF 0xFF 0xFF 0xFF 0x0F decodes to 0xFFFFFFFF with only two bytes left, so
  // `count` reports an unexpected end.
  const std::vector<Case> cases = {
      {"u32 fifth byte above 15", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}),
       [&](Reader& r) { return err(r.u32()); }, K::kBadVarint},
      {"u32 six bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       [&](Reader& r) { return err(r.u32()); }, K::kBadVarint},
      {"u64 tenth byte above 1",
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       [&](Reader& r) { return err(r.u64()); }, K::kBadVarint},
      {"varint cut short", bytes({0x80}), [&](Reader& r) { return err(r.u64()); },
       K::kUnexpectedEnd},
      {"f64 cut short", bytes({1, 2, 3}), [&](Reader& r) { return err(r.f64()); },
       K::kUnexpectedEnd},
      {"option tag 2", bytes({2}), [&](Reader& r) { return err(r.option_tag()); },
       K::kBadOptionTag},
      {"bool 2", bytes({2}), [&](Reader& r) { return err(r.boolean()); }, K::kBadBool},
      {"code past range", bytes({5}), [&](Reader& r) { return err(r.code(5)); },
       K::kCodeOutOfRange},
      {"text longer than input", bytes({4, 'a', 'b'}), [&](Reader& r) { return err(r.text()); },
       K::kUnexpectedEnd},
      {"text not UTF-8", bytes({2, 0xC3, 0x28}), [&](Reader& r) { return err(r.text()); },
       K::kInvalidUtf8},
      {"count larger than the bytes left", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2}),
       [&](Reader& r) { return err(r.count()); }, K::kUnexpectedEnd},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    const auto e = c.read(r);
    // `ASSERT` stops the test before `e->kind()` would dereference an empty optional.
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->kind(), c.kind) << c.what;
  }
  EXPECT_EQ(DecodeError(K::kUnexpectedEnd).message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(DecodeError(K::kInvalidUtf8).message(), "Tried to parse invalid utf-8");
  EXPECT_EQ(DecodeError(K::kBadOptionTag).message(),
            "Found an Option discriminant that wasn't 0 or 1");
}

// Fields are read back in the order they were written, since the encoding carries no framing or
// tags. `f64(0.1)` compares exactly, because the bit pattern is copied unchanged both ways.
TEST(CompactTest, FieldsRoundTrip) {
  Writer w;
  w.u8(7);
  w.f32(-1.5F);
  w.f64(0.1);
  w.boolean(true);
  w.option_tag(false);
  w.text("Ωμέγα");
  w.varint(2);
  Reader r(w.bytes());
  EXPECT_EQ(r.u8().value(), 7);
  EXPECT_EQ(r.f32().value(), -1.5F);
  EXPECT_EQ(r.f64().value(), 0.1);
  EXPECT_TRUE(r.boolean().value());
  EXPECT_FALSE(r.option_tag().value());
  EXPECT_EQ(r.text().value(), "Ωμέγα");
  EXPECT_FALSE(r.count().has_value());  // two elements cannot fit in zero remaining bytes
}

}  // namespace
}  // namespace quorb_base::compact
