// Children of an XISF Image element: properties, FITS keywords, colour filter arrays and RGB
// working spaces, with the colour matrix a working space defines.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quorb_fits/header.hpp"
#include "quorb_xisf/error.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {

/// One Property element; every text as written.
struct XisfProperty {
  std::string id;
  std::string type;
  /// The `value` attribute followed by the element's text; none when neither exists.
  std::optional<std::string> value;
  std::optional<std::string> comment;
  std::optional<std::string> format;
  std::optional<std::string> location;
  friend bool operator==(const XisfProperty&, const XisfProperty&) = default;
};

/// Nine values, row-major.
struct Matrix3 {
  std::array<double, 9> m{};
  /// The inverse by cofactors; none when the determinant is not a normal number.
  [[nodiscard]] std::optional<Matrix3> inverse() const noexcept;
};

/// The transfer function of a working space.
struct Gamma {
  enum class Kind : std::uint8_t { kSrgb, kExponent };
  Kind kind = Kind::kSrgb;
  double exponent = 0;  ///< for kExponent: finite and > 0
  friend bool operator==(const Gamma&, const Gamma&) = default;
};

/// An RGB working space: primaries, luminances and transfer function.
struct RgbWorkingSpace {
  Gamma gamma;
  std::optional<std::string> name;
  std::array<double, 3> primaries_x{};
  std::array<double, 3> primaries_y{};
  std::array<double, 3> primaries_luminance{};

  [[nodiscard]] static std::expected<RgbWorkingSpace, XisfError> parse(const XisfElement& element);
  /// The matrix mapping linear R, G, B to CIE XYZ.
  [[nodiscard]] Matrix3 xyz_from_linear_rgb() const noexcept;
  friend bool operator==(const RgbWorkingSpace&, const RgbWorkingSpace&) = default;
};

/// Reads a Property child.
[[nodiscard]] std::expected<XisfProperty, XisfError> read_property(const XisfElement& element);
/// Reads a FITSKeyword child; none for the structural keywords the reader synthesises itself.
[[nodiscard]] std::expected<std::optional<quorb_fits::HeaderCard>, XisfError> read_fits_keyword(
    const XisfElement& element);
/// Reads a ColorFilterArray child; the pattern of a 2 × 2 array, none for other sizes.
[[nodiscard]] std::expected<std::optional<std::string>, XisfError> read_color_filter_array(
    const XisfElement& element);

/// "{element} is missing {attribute}".
[[nodiscard]] XisfError missing_attribute(std::string_view element, std::string_view attribute);

}  // namespace quorb_xisf
