// FITS header model: typed card values, keyed cards in file order, HISTORY and COMMENT texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb_fits/error.hpp"

namespace quorb_fits {

/// The typed value of one header card (also of an XISF FITSKeyword element).
class HeaderValue {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kLogical,  ///< T or F
    kInteger,  ///< written as a decimal integer that fits 64 bits
    kFloat,    ///< any other number
    kString,   ///< a quoted string: quotes removed, '' folded, trailing blanks removed
    kRaw,      ///< anything else, kept as written (trimmed), the empty value included
  };

  [[nodiscard]] static HeaderValue logical(bool v) {
    return HeaderValue(Kind::kLogical, v, 0, 0, {});
  }
  [[nodiscard]] static HeaderValue integer(std::int64_t v) {
    return HeaderValue(Kind::kInteger, false, v, 0, {});
  }
  [[nodiscard]] static HeaderValue floating(double v) {
    return HeaderValue(Kind::kFloat, false, 0, v, {});
  }
  [[nodiscard]] static HeaderValue string(std::string v) {
    return HeaderValue(Kind::kString, false, 0, 0, std::move(v));
  }
  [[nodiscard]] static HeaderValue raw(std::string v) {
    return HeaderValue(Kind::kRaw, false, 0, 0, std::move(v));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_logical() const noexcept { return kind_ == Kind::kLogical; }
  [[nodiscard]] bool is_integer() const noexcept { return kind_ == Kind::kInteger; }
  [[nodiscard]] bool is_float() const noexcept { return kind_ == Kind::kFloat; }
  [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::kString; }
  [[nodiscard]] bool is_raw() const noexcept { return kind_ == Kind::kRaw; }

  /// The payload of each kind; only meaningful for that kind (checked by the is_* tests).
  [[nodiscard]] bool logical_value() const noexcept { return logical_; }
  [[nodiscard]] std::int64_t integer_value() const noexcept { return integer_; }
  [[nodiscard]] double float_value() const noexcept { return float_; }
  /// The text of a String or Raw value; empty for the other kinds.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  /// True only for Logical true.
  [[nodiscard]] bool is_true() const noexcept { return kind_ == Kind::kLogical && logical_; }
  /// True only for a String value equal to `s`.
  [[nodiscard]] bool is_string_equal(std::string_view s) const noexcept {
    return kind_ == Kind::kString && text_ == s;
  }

  /// Numeric view: Integer (nearest double), Float, or a String whose trimmed text is a decimal
  /// float (no D exponent); none for Logical and Raw and unparsable strings.
  [[nodiscard]] std::optional<double> as_f64() const noexcept;
  /// Integer view used for counts, sizes and codes: Integer as is, Float truncated toward zero
  /// with saturation (NaN gives 0); none for the other kinds.
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;

  /// Same kind and payload (a Float NaN never equals anything, as in IEEE comparison).
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

 private:
  HeaderValue(Kind kind, bool l, std::int64_t i, double f, std::string t)
      : kind_(kind), logical_(l), integer_(i), float_(f), text_(std::move(t)) {}

  Kind kind_;
  bool logical_;
  std::int64_t integer_;
  double float_;
  std::string text_;
};

/// One keyed card: keyword (HIERARCH keywords without the word HIERARCH) and value.
struct HeaderCard {
  std::string keyword;
  HeaderValue value;

  friend bool operator==(const HeaderCard&, const HeaderCard&) = default;
};

/// The first card whose keyword equals `keyword` exactly, or null. Later duplicates are never
/// consulted.
[[nodiscard]] const HeaderValue* find_card(std::span<const HeaderCard> cards,
                                           std::string_view keyword) noexcept;
/// Integer view (`HeaderValue::as_i64`) of the first card named `keyword`; none when absent.
[[nodiscard]] std::optional<std::int64_t> card_i64(std::span<const HeaderCard> cards,
                                                   std::string_view keyword) noexcept;

/// One header as read.
struct FitsHeader {
  /// Every keyed card in file order (HIERARCH and CONTINUE folded in, duplicates kept).
  std::vector<HeaderCard> cards;
  /// The text of each HISTORY card, in file order.
  std::vector<std::string> history;
  /// The text of each COMMENT card, in file order.
  std::vector<std::string> comments;

  [[nodiscard]] const HeaderValue* find(std::string_view keyword) const noexcept {
    return find_card(cards, keyword);
  }
};

/// Header bytes per block and per card.
inline constexpr std::size_t kBlockSize = 2880;
inline constexpr std::size_t kCardSize = 80;

/// Parses a header from its first byte; bytes after the last whole block are ignored. Returns
/// the header and its length in bytes (whole blocks up to and including the END block).
/// Fails with Malformed "non-ASCII keyword" or "header runs past EOF".
[[nodiscard]] std::expected<std::pair<FitsHeader, std::size_t>, FitsError> parse_header_cards(
    std::span<const std::byte> bytes);

namespace header {

/// Classifies the value text of a card (what follows the value indicator). Never fails: what it
/// cannot classify becomes Raw.
[[nodiscard]] HeaderValue parse_header_value(std::string_view text);

}  // namespace header

using header::parse_header_value;

}  // namespace quorb_fits
