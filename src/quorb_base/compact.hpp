// The compact binary serialisation: fields in declaration order with no framing, unsigned
// variable-length integers for counts, lengths and wide integers, little-endian floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb_base::compact {

/// Why a byte string does not decode.
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    kUnexpectedEnd,   ///< the input ends inside a field
    kBadVarint,       ///< a variable-length integer too long, or its last byte too large
    kInvalidUtf8,     ///< a text that is not UTF-8
    kBadOptionTag,    ///< an optional-value tag other than 0 and 1
    kBadBool,         ///< a boolean byte other than 0 and 1
    kCodeOutOfRange,  ///< an enumeration index past its last value
  };

  explicit DecodeError(Kind kind) noexcept : kind_(kind) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  Kind kind_;
};

/// Reads values front to back from a borrowed byte range.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  [[nodiscard]] std::expected<std::uint8_t, DecodeError> u8();
  /// A variable-length integer of at most 5 bytes whose fifth byte is at most 15.
  [[nodiscard]] std::expected<std::uint32_t, DecodeError> u32();
  /// A variable-length integer of at most 10 bytes whose tenth byte is 0 or 1.
  [[nodiscard]] std::expected<std::uint64_t, DecodeError> u64();
  [[nodiscard]] std::expected<float, DecodeError> f32();
  [[nodiscard]] std::expected<double, DecodeError> f64();
  [[nodiscard]] std::expected<bool, DecodeError> boolean();
  /// The tag of an optional value: true when the value follows.
  [[nodiscard]] std::expected<bool, DecodeError> option_tag();
  /// An enumeration index below `value_count`.
  [[nodiscard]] std::expected<std::uint32_t, DecodeError> code(std::uint32_t value_count);
  /// A length-prefixed UTF-8 text, borrowed from the input.
  [[nodiscard]] std::expected<std::string_view, DecodeError> text_view();
  [[nodiscard]] std::expected<std::string, DecodeError> text();
  /// A list's element count. Each element takes at least `min_element_bytes` (>= 1) bytes, so a
  /// count that the remaining bytes cannot hold fails here, before anything is built from it.
  [[nodiscard]] std::expected<std::uint64_t, DecodeError> count(std::size_t min_element_bytes = 1);

 private:
  [[nodiscard]] std::expected<std::span<const std::byte>, DecodeError> take(std::uint64_t n);

  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

/// Appends values in the same encoding.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void varint(std::uint64_t v);
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void text(std::string_view s);

  [[nodiscard]] const std::vector<std::byte>& bytes() const noexcept { return out_; }
  [[nodiscard]] std::vector<std::byte> take() && noexcept { return std::move(out_); }
  void clear() noexcept { out_.clear(); }

 private:
  std::vector<std::byte> out_;
};

}  // namespace quorb_base::compact
