// Demosaicing rules of one-channel colour-filter-array frames: bilinear, MHC and VNG.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quorb_fits/bayer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::image {

using quorb_fits::BayerPattern;

/// Which colour filter covers each pixel of a one-channel colour-filter-array frame.
struct BayerLayout {
  BayerPattern pattern = BayerPattern::kRggb;
  std::size_t x_offset = 0;  ///< horizontal shift of the 2 × 2 cell; only its parity matters
  std::size_t y_offset = 0;  ///< vertical shift of the cell

  /// Colour of pixel (x, y): red 0, green 1, blue 2.
  [[nodiscard]] int color_at(std::size_t x, std::size_t y) const noexcept {
    return quorb_fits::bayer::channel_at(pattern, x, y, x_offset, y_offset);
  }
  /// Same pattern and the same offsets as numbers (offsets 0 and 2 are not equal).
  friend bool operator==(const BayerLayout&, const BayerLayout&) = default;
};

/// The demosaicing method; the default is VNG.
enum class Demosaic : std::uint8_t { kVng, kMhc, kBilinear };

/// "vng", "mhc" or "bilinear".
[[nodiscard]] std::string_view demosaic_name(Demosaic d) noexcept;
/// The method named exactly "vng", "mhc" or "bilinear"; none otherwise.
[[nodiscard]] std::optional<Demosaic> parse_demosaic(std::string_view text) noexcept;

/// A new three-channel image from the one-channel colour-filter-array image `cfa`: colours
/// balanced by the frame's own medians, demosaiced with `method` (bilinear on the two-pixel
/// border), balance removed, and each pixel's own measured sample restored in its channel.
/// Fails with Error::InvalidImage for an image with more than one channel.
[[nodiscard]] std::expected<quorb_raster::LinearImage, Error> debayer(
    const quorb_raster::LinearImage& cfa, const BayerLayout& layout, Demosaic method);

/// Compass directions of the VNG rule, in their fixed order.
inline constexpr int kVngDirections = 8;  // N, S, W, E, NW, NE, SW, SE

/// One neighbour of a direction: its position in the 5 × 5 window (row-major, 0 to 24) and the
/// colour the layout gives it.
struct VngNeighbour {
  std::uint8_t position;
  std::uint8_t color;
};

/// The per-layout tables of the VNG rule.
struct VngTables {
  /// [parity y × 2 + parity x][direction][neighbour]: the six neighbours ahead in a direction.
  std::array<std::array<std::array<VngNeighbour, 6>, kVngDirections>, 4> neighbours;
  /// [parity][direction][colour]: how many of the direction's neighbours, plus the centre for
  /// the pixel's own colour, have each colour.
  std::array<std::array<std::array<std::uint8_t, 3>, kVngDirections>, 4> counts;
  /// [parity]: the colour of the centre pixel.
  std::array<std::uint8_t, 4> center;
  /// [direction][pair][end]: window positions of the four gradient pairs (the last two weigh 0.5).
  std::array<std::array<std::array<std::uint8_t, 2>, 4>, kVngDirections> pairs;
};

[[nodiscard]] VngTables vng_tables(const BayerLayout& layout);

/// Writes the two missing channels of every interior pixel (2 ≤ x < w − 2, 2 ≤ y < h − 2) of
/// the rows first_row … first_row + out.size() / (3w) − 1; nothing when w < 5 or h < 5.
/// `samples` is the whole balanced frame.
void vng_rows(std::span<const float> samples, std::size_t width, std::size_t height,
              const BayerLayout& layout, std::size_t first_row, std::span<float> out);

/// The MHC (gradient-corrected linear) rule for the interior pixels of the given rows.
void mhc_rows(std::span<const float> samples, std::size_t width, std::size_t height,
              const BayerLayout& layout, std::size_t first_row, std::span<float> out);

/// The bilinear rule: whole rows, or only the two outer pixels on each side of interior rows
/// when `interior_method` is set and the frame has interior pixels.
void bilinear_rows(std::span<const float> samples, std::size_t width, std::size_t height,
                   const BayerLayout& layout, std::size_t first_row, std::span<float> out,
                   bool interior_method);

}  // namespace quorb_stacking::image
