// Tile-compressed images: decoding one tile's stored bytes into its sample values.
#include "quorb_fits/compressed.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_fits/internal/compressed.hpp"

namespace quorb_fits::compressed {
namespace {

using internal::malformed;

// Clamps a floating-point ZBLANK to the int64 range through saturating_cast instead of converting
// it directly.
std::int64_t saturate_to_i64(double v) noexcept {
  return quorb_base::saturating_cast<std::int64_t>(v);
}

// Index 0 of TileSamples is the int64 vector that tile() later takes with std::get, so every other
// alternative counts as floating-point samples.
bool is_floating(const TileSamples& s) noexcept {
  return s.index() != 0;
}

// True when a PLIO_1 line list holds the values of unsigned 16-bit data rather than their
// stored form: with BZERO 32768 the list carries stored value + 32768, as cfitsio writes and
// reads it (for 16- and 32-bit images alike, whatever BSCALE).
bool plio_lists_offset_values(const Table& t) noexcept {
  // Only 16- and 32-bit images qualify; any other ZBITPIX returns false even when BZERO is 32768.
  if (t.zbitpix != 16 && t.zbitpix != 32) return false;
  const HeaderValue* bzero = find_card(t.cards, "BZERO");
  return bzero != nullptr && bzero->as_f64() == 32768.0;
}

}  // namespace

// Integer images and quantized floating images decode to int64 values, which then get their nulls
// remapped or are unquantized; an unquantized floating image (negative ZBITPIX, no ZSCALE column
// or card) decodes straight to floats.
std::expected<TileSamples, FitsError> Table::tile(std::uint64_t row, std::uint64_t pixel_count,
                                                  std::optional<std::int64_t> image_blank) const {
  const bool quantized =
      zbitpix < 0 && (zscale_column.has_value() || find_card(cards, "ZSCALE") != nullptr);
  const bool floating = zbitpix < 0 && !quantized;

  QUORB_ASSIGN_OR_RETURN(const ArrayRange main, array(row, compressed_column));
  // An empty compressed cell falls back to the gzip column, then to the uncompressed column; with
  // neither, the "holds no data" error stands, and tile numbers in messages are one-based (row 0
  // is tile 1).
  if (main.length == 0) {
    std::expected<TileSamples, FitsError> fallback =
        std::unexpected(malformed("tile " + std::to_string(row + 1) + " holds no data"));
    if (gzip_column) {
      QUORB_ASSIGN_OR_RETURN(const ArrayRange a, array(row, *gzip_column));
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(bytes(a), pixel_count));
      // Passes zbitpix < 0 rather than `floating`, so a quantized image's fallback bytes are read
      // as floating-point samples.
      fallback = values(raw, pixel_count, zbitpix < 0);
    } else if (uncompressed_column) {
      QUORB_ASSIGN_OR_RETURN(const ArrayRange a, array(row, *uncompressed_column));
      fallback = raw_values(bytes(a), a.element_size, uncompressed_column->element, pixel_count);
    }
    // Fallback samples skip ZBLANK handling and unquantizing, so their kind must already match the
    // image: floats for negative ZBITPIX, integers otherwise.
    if (fallback && is_floating(*fallback) != (zbitpix < 0)) {
      return std::unexpected(malformed("tile " + std::to_string(row + 1) +
                                       " holds samples of the wrong kind for its image"));
    }
    return fallback;
  }

  const std::span<const std::byte> stored = bytes(main);
  // The not_fits error survives only if codec matches none of the cases below.
  std::expected<TileSamples, FitsError> decoded = std::unexpected(FitsError::not_fits());
  switch (codec) {
    case TileCodec::kRice: {
      QUORB_ASSIGN_OR_RETURN(auto v, rice_decode(stored, pixel_count, block_size, bytes_per_pixel));
      decoded = TileSamples(std::move(v));
      break;
    }
    case TileCodec::kGzip1: {
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(stored, pixel_count));
      decoded = values(raw, pixel_count, floating);
      break;
    }
    case TileCodec::kGzip2: {
      QUORB_ASSIGN_OR_RETURN(const std::vector<std::byte> raw, inflate(stored, pixel_count));
      // The bytes per sample come from the inflated size: 400 bytes for 100 pixels gives width 4,
      // and the max keeps a zero pixel_count from dividing by zero.
      const std::size_t width = raw.size() / std::max<std::uint64_t>(pixel_count, 1);
      decoded = values(unshuffle(raw, width), pixel_count, floating);
      break;
    }
    case TileCodec::kPlio1: {
      if (main.element_size != 2) {
        return std::unexpected(malformed("PLIO_1 data must be 16-bit words"));
      }
      QUORB_ASSIGN_OR_RETURN(auto v, plio_decode(stored, pixel_count));
      // Returns list values to their stored form: a list value of 40000 becomes 7232.
      if (plio_lists_offset_values(*this)) {
        for (std::int64_t& x : v) x -= 32768;
      }
      decoded = TileSamples(std::move(v));
      break;
    }
    case TileCodec::kNoCompress:
      decoded = values(stored, pixel_count, floating);
      break;
  }
  // A decode failure returns here, before any ZBLANK column or card is read.
  if (!decoded) return decoded;

  // Precedence: the row's ZBLANK cell, then an integer or float ZBLANK card, then the caller's
  // image_blank; an empty ZBLANK cell leaves no null value and does not fall back.
  std::optional<std::int64_t> null_value;
  if (zblank_column) {
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> z, scalar(row, zblank_column, "ZBLANK"));
    if (z) null_value = saturate_to_i64(*z);
  } else if (const HeaderValue* c = find_card(cards, "ZBLANK"); c && c->is_integer()) {
    null_value = c->integer_value();
  } else if (c && c->is_float()) {
    null_value = saturate_to_i64(c->float_value());
  } else {
    null_value = image_blank;
  }

  // Floating samples are returned without null handling, but an integer image must not hold them.
  if (is_floating(*decoded)) {
    if (zbitpix > 0)
      return std::unexpected(malformed("integer image tile holds floating-point data"));
    return decoded;
  }
  auto& ints = std::get<std::vector<std::int64_t>>(*decoded);
  if (quantized) {
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> scale, scalar(row, zscale_column, "ZSCALE"));
    QUORB_ASSIGN_OR_RETURN(const std::optional<double> zero, scalar(row, zzero_column, "ZZERO"));
    // ZSCALE and ZZERO come from per-row columns or cards, defaulting to 1 and 0 when absent.
    return unquantize(row, ints, null_value, scale.value_or(1.0), zero.value_or(0.0));
  }
  if (zbitpix < 0) {
    return std::unexpected(
        malformed("floating-point tile holds integers but no ZSCALE to restore them"));
  }
  // Rewrites the tile's null marker to the image's BLANK, so integer nulls agree with the image
  // header; skipped when either is missing or they already match.
  if (null_value && image_blank && *null_value != *image_blank) {
    std::replace(ints.begin(), ints.end(), *null_value, *image_blank);
  }
  return decoded;
}

// Dithered values subtract a value from random_sequence(); the start position depends on the row
// and dither_offset, so each tile's dither is reproducible from its row alone.
TileSamples Table::unquantize(std::uint64_t row, std::span<const std::int64_t> v,
                              std::optional<std::int64_t> null_value, double scale,
                              double zero) const {
  const auto& seq = random_sequence();
  const auto n = static_cast<std::int64_t>(kRandomCount);
  const std::int64_t r = static_cast<std::int64_t>(row % kRandomCount);
  // With dither_offset 1, row 5 gives iseed 5; row 0 with dither_offset a multiple of n gives -1,
  // which the next line wraps to n - 1.
  std::int64_t iseed = (r + dither_offset % n - 1) % n;
  if (iseed < 0) iseed += n;
  // The start index is the seed's sequence entry times 500, truncated: an entry of 0.25 starts at
  // 125.
  auto index_of = [&seq](std::int64_t s) {
    return static_cast<std::int64_t>(static_cast<double>(seq[static_cast<std::size_t>(s)]) * 500.0);
  };
  std::int64_t next = index_of(iseed);
  const bool dither = quantize != QuantizeMethod::kNoDither;
  const bool zero_code = quantize == QuantizeMethod::kSubtractiveDither2;
  constexpr std::int64_t kZeroValue = -2147483646;
  auto convert = [&](std::int64_t x) -> double {
    double value;
    if (!dither) {
      value = static_cast<double>(x) * scale + zero;
    } else {
      // Under SUBTRACTIVE_DITHER_2 this code maps to exactly 0.0, but it still consumes a sequence
      // value below.
      if (zero_code && x == kZeroValue) {
        value = 0.0;
      } else {
        // For example, x 10, sequence value 0.25, scale 2 and zero 1 give (10 - 0.25 + 0.5) * 2 +
        // 1 = 21.5.
        value = (static_cast<double>(x) - static_cast<double>(seq[static_cast<std::size_t>(next)]) +
                 0.5) *
                    scale +
                zero;
      }
      // Every dithered sample advances the position, nulls included; at the end the seed moves on
      // by one and a new start index is drawn, keeping later samples aligned.
      if (++next == n) {
        iseed = (iseed + 1) % n;
        next = index_of(iseed);
      }
    }
    if (null_value && x == *null_value) return std::numeric_limits<double>::quiet_NaN();
    return value;
  };
  // ZBITPIX -32 yields floats; any other value yields doubles.
  if (zbitpix == -32) {
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(convert(v[i]));
    return out;
  }
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = convert(v[i]);
  return out;
}

}  // namespace quorb_fits::compressed
