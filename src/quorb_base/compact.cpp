// Decoder and encoder of the compact binary serialisation.
#include "quorb_base/compact.hpp"

#include <bit>

#include "quorb_base/expected.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_base::compact {

// Each kind maps to fixed text. A `Kind` value outside the enumerators matches no case and falls
// through to the empty string.
std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::kUnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case Kind::kBadVarint:
      return "Found a variable-length integer that does not terminate within its width";
    case Kind::kInvalidUtf8:
      return "Tried to parse invalid utf-8";
    case Kind::kBadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::kBadBool:
      return "Found a bool that wasn't 0 or 1";
    case Kind::kCodeOutOfRange:
      return "Found an enumeration index that is out of range";
  }
  return {};
}

// Compares `n` with `remaining()` before narrowing it to `size_t`, so a 64-bit length read from
// the input cannot wrap into a small span. On failure `pos_` is left unchanged. The returned span
// points into the caller's buffer, not into a copy.
std::expected<std::span<const std::byte>, DecodeError> Reader::take(std::uint64_t n) {
  if (n > remaining()) return std::unexpected(DecodeError(DecodeError::Kind::kUnexpectedEnd));
  const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

std::expected<std::uint8_t, DecodeError> Reader::u8() {
  if (remaining() < 1) return std::unexpected(DecodeError(DecodeError::Kind::kUnexpectedEnd));
  return static_cast<std::uint8_t>(bytes_[pos_++]);
}

namespace {

// Reads up to `max_bytes` groups; the last allowed byte must not exceed `last_max`.
std::expected<std::uint64_t, DecodeError> read_varint(Reader& r, int max_bytes,
                                                      std::uint8_t last_max) {
  // Each byte gives seven value bits, lowest group first, and its high bit says another byte
  // follows. For example, 0xAC 0x02 gives 0x2C | (0x02 << 7) = 44 + 256 = 300. Bytes read before
  // an error stay consumed.
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    QUORB_ASSIGN_OR_RETURN(const std::uint8_t byte, r.u8());
    // The last allowed byte may only fill the bits the width has left. For `u32` that is 5 bytes
    // with 4×7 = 28 bits, leaving bits 28–31, so at most 15. For `u64` that is 9×7 = 63 bits,
    // leaving only bit 63, so at most 1. Either cap also forces the continuation bit to be clear.
    if (i == max_bytes - 1 && byte > last_max) {
      return std::unexpected(DecodeError(DecodeError::Kind::kBadVarint));
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(DecodeError(DecodeError::Kind::kBadVarint));
}

}  // namespace

// The cast cannot lose bits, because the fifth-byte cap of 15 keeps the decoded value below 2^32.
std::expected<std::uint32_t, DecodeError> Reader::u32() {
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(*this, 5, 15));
  return static_cast<std::uint32_t>(v);
}

std::expected<std::uint64_t, DecodeError> Reader::u64() {
  return read_varint(*this, 10, 1);
}

std::expected<float, DecodeError> Reader::f32() {
  QUORB_ASSIGN_OR_RETURN(const auto b, take(4));
  std::uint32_t bits = 0;
  // Builds the value from `b[3]` down to `b[0]`, so the first byte in the input lands in the
  // lowest bits. Little-endian input therefore decodes the same on any host byte order.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(b[i]);
  return std::bit_cast<float>(bits);
}

std::expected<double, DecodeError> Reader::f64() {
  QUORB_ASSIGN_OR_RETURN(const auto b, take(8));
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(b[i]);
  return std::bit_cast<double>(bits);
}

// Only the bytes 0 and 1 are accepted; any other byte is an error rather than being read as true.
std::expected<bool, DecodeError> Reader::boolean() {
  QUORB_ASSIGN_OR_RETURN(const std::uint8_t b, u8());
  if (b > 1) return std::unexpected(DecodeError(DecodeError::Kind::kBadBool));
  return b == 1;
}

std::expected<bool, DecodeError> Reader::option_tag() {
  QUORB_ASSIGN_OR_RETURN(const std::uint8_t b, u8());
  if (b > 1) return std::unexpected(DecodeError(DecodeError::Kind::kBadOptionTag));
  return b == 1;
}

// A `value_count` of 0 rejects every index. A `value_count` of 5 accepts 0 through 4.
std::expected<std::uint32_t, DecodeError> Reader::code(std::uint32_t value_count) {
  QUORB_ASSIGN_OR_RETURN(const std::uint32_t v, u32());
  if (v >= value_count) return std::unexpected(DecodeError(DecodeError::Kind::kCodeOutOfRange));
  return v;
}

// The length is read as a full 64-bit varint and bounded by `take`. UTF-8 is checked only after
// the bytes are consumed, so a failing text still advances the reader. The view borrows the input
// buffer, which must outlive it.
std::expected<std::string_view, DecodeError> Reader::text_view() {
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t len, u64());
  QUORB_ASSIGN_OR_RETURN(const auto b, take(len));
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!is_valid_utf8(s)) return std::unexpected(DecodeError(DecodeError::Kind::kInvalidUtf8));
  return s;
}

std::expected<std::string, DecodeError> Reader::text() {
  QUORB_ASSIGN_OR_RETURN(const std::string_view s, text_view());
  return std::string(s);
}

// Divides rather than multiplying `n * per`, so a huge count cannot overflow. For example, a count
// of 0xFFFFFFFF with 2 bytes left fails, because 2 / 1 = 2. A count of zero always passes.
std::expected<std::uint64_t, DecodeError> Reader::count(std::size_t min_element_bytes) {
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t n, u64());
  const std::size_t per = min_element_bytes == 0 ? 1 : min_element_bytes;
  if (n > remaining() / per) return std::unexpected(DecodeError(DecodeError::Kind::kUnexpectedEnd));
  return n;
}

// Emits the low seven bits with 0x80 set while more remain. The cast keeps only the low eight
// bits. For example, 300 is written as 0xAC, then 300 >> 7 = 2 as 0x02.
void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    u8(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  u8(static_cast<std::uint8_t>(v));
}

// Writes the lowest byte first, mirroring `Reader::f32`'s little-endian assembly.
void Writer::f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Writes the byte length as a varint, then the raw bytes. Nothing is UTF-8-checked here, so
// `Reader::text` can reject a text this method wrote.
void Writer::text(std::string_view s) {
  varint(s.size());
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out_.insert(out_.end(), p, p + s.size());
}

}  // namespace quorb_base::compact
