// Float FITS writer: card encoding, image checks, header and data streaming.
#include "quorb_fits/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_fits/internal/text.hpp"

namespace quorb_fits::writer {
namespace {

// Width of every card; each encoded card is padded to exactly this many characters, and a header
// is a run of such cards.
constexpr std::size_t kCard = 80;

// True when every byte is below 0x80; an empty string passes.
bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Exact, case-sensitive match; these two keywords get commentary cards and may repeat among a
// caller's cards.
bool is_commentary(std::string_view keyword) noexcept {
  return keyword == "HISTORY" || keyword == "COMMENT";
}

// Only length and the absence of a space decide the form; the characters themselves are checked by
// validate_keyword. Anything longer than 8 or containing a space is written as HIERARCH.
bool is_standard_form(std::string_view keyword) noexcept {
  return keyword.size() <= 8 && keyword.find(' ') == std::string_view::npos;
}

// Only grows the string; a string already longer than width comes back unchanged, so callers check
// lengths themselves.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

FitsError malformed(std::string text) {
  return FitsError::malformed(std::move(text));
}

// Builds the value field text. Floats go through format_scientific with 12 digits (1.5 gives
// "1.500000000000E0"). Strings are quoted with inner apostrophes doubled ("O'Brien" gives
// 'O''Brien'). Raw text is passed through after an ASCII check. The keyword is used only in error
// messages.
std::expected<std::string, FitsError> value_text(std::string_view keyword,
                                                 const HeaderValue& value) {
  const std::string k(keyword);
  switch (value.kind()) {
    case HeaderValue::Kind::kLogical:
      return std::string(value.logical_value() ? "T" : "F");
    case HeaderValue::Kind::kInteger:
      return std::to_string(value.integer_value());
    case HeaderValue::Kind::kFloat:
      if (!std::isfinite(value.float_value())) {
        return std::unexpected(malformed("non-finite FITS header " + k));
      }
      return quorb_base::format_scientific(value.float_value(), 12);
    case HeaderValue::Kind::kString: {
      if (!is_ascii(value.text()))
        return std::unexpected(malformed("FITS string " + k + " is not ASCII"));
      std::string out = "'";
      for (char c : value.text()) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out + "'";
    }
    case HeaderValue::Kind::kRaw:
      if (!is_ascii(value.text())) {
        return std::unexpected(malformed("non-ASCII raw FITS header " + k));
      }
      return value.text();
  }
  return std::string();
}

// Splits a string that does not fit one card over CONTINUE cards. A chunk is flushed when adding
// the next character would make prefix plus chunk exceed 76. That leaves room for the opening
// quote and the closing "&'", so a flushed card is at most 80 characters. With the 10-character
// "LONG    = " prefix, each full card carries 67 characters.
std::expected<std::string, FitsError> continued_string(const std::string& part,
                                                       std::string_view keyword,
                                                       const std::string& text,
                                                       std::string_view comment) {
  std::string cards;
  std::string prefix = part;
  std::string chunk;
  for (const char c : text) {
    const bool quote = c == '\'';
    // An apostrophe needs room for its doubled pair. The pair is therefore never split across
    // cards: with 66 characters already in the chunk behind a 10-character prefix, the quote moves
    // to the next card.
    if (prefix.size() + chunk.size() + (quote ? 1 : 0) > 76) {
      // An empty chunk can only mean the keyword part itself leaves no room, as with a very long
      // HIERARCH keyword; no number of CONTINUE cards would help.
      if (chunk.empty()) {
        return std::unexpected(
            malformed("FITS header " + std::string(keyword) + " does not fit in one card"));
      }
      cards += pad(prefix + "'" + chunk + "&'", kCard);
      prefix = "CONTINUE  ";
      chunk.clear();
    }
    chunk += c;
    if (quote) chunk += '\'';
  }
  // Only the last card carries the comment, and only if that card is at most 76 characters;
  // otherwise the comment is dropped.
  cards += with_comment(prefix + "'" + chunk + "'", comment);
  return cards;
}

// HISTORY and COMMENT are commentary cards: their text stands in columns 9 to 80.
std::expected<std::string, FitsError> commentary_card(std::string_view keyword,
                                                      const HeaderValue& value) {
  // Logical, integer and float values are written as their value text (for example "T" or "300").
  // For strings and raw text, value_text runs only for its ASCII check. A string is written
  // unquoted and without doubled apostrophes.
  std::string text;
  if (value.is_string() || value.is_raw()) {
    QUORB_ASSIGN_OR_RETURN(std::string checked, value_text(keyword, value));
    text = value.is_string() ? value.text() : std::move(checked);
  } else {
    QUORB_ASSIGN_OR_RETURN(text, value_text(keyword, value));
  }
  // Text may fill columns 9 to 80, so 72 characters is the limit; 73 is refused.
  if (text.size() > kCard - 8) {
    return std::unexpected(
        malformed("FITS header " + std::string(keyword) + " does not fit in one card"));
  }
  return pad(pad(std::string(keyword), 8) + text, kCard);
}

std::expected<void, FitsError> sink_write(ByteSink& sink, std::span<const std::byte> bytes) {
  QUORB_TRY_MAPPED(sink.write(bytes), FitsError::io);
  return {};
}

// Caller cards with any of these keywords are refused by validate_image. "NAXIS" followed by one
// or more digits counts as managed (NAXIS4, NAXIS12345), while "NAXISA" does not.
bool is_managed(std::string_view k) noexcept {
  static constexpr std::string_view kManaged[] = {
      "SIMPLE", "BITPIX", "NAXIS",  "EXTEND",  "END",      "BSCALE",  "BZERO",
      "PCOUNT", "GCOUNT", "GROUPS", "DATASUM", "CHECKSUM", "XTENSION"};
  if (std::find(std::begin(kManaged), std::end(kManaged), k) != std::end(kManaged)) return true;
  if (k.size() > 5 && k.starts_with("NAXIS")) {
    return std::all_of(k.begin() + 5, k.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

// Empty or leading-space keywords are refused in both forms. A standard keyword allows only
// upper-case letters, digits, "_" and "-", so "exptime" fails. A HIERARCH keyword allows any
// printable ASCII except "=", "'" and "/", including lower case, but no trailing space.
std::expected<void, FitsError> validate_keyword(std::string_view keyword) {
  const auto refuse = [&] {
    return std::unexpected(malformed("invalid FITS keyword " + internal::debug_quoted(keyword)));
  };
  if (keyword.empty() || keyword.front() == ' ') return refuse();
  if (is_standard_form(keyword)) {
    const bool ok = std::all_of(keyword.begin(), keyword.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!ok) return refuse();
    return {};
  }
  if (keyword.back() == ' ') return refuse();
  const bool ok = std::all_of(keyword.begin(), keyword.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '=' && c != '\'' && c != '/';
  });
  if (!ok) return refuse();
  return {};
}

// The 76 limit guarantees " / " plus at least one comment character fit in 80 columns. The comment
// is cut to whatever remains: a 30-character card becomes 33 after the separator and keeps 47
// comment characters.
std::string with_comment(std::string card, std::string_view comment) {
  if (!comment.empty() && card.size() <= 76) {
    card += " / ";
    card += comment.substr(0, kCard - card.size());
  }
  return pad(std::move(card), kCard);
}

// The order of checks is fixed: keyword, then comment ASCII, then the commentary shortcut (which
// ignores the comment), then the value text and layout.
std::expected<std::string, FitsError> encode_card(std::string_view keyword,
                                                  const HeaderValue& value,
                                                  std::string_view comment) {
  QUORB_TRY(validate_keyword(keyword));
  if (!is_ascii(comment)) {
    return std::unexpected(malformed("FITS comment for " + std::string(keyword) + " is not ASCII"));
  }
  if (is_commentary(keyword)) return commentary_card(keyword, value);
  QUORB_ASSIGN_OR_RETURN(const std::string text, value_text(keyword, value));
  // A standard keyword is padded to 8 columns before "= ", so the value field starts at column 11;
  // a HIERARCH keyword is followed by " = " directly.
  const std::string part = is_standard_form(keyword) ? pad(std::string(keyword), 8) + "= "
                                                     : "HIERARCH " + std::string(keyword) + " = ";
  // A value shorter than 20 characters is right-aligned to end in column 30: "300" gets 17 leading
  // spaces.
  std::string card = part + std::string(text.size() < 20 ? 20 - text.size() : 0, ' ') + text;
  // If the aligned form is too wide, as with a long HIERARCH keyword, the value is tried again
  // directly after "= ".
  if (card.size() > kCard) card = part + text;
  if (card.size() > kCard) {
    // Only strings can be continued; a raw or numeric value that still exceeds 80 characters is
    // refused.
    if (value.is_string()) return continued_string(part, keyword, value.text(), comment);
    return std::unexpected(
        malformed("FITS header " + std::string(keyword) + " does not fit in one card"));
  }
  return with_comment(std::move(card), comment);
}

// On failure, create's own message is used only if validate_image (run with no cards) finds
// nothing to refuse. The caller therefore sees the same messages the writer itself would give.
std::expected<F32Pixels, FitsError> f32_pixels(std::span<const float> samples, std::size_t width,
                                               std::size_t height, std::size_t channels,
                                               quorb_base::ChannelOrder order) {
  auto pixels = F32Pixels::create(samples, width, height, channels, order);
  if (pixels) return *pixels;
  // Samples that are no image: the writer's own checks name the first fault.
  QUORB_TRY(validate_image(width, height, channels, samples.size(), {}));
  return std::unexpected(malformed(pixels.error().message()));
}

// Checks run in a fixed order: geometry, then sample count, then each card in turn. The first
// failure is returned.
std::expected<void, FitsError> validate_image(std::size_t width, std::size_t height,
                                              std::size_t planes, std::size_t sample_count,
                                              std::span<const WriteHeaderCard> cards) {
  // Uses checked_mul so that an overflowing product such as SIZE_MAX × 2 is reported rather than
  // wrapped.
  auto expected = quorb_base::limits::checked_mul(width, height);
  if (expected) expected = quorb_base::limits::checked_mul(*expected, planes);
  if (!expected || *expected > SIZE_MAX)
    return std::unexpected(malformed("image dimensions overflow"));
  // A product above kMaxSamples is refused even when the buffer matches; 40000 × 50001 is over it.
  if (width == 0 || height == 0 || *expected > quorb_base::limits::kMaxSamples) {
    return std::unexpected(malformed("implausible image dimensions"));
  }
  if (sample_count != *expected) {
    return std::unexpected(malformed("pixel buffer has " + std::to_string(sample_count) +
                                     " samples; expected " + std::to_string(*expected)));
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const WriteHeaderCard& card = cards[i];
    QUORB_TRY(validate_keyword(card.keyword));
    if (is_managed(card.keyword)) {
      return std::unexpected(malformed(card.keyword + " is managed by the FITS writer"));
    }
    // Commentary cards may repeat; every other keyword appears once.
    if (!is_commentary(card.keyword)) {
      for (std::size_t j = 0; j < i; ++j) {
        if (cards[j].keyword == card.keyword) {
          return std::unexpected(malformed("duplicate FITS header " + card.keyword));
        }
      }
    }
    // Encodes every card here too, so that bad values (NaN, non-ASCII, too long) are refused
    // before any byte reaches the sink.
    QUORB_TRY(encode_card(card.keyword, card.value, card.comment));
  }
  return {};
}

// Used for the header, whose padding must be spaces. Eight cards (640 bytes) get 2240 spaces.
std::expected<void, FitsError> write_block_padded(ByteSink& sink,
                                                  std::span<const std::byte> bytes) {
  QUORB_TRY(sink_write(sink, bytes));
  const std::size_t rem = bytes.size() % kBlockSize;
  if (rem != 0) {
    const std::vector<std::byte> spaces(kBlockSize - rem, std::byte{' '});
    QUORB_TRY(sink_write(sink, spaces));
  }
  return {};
}

// The staging buffer is resized on each call. Its 1 MiB size is a multiple of 4, so it fills
// exactly before each flush. A first index at or past the end writes nothing.
std::expected<void, FitsError> write_float_values(ByteSink& sink, std::span<const float> samples,
                                                  std::size_t first, std::size_t step,
                                                  std::vector<std::byte>& staging) {
  staging.resize(kStagingBytes);
  std::size_t used = 0;
  for (std::size_t i = first; i < samples.size(); i += step) {
    // Each sample is stored in big-endian order, as BITPIX -32 requires.
    quorb_base::store_be(staging.data() + used, samples[i]);
    used += 4;
    if (used == kStagingBytes) {
      QUORB_TRY(sink_write(sink, staging));
      used = 0;
    }
  }
  // Flushes only the filled part of the buffer, not the stale bytes after it.
  if (used > 0) QUORB_TRY(sink_write(sink, std::span(staging).first(used)));
  return {};
}

std::expected<void, FitsError> write_f32_image_to(ByteSink& sink, const F32Pixels& pixels,
                                                  std::span<const WriteHeaderCard> cards) {
  const std::size_t width = pixels.width();
  const std::size_t height = pixels.height();
  const std::size_t planes = pixels.channels();
  const std::span<const float> samples = pixels.samples();
  // Validates everything before writing, so a refusal leaves the sink untouched.
  QUORB_TRY(validate_image(width, height, planes, samples.size(), cards));
  std::string header;
  const auto add = [&header](std::string_view k, const HeaderValue& v,
                             std::string_view comment) -> std::expected<void, FitsError> {
    QUORB_ASSIGN_OR_RETURN(const std::string card, encode_card(k, v, comment));
    header += card;
    return {};
  };
  QUORB_TRY(add("SIMPLE", HeaderValue::logical(true), "conforms to FITS standard"));
  QUORB_TRY(add("BITPIX", HeaderValue::integer(-32), "32-bit IEEE floating point"));
  // NAXIS is 2 for one plane and 3 otherwise; NAXIS3 is emitted only for exactly 3 planes.
  QUORB_TRY(add("NAXIS", HeaderValue::integer(planes == 1 ? 2 : 3), ""));
  QUORB_TRY(add("NAXIS1", HeaderValue::integer(static_cast<std::int64_t>(width)), ""));
  QUORB_TRY(add("NAXIS2", HeaderValue::integer(static_cast<std::int64_t>(height)), ""));
  if (planes == 3) QUORB_TRY(add("NAXIS3", HeaderValue::integer(3), "RGB planes"));
  QUORB_TRY(add("EXTEND", HeaderValue::logical(true), "extensions may be present"));
  for (const auto& card : cards) QUORB_TRY(add(card.keyword, card.value, card.comment));
  header += pad("END", kCard);
  // The whole header is built in memory and written in one call, then padded with spaces to a
  // block boundary.
  QUORB_TRY(write_block_padded(sink, std::as_bytes(std::span(header))));

  std::vector<std::byte> staging;
  // Interleaved RGB is written in three strided passes (offsets 0, 1, 2, step 3), which turns
  // R,G,B triples into separate planes. Planar and single-channel data go out in one pass.
  if (planes == 3 && pixels.order() == quorb_base::ChannelOrder::kInterleaved) {
    for (std::size_t c = 0; c < 3; ++c) {
      QUORB_TRY(write_float_values(sink, samples, c, 3, staging));
    }
  } else {
    QUORB_TRY(write_float_values(sink, samples, 0, 1, staging));
  }
  // Data padding is zero bytes, unlike the header's spaces. For 12,000,000 samples, 48,000,000
  // bytes leave 1920 over a block, so 960 zeros follow.
  const std::size_t rem = (samples.size() * 4) % kBlockSize;
  if (rem != 0) {
    const std::vector<std::byte> zeros(kBlockSize - rem, std::byte{0});
    QUORB_TRY(sink_write(sink, zeros));
  }
  return {};
}

}  // namespace quorb_fits::writer
