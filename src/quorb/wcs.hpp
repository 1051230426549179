// The TAN (gnomonic) world coordinate system with optional SIP distortion.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorb::wcs {

/// A (p, q) term: p is the power of the x offset, q the power of the y offset.
using Term = std::pair<std::uint8_t, std::uint8_t>;

/// SIP polynomial distortion of one order shared by the four coefficient lists. A list shorter
/// than its term list counts as zero for the missing terms.
struct Sip {
  /// Forward x and y coefficients, one per term with 2 <= p + q <= order.
  std::vector<double> a;
  std::vector<double> b;
  /// Inverse x and y coefficients, one per term with p + q <= order.
  std::vector<double> ap;
  std::vector<double> bp;
  std::uint8_t order = 0;

  /// Forward corrections (du, dv) at the offset (u, v) from the reference pixel.
  [[nodiscard]] std::pair<double, double> forward(double u, double v) const noexcept;
  /// Inverse corrections (du, dv) at the intermediate offset (u, v).
  [[nodiscard]] std::pair<double, double> inverse(double u, double v) const noexcept;

  /// Forward terms of an order, p ascending then q ascending.
  [[nodiscard]] static std::vector<Term> forward_terms(std::uint8_t order);
  /// Inverse terms of an order (constant and linear terms included), in the same order.
  [[nodiscard]] static std::vector<Term> inverse_terms(std::uint8_t order);
};

/// The value of one keyword card: text, 8-bit integer or 64-bit float.
using FitsCardValue = std::variant<std::string, std::uint8_t, double>;

/// A keyword card: keyword and value, no comment.
struct FitsCard {
  std::string keyword;
  FitsCardValue value;

  friend bool operator==(const FitsCard&, const FitsCard&) = default;
};

/// Keyword lookups supplied by the caller of `Wcs::from_fits_values`.
using NumberLookup = std::function<std::optional<double>(std::string_view)>;
using TextLookup = std::function<std::optional<std::string>(std::string_view)>;

/// TAN projection about `crval` with a linear pixel matrix and optional SIP distortion. Pixel
/// coordinates are 0-based; only the FITS cards use the 1-based convention.
struct Wcs {
  /// Reference sky position (ra, dec), degrees.
  std::array<double, 2> crval{};
  /// Reference pixel (x, y), 0-based.
  std::array<double, 2> crpix{};
  /// Rows (cd1_1, cd1_2) and (cd2_1, cd2_2), degrees per pixel.
  std::array<std::array<double, 2>, 2> cd{};
  std::optional<Sip> sip;

  /// 0-based pixel to (ra, dec) in degrees, ra reduced to [0, 360) except exactly at crpix.
  [[nodiscard]] std::pair<double, double> pixel_to_world(double x, double y) const noexcept;
  /// Sky position to 0-based pixel; none on the far hemisphere or for a singular matrix.
  [[nodiscard]] std::optional<std::pair<double, double>> world_to_pixel(double ra,
                                                                        double dec) const noexcept;
  /// Pixel scale in arcseconds per pixel: the square root of |det CD|, times 3600.
  [[nodiscard]] double scale_arcsec_px() const noexcept;
  /// Position angle of north in the image, degrees east of north: atan2(cd1_2, -cd2_2).
  [[nodiscard]] double rotation_deg() const noexcept;
  /// True when the image parity is mirrored: cd1_2 * cd2_1 > cd1_1 * cd2_2.
  [[nodiscard]] bool flipped() const noexcept;
  /// The FITS WCS keyword cards in their fixed order.
  [[nodiscard]] std::vector<FitsCard> fits_header_cards() const;
  /// A Wcs from FITS keyword values, or none when they describe no usable TAN or TAN-SIP system.
  /// `text` is asked only for CTYPE1 and CTYPE2.
  [[nodiscard]] static std::optional<Wcs> from_fits_values(const NumberLookup& number,
                                                           const TextLookup& text);
  /// A linear Wcs about `center` (ra, dec in degrees) at the 0-based reference pixel `crpix`,
  /// with `scale_arcsec_px` arcseconds per pixel, north `rotation_deg` degrees east of north, and
  /// east to the right when `flipped` (to the left otherwise, as on the sky).
  [[nodiscard]] static Wcs from_center_scale_rotation(std::array<double, 2> center,
                                                      std::array<double, 2> crpix,
                                                      double scale_arcsec_px, double rotation_deg,
                                                      bool flipped) noexcept;
};

/// The cards as a minimal FITS header: one 80-column card per keyword ("{:<8}= {:>20}" padded;
/// text quoted, integers in decimal, floats as 1.2300000000000E-4), then END; no line breaks and
/// no padding to a whole block.
[[nodiscard]] std::string fits_header_text(const std::vector<FitsCard>& cards);

}  // namespace quorb::wcs
