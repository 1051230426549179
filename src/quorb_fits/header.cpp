// Parsing of FITS header blocks into keyed cards and commentary texts.
#include "quorb_fits/header.hpp"

#include <algorithm>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_fits/internal/text.hpp"

namespace quorb_fits {

using internal::trim;
using internal::trim_end;
using internal::trim_start;
using internal::utf8_lossy;

std::optional<double> HeaderValue::as_f64() const noexcept {
  switch (kind_) {
    case Kind::kInteger:
      return static_cast<double>(integer_);
    case Kind::kFloat:
      return float_;
    case Kind::kString:
      return internal::parse_f64(trim(text_));
    case Kind::kLogical:
    case Kind::kRaw:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> HeaderValue::as_i64() const noexcept {
  if (kind_ == Kind::kInteger) return integer_;
  if (kind_ == Kind::kFloat) return quorb_base::saturating_cast<std::int64_t>(float_);
  return std::nullopt;
}

const HeaderValue* find_card(std::span<const HeaderCard> cards, std::string_view keyword) noexcept {
  for (const auto& card : cards) {
    if (card.keyword == keyword) return &card.value;
  }
  return nullptr;
}

std::optional<std::int64_t> card_i64(std::span<const HeaderCard> cards,
                                     std::string_view keyword) noexcept {
  const HeaderValue* v = find_card(cards, keyword);
  return v ? v->as_i64() : std::nullopt;
}

namespace header {

// Quoted text takes the string branch: quotes are removed, each doubled quote becomes one, leading
// blanks are kept and trailing blanks are dropped. For example "'it''s'" gives it's, and "'  M31'"
// keeps its two leading blanks.
HeaderValue parse_header_value(std::string_view text) {
  const std::string_view s = trim_start(text);
  if (!s.empty() && s[0] == '\'') {
    std::string value;
    // Scanning starts after the opening quote and stops at the first lone quote, so anything after
    // the closing quote (such as "/ say 'b'") is ignored. An unterminated "'open" keeps everything
    // up to the end.
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          value += '\'';
          ++i;
          continue;
        }
        break;
      }
      value += s[i];
    }
    // Trims the built string in place: trim_end's length is taken before resize shortens the
    // string to it.
    value.resize(trim_end(value).size());
    return HeaderValue::string(std::move(value));
  }
  // An unquoted value ends at the first '/', which starts the card comment; std::min turns npos
  // into the whole text. For example "  +42 / answer" leaves the body "+42".
  const std::string_view body = trim(s.substr(0, std::min(s.find('/'), s.size())));
  // An empty body (only blanks, or only a comment) becomes an empty Raw, not a missing value.
  if (body.empty()) return HeaderValue::raw({});
  // Only uppercase T and F are logical, so "t" falls through and ends up as Raw.
  if (body == "T") return HeaderValue::logical(true);
  if (body == "F") return HeaderValue::logical(false);
  // Integers are tried before floats so that "-32" stays an Integer. Text that does not fit 64
  // bits, such as "99999999999999999999", fails here and becomes the Float 1e20.
  if (auto i = internal::parse_i64(body)) return HeaderValue::integer(*i);
  // Rewrites every Fortran D exponent to E on a copy: "1.5D2" becomes "1.5E2", which gives 150.
  std::string fortran(body);
  std::replace_if(
      fortran.begin(), fortran.end(), [](char c) { return c == 'D' || c == 'd'; }, 'E');
  if (auto f = internal::parse_f64(fortran)) return HeaderValue::floating(*f);
  // Unparsable text is kept as the original body, not the D-rewritten copy.
  return HeaderValue::raw(std::string(body));
}

}  // namespace header

namespace {

// A HIERARCH keyword may use printable ASCII, spaces included, but not a quote, '/' or '=', so
// "A/B" and "O'B" are rejected.
bool is_long_keyword_char(char c) noexcept {
  return c >= 0x20 && c <= 0x7E && c != '\'' && c != '/' && c != '=';
}

// A CONTINUE card extends the last keyed card when that holds a non-empty string ending in "&".
void apply_continue(std::vector<HeaderCard>& cards, std::string_view text) {
  // A CONTINUE card with no keyed card before it is dropped.
  if (cards.empty()) return;
  HeaderValue& last = cards.back().value;
  // Only the most recent keyed card can be extended. HISTORY and COMMENT cards go to other
  // vectors, so they do not break a chain.
  if (!last.is_string() || last.text().empty() || last.text().back() != '&') return;
  HeaderValue next = parse_header_value(utf8_lossy(text));
  // A continuation that is not a string, such as CONTINUE 42, changes nothing, and the previous
  // value keeps its '&'.
  if (!next.is_string()) return;
  std::string joined = last.text();
  // Drops the '&' before appending. For example 'abc&', then 'def&', then 'ghi' gives "abcdefghi",
  // because each joined value keeps the next part's '&'.
  joined.pop_back();
  joined += next.text();
  last = HeaderValue::string(std::move(joined));
}

// The text after the word HIERARCH is split at its first '='. A card with no '=', or with a
// rejected keyword, is dropped without error.
void apply_hierarch(std::vector<HeaderCard>& cards, std::string_view text) {
  const std::string decoded = utf8_lossy(text);
  const std::size_t eq = decoded.find('=');
  if (eq == std::string::npos) return;
  // The keyword is trimmed but keeps its inner blanks, for example "ESO DET DIT".
  const std::string_view keyword = trim(std::string_view(decoded).substr(0, eq));
  if (keyword.empty() || !std::all_of(keyword.begin(), keyword.end(), is_long_keyword_char)) return;
  cards.push_back(
      {std::string(keyword), parse_header_value(std::string_view(decoded).substr(eq + 1))});
}

}  // namespace

std::expected<std::pair<FitsHeader, std::size_t>, FitsError> parse_header_cards(
    std::span<const std::byte> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only whole 2880-byte blocks are scanned; a partial trailing block, and any END inside it, is
  // never seen.
  const std::size_t blocks = all.size() / kBlockSize;
  FitsHeader header;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Each block holds 2880 / 80 = 36 cards.
    for (std::size_t c = 0; c < kBlockSize / kCardSize; ++c) {
      const std::string_view card = all.substr(b * kBlockSize + c * kCardSize, kCardSize);
      const std::string_view key_columns = card.substr(0, 8);
      // The eight keyword columns are checked before trimming, and invalid bytes there fail the
      // whole header. Invalid bytes elsewhere only pass through utf8_lossy.
      if (!internal::is_valid_utf8(key_columns)) {
        return std::unexpected(FitsError::malformed("non-ASCII keyword"));
      }
      const std::string_view keyword = trim_end(key_columns);
      // A card with a blank keyword is skipped together with its text.
      if (keyword.empty()) continue;
      // HISTORY and COMMENT are tested before the value indicator, so "COMMENT = x" stays
      // commentary with the text "= x".
      if (keyword == "HISTORY" || keyword == "COMMENT") {
        std::string text(trim(utf8_lossy(card.substr(8))));
        (keyword == "HISTORY" ? header.history : header.comments).push_back(std::move(text));
      } else if (keyword == "END") {
        // The length counts every block up to and including the one holding END. For example, END
        // in the third block gives 3 × 2880 = 8640. Cards after END in that block are ignored.
        return std::pair{std::move(header), (b + 1) * kBlockSize};
      } else if (card[8] == '=') {
        header.cards.push_back(
            {std::string(keyword), parse_header_value(utf8_lossy(card.substr(9)))});
      } else if (keyword == "CONTINUE") {
        apply_continue(header.cards, card.substr(8));
      } else if (keyword == "HIERARCH") {
        apply_hierarch(header.cards, card.substr(8));
      }
    }
  }
  // Reached when every whole block has been scanned without finding END.
  return std::unexpected(FitsError::malformed("header runs past EOF"));
}

}  // namespace quorb_fits
