// Readers of the Property, FITSKeyword, ColorFilterArray and RGBWorkingSpace children.
#include "quorb_xisf/children.hpp"

#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_base/text.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

using internal::debug_quoted;
using internal::trim;

XisfError missing_attribute(std::string_view element, std::string_view attribute) {
  return XisfError::malformed(std::string(element) + " is missing " + std::string(attribute));
}

namespace {

std::optional<std::string> optional_attribute(const XisfElement& e, std::string_view key) {
  const std::string* v = e.attribute(key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::expected<std::array<double, 3>, XisfError> read_triple(const XisfElement& e,
                                                            std::string_view letter) {
  const std::string* raw = e.attribute(letter);
  if (!raw) return std::unexpected(missing_attribute("RGBWorkingSpace", letter));
  std::array<double, 3> out{};
  std::size_t count = 0, start = 0;
  bool ok = true;
  while (true) {
    const auto at = raw->find(':', start);
    const std::string_view piece = std::string_view(*raw).substr(
        start, at == std::string::npos ? std::string::npos : at - start);
    const auto v = internal::parse_f64(trim(piece));
    if (!v || !std::isfinite(*v) || count >= 3) {
      ok = false;
      break;
    }
    out[count++] = *v;
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (!ok || count != 3)
    return std::unexpected(XisfError::malformed("invalid RGBWorkingSpace " + std::string(letter) +
                                                "=" + debug_quoted(*raw)));
  return out;
}

}  // namespace

std::optional<Matrix3> Matrix3::inverse() const noexcept {
  const auto& a = m;
  const double c0 = a[4] * a[8] - a[5] * a[7];
  const double c1 = a[5] * a[6] - a[3] * a[8];
  const double c2 = a[3] * a[7] - a[4] * a[6];
  const double d = a[2] * c2 + (a[1] * c1 + a[0] * c0);
  if (!std::isnormal(d)) return std::nullopt;
  Matrix3 r;
  r.m = {c0 / d, (a[2] * a[7] - a[1] * a[8]) / d, (a[1] * a[5] - a[2] * a[4]) / d,
         c1 / d, (a[0] * a[8] - a[2] * a[6]) / d, (a[2] * a[3] - a[0] * a[5]) / d,
         c2 / d, (a[1] * a[6] - a[0] * a[7]) / d, (a[0] * a[4] - a[1] * a[3]) / d};
  return r;
}

Matrix3 RgbWorkingSpace::xyz_from_linear_rgb() const noexcept {
  Matrix3 r;
  for (int i = 0; i < 3; ++i) {
    const double x = primaries_x[i], y = primaries_y[i], lum = primaries_luminance[i];
    r.m[i] = x * lum / y;
    r.m[3 + i] = lum;
    r.m[6 + i] = ((1.0 - x) - y) * lum / y;
  }
  return r;
}

std::expected<RgbWorkingSpace, XisfError> RgbWorkingSpace::parse(const XisfElement& element) {
  const std::string* gamma = element.attribute("gamma");
  if (!gamma) return std::unexpected(missing_attribute("RGBWorkingSpace", "gamma"));
  RgbWorkingSpace space;
  const std::string_view g = trim(*gamma);
  if (internal::iequals_ascii(g, "sRGB")) {
    space.gamma = {Gamma::Kind::kSrgb, 0};
  } else {
    const auto v = internal::parse_f64(g);
    if (!v || !std::isfinite(*v) || !(*v > 0))
      return std::unexpected(
          XisfError::malformed("invalid RGBWorkingSpace gamma " + debug_quoted(g)));
    space.gamma = {Gamma::Kind::kExponent, *v};
  }
  space.name = optional_attribute(element, "name");
  QUORB_ASSIGN_OR_RETURN(space.primaries_x, read_triple(element, "x"));
  QUORB_ASSIGN_OR_RETURN(space.primaries_y, read_triple(element, "y"));
  QUORB_ASSIGN_OR_RETURN(space.primaries_luminance, read_triple(element, "Y"));
  bool valid = true;
  for (const double y : space.primaries_y) valid = valid && y != 0.0;
  if (!valid || !space.xyz_from_linear_rgb().inverse())
    return std::unexpected(
        XisfError::malformed("RGBWorkingSpace primaries do not define a valid space"));
  return space;
}

std::expected<XisfProperty, XisfError> read_property(const XisfElement& element) {
  XisfProperty p;
  if (const std::string* v = element.attribute("value")) p.value = *v;
  if (!element.text.empty()) p.value = p.value.value_or(std::string()) + element.text;
  const std::string* id = element.attribute("id");
  if (!id) return std::unexpected(missing_attribute("Property", "id"));
  const std::string* type = element.attribute("type");
  if (!type) return std::unexpected(missing_attribute("Property", "type"));
  p.id = *id;
  p.type = *type;
  p.comment = optional_attribute(element, "comment");
  p.format = optional_attribute(element, "format");
  p.location = optional_attribute(element, "location");
  return p;
}

std::expected<std::optional<quorb_fits::HeaderCard>, XisfError> read_fits_keyword(
    const XisfElement& element) {
  const std::string* raw = element.attribute("name");
  if (!raw) return std::unexpected(missing_attribute("FITSKeyword", "name"));
  const std::string_view name = trim(*raw);
  for (const char* skipped : {"END", "SIMPLE", "BITPIX", "BSCALE", "BZERO", "BLANK"})
    if (internal::iequals_ascii(name, skipped)) return std::nullopt;
  if (quorb_base::starts_with_ascii_nocase(name, "NAXIS")) return std::nullopt;
  const std::string* value = element.attribute("value");
  return quorb_fits::HeaderCard{std::string(name),
                                quorb_fits::parse_header_value(value ? *value : std::string())};
}

std::expected<std::optional<std::string>, XisfError> read_color_filter_array(
    const XisfElement& element) {
  const std::string* width = element.attribute("width");
  if (!width) return std::unexpected(missing_attribute("ColorFilterArray", "width"));
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t w, parse_u64(*width));
  const std::string* height = element.attribute("height");
  if (!height) return std::unexpected(missing_attribute("ColorFilterArray", "height"));
  QUORB_ASSIGN_OR_RETURN(const std::uint64_t h, parse_u64(*height));
  const std::string* pattern = element.attribute("pattern");
  if (!pattern) return std::unexpected(missing_attribute("ColorFilterArray", "pattern"));
  const std::string_view p = trim(*pattern);
  if (w == 2 && h == 2 && p.size() == 4) return std::string(p);
  return std::nullopt;
}

}  // namespace quorb_xisf
