// Writing a drizzled image with the reference's world coordinates scaled to the drizzle grid.
#include "quorb_stacking/drizzle/output.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorb_stacking::drizzle {
namespace {

using quorb_fits::HeaderValue;

// A decimal integer with an optional sign that fits 32 bits; nothing else, no blanks.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The SIP exponent 1 − p − q of "A_p_q", "B_p_q", "AP_p_q" or "BP_p_q"; none for other names.
std::optional<std::int64_t> sip_power(std::string_view keyword) {
  std::string_view rest;
  if (keyword.starts_with("AP_") || keyword.starts_with("BP_")) {
    rest = keyword.substr(3);
  } else if (keyword.starts_with("A_") || keyword.starts_with("B_")) {
    rest = keyword.substr(2);
  } else {
    return std::nullopt;
  }
  const std::size_t cut = rest.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const std::optional<std::int32_t> p = parse_i32(rest.substr(0, cut));
  const std::optional<std::int32_t> q = parse_i32(rest.substr(cut + 1));
  if (!p || !q) return std::nullopt;
  return std::int64_t{1} - *p - *q;
}

// The rescaled value of one card, or none when the card is copied as it is.
std::optional<double> scaled(std::string_view keyword, double v, double s) {
  if (keyword == "CRPIX1" || keyword == "CRPIX2") return (v - 0.5) * s + 0.5;
  if (keyword == "CDELT1" || keyword == "CDELT2") return v * (1.0 / s);
  if (keyword == "A_DMAX" || keyword == "B_DMAX") return v * s;
  if (keyword.starts_with("CD1_") || keyword.starts_with("CD2_")) return v * (1.0 / s);
  if (const std::optional<std::int64_t> power = sip_power(keyword))
    return v * std::pow(s, static_cast<double>(*power));
  return std::nullopt;
}

}  // namespace

std::vector<fits::HeaderCard> scale_reference_cards(std::span<const fits::HeaderCard> cards,
                                                    std::uint32_t scale) {
  const double s = static_cast<double>(scale);
  std::vector<fits::HeaderCard> out(cards.begin(), cards.end());
  for (fits::HeaderCard& card : out) {
    // Logical and raw values have no numeric view; strings count when their text is a number.
    const std::optional<double> v = card.value.as_f64();
    if (!v || !std::isfinite(*v)) continue;
    if (const std::optional<double> nv = scaled(card.keyword, *v, s))
      card.value = HeaderValue::floating(*nv);
  }
  return out;
}

std::expected<void, Error> write_drizzled_fits_f32(
    const std::filesystem::path& path, const quorb_raster::LinearImage& image, std::uint32_t scale,
    std::uint32_t accepted, std::uint32_t rejected,
    std::span<const fits::HeaderCard> reference_cards) {
  const std::vector<fits::HeaderCard> grid = scale_reference_cards(reference_cards, scale);
  std::vector<fits::WriteHeaderCard> cards;
  cards.push_back(fits::integer_card("STACKCNT", accepted, "accepted input frames"));
  cards.push_back(fits::integer_card("STACKREJ", rejected, "rejected input frames"));
  cards.push_back(
      fits::integer_card("DRIZSCL", scale, "drizzle output pixels per reference pixel"));
  fits::append_reference_wcs(cards, grid);
  return fits::write_linear_fits_f32(path, image, std::move(cards));
}

}  // namespace quorb_stacking::drizzle
