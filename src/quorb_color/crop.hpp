// Channel coverage and crop: what each aligned channel covers and the region a crop keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_color/error.hpp"

namespace quorb_color::crop {

/// The bounding rectangle of a set of covered pixels (inclusive bounds) and its pixel count. The
/// default is the empty set, the identity of merge.
struct CoverageBounds {
  std::size_t min_x = std::numeric_limits<std::size_t>::max();
  std::size_t max_x = 0;
  std::size_t min_y = std::numeric_limits<std::size_t>::max();
  std::size_t max_y = 0;
  std::size_t count = 0;

  /// The smaller least values, the larger greatest values, the sum of the counts.
  [[nodiscard]] CoverageBounds merge(const CoverageBounds& other) const noexcept;
  friend bool operator==(const CoverageBounds&, const CoverageBounds&) = default;
};

/// A rectangle on the grid: top-left corner and size in pixels.
struct Rect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// One named input channel, borrowed. A pixel is covered when all its samples are finite.
struct ChannelSamples {
  std::string_view name;
  quorb_base::ImageView<const float> image;  ///< 1 or 3 channels

  /// The bounds of the covered pixels (rows reduced in parallel on the pool).
  [[nodiscard]] CoverageBounds coverage() const;
};

/// One channel's entry of the report.
struct ChannelCoverage {
  std::string name;
  Rect region;                 ///< the channel's bounds as a rectangle
  std::size_t covered_pixels;  ///< pixels covered, not the rectangle's area
  double offset_x = 0.0;       ///< rectangle centre minus the median centre, in pixels
  double offset_y = 0.0;
  bool off_center = false;  ///< the offset's length exceeds max(0.02 * max(W, H), 32)
};

struct CropReport {
  std::vector<ChannelCoverage> channels;  ///< in input order
  std::size_t grid_width = 0;             ///< the first channel's size
  std::size_t grid_height = 0;
  Rect region;  ///< the rectangle the crop keeps
};

enum class CropMode : std::uint8_t { kNone = 0, kBounds = 1, kInscribed = 2 };

/// Validates the channels, measures each one's coverage, flags off-centre channels and picks the
/// region: the whole grid (none), the box around the common coverage (bounds) or the largest
/// rectangle inside it (inscribed). Every failure is Error::Kind::kColorComposition.
[[nodiscard]] std::expected<CropReport, Error> crop_report(std::span<const ChannelSamples> channels,
                                                           CropMode mode);

/// One byte per grid pixel (row-major): 1 where every channel covers the pixel. The channels
/// must share one grid (as crop_report checks).
[[nodiscard]] std::vector<std::uint8_t> coverage(std::span<const ChannelSamples> channels);

/// The bounds of the non-zero entries of a width x height mask.
[[nodiscard]] CoverageBounds bounding_rectangle(std::span<const std::uint8_t> mask,
                                                std::size_t width, std::size_t height);

/// The largest-area rectangle of non-zero mask entries; among equal areas the first found by the
/// row-by-row stack scan (increasing bottom row, then pop order). Area 0 when the mask is empty.
[[nodiscard]] Rect largest_inside_rectangle(std::span<const std::uint8_t> mask, std::size_t width,
                                            std::size_t height);

}  // namespace quorb_color::crop
