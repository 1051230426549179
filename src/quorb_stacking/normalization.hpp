// A frame's brightness correction on the reference grid: per tile and channel a gain and an
// offset (normalized = gain × sample + offset), its validation and application, its fits
// (global, local and local-background).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/normalization_mode.hpp"

namespace quorb_stacking::normalization {

using quorb_raster::LinearImage;

/// How one coordinate along one axis interpolates between two neighbouring tiles.
struct AxisWeights {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  float weight = 0.0F;  ///< share of the upper tile
  friend bool operator==(const AxisWeights&, const AxisWeights&) = default;
};

/// The weights of coordinate i on an axis of `tiles` tiles of `tile_size` pixels: tile centres
/// at (t + 0.5) × tile_size − 0.5, clamped to the first and last tile.
[[nodiscard]] AxisWeights axis_weights(std::uint64_t i, std::uint64_t tiles,
                                       std::uint64_t tile_size) noexcept;
/// One entry per coordinate first … first + count − 1.
[[nodiscard]] std::vector<AxisWeights> axis_weights_range(std::uint64_t first, std::uint64_t count,
                                                          std::uint64_t tiles,
                                                          std::uint64_t tile_size);

using quorb_stacking::NormalizationMode;

class BackgroundSamples;

/// Gains and offsets per tile and channel, entry (ty × tiles_x + tx) × channels + c.
struct NormalizationMap {
  std::uint32_t schema_version = 1;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t tile_size = 0;
  std::uint64_t tiles_x = 0;
  std::uint64_t tiles_y = 0;
  std::vector<float> gains;
  std::vector<float> offsets;

  /// The global map of the image's shape: gain 1, offset 0, tile size max(width, height).
  [[nodiscard]] static NormalizationMap identity(const LinearImage& image);
  [[nodiscard]] static NormalizationMap identity_of(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t channels);

  [[nodiscard]] bool is_global() const noexcept { return tiles_x == 1 && tiles_y == 1; }

  /// Error::Normalization with the first failing rule.
  [[nodiscard]] std::expected<void, Error> validate() const;
  /// The image has the map's shape; normalized in place.
  [[nodiscard]] std::expected<void, Error> apply(LinearImage& image) const;
  /// The image is the rectangle of the grid whose top-left pixel is (x0, y0).
  [[nodiscard]] std::expected<void, Error> apply_region(LinearImage& image, std::uint64_t x0,
                                                        std::uint64_t y0) const;
  /// Global maps only; width and height are not compared.
  [[nodiscard]] std::expected<void, Error> apply_global(LinearImage& image) const;
  /// The 1 × 1 map of the per-channel means of the tile gains and offsets.
  [[nodiscard]] NormalizationMap global_equivalent() const;

  /// The plain estimate: estimate_with_gains without star gains.
  [[nodiscard]] static std::expected<NormalizationMap, Error> estimate(
      const LinearImage& reference, const LinearImage& source, const NormalizationMode& mode);
  /// Fits the map that brings `source` onto `reference` (same shape). `gains` (one per channel)
  /// are used in local-background mode only; any other count is ignored.
  [[nodiscard]] static std::expected<NormalizationMap, Error> estimate_with_gains(
      const LinearImage& reference, const LinearImage& source, const NormalizationMode& mode,
      std::optional<std::span<const float>> gains);

  /// A local-background map refitted from kept background samples: the channel gains and mean
  /// offsets of this map, the tile offsets from the paired samples.
  [[nodiscard]] std::expected<NormalizationMap, Error> refit_background_samples(
      const BackgroundSamples& plan, std::span<const float> reference_samples,
      std::span<const float> frame_samples) const;

  friend bool operator==(const NormalizationMap&, const NormalizationMap&) = default;
};

/// A worker's cache of the coefficients of one tile-row pair across a column span, channels
/// fastest; serves one RowNormalizer only.
struct RowCoefficients {
  bool has_pair = false;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  std::vector<float> gains_lower;
  std::vector<float> gains_upper;
  std::vector<float> offsets_lower;
  std::vector<float> offsets_upper;
};

/// Normalizes bands of whole rows of a column span. Keeps a pointer to the map, which must
/// outlive it; the map is read only, so one normalizer may serve several threads.
class RowNormalizer {
 public:
  /// Column weights for grid columns x0 … x0 + width − 1; none for a global map.
  RowNormalizer(const NormalizationMap& map, std::uint64_t x0, std::uint64_t width);

  /// `band` holds rows of width × channels samples, the first being grid row `first_row`; a
  /// trailing part of a row is left untouched. The map is not validated here.
  void apply(RowCoefficients& coefficients, std::span<float> band, std::uint64_t first_row) const;

 private:
  const NormalizationMap* map_;
  std::uint64_t width_;
  std::vector<AxisWeights> columns_;
};

/// Robust gain and offset mapping the source's samples of one channel in a rectangle onto the
/// reference's (a sample list addressed with the source's width and channels), or the message.
[[nodiscard]] std::expected<std::pair<float, float>, std::string> affine_for_region(
    std::span<const float> reference, const LinearImage& source, std::uint64_t channel,
    std::uint64_t x0, std::uint64_t y0, std::uint64_t region_width, std::uint64_t region_height);

/// Whether a tile's offset was measured, and its value.
struct TileValue {
  bool present = false;
  float offset = 0.0F;
  friend bool operator==(const TileValue&, const TileValue&) = default;
};

/// Medians (reference, source) of the finite pairs of one channel in a rectangle, sampled with
/// stride max(1, ⌊N / 4000⌋); none below 64 pairs.
[[nodiscard]] std::optional<std::pair<float, float>> tile_medians(
    std::span<const float> reference, const LinearImage& source, std::uint64_t channel,
    std::uint64_t x0, std::uint64_t y0, std::uint64_t region_width, std::uint64_t region_height);

/// The local-background map from channel dispersion pairs over the whole image.
[[nodiscard]] std::expected<NormalizationMap, Error> local_background(const LinearImage& reference,
                                                                      const LinearImage& source,
                                                                      std::uint64_t tile_size);
/// The local-background map from given channel pairs (gain, offset); never fails.
[[nodiscard]] NormalizationMap local_background_with_gains(
    const LinearImage& reference, const LinearImage& source, std::uint64_t tile_size,
    std::span<const std::pair<float, float>> channel_pairs);

/// Evaluates `value(entry)` for every entry of a tiles_x × tiles_y × channels grid on the pool,
/// then fills and smooths each channel with its fallback offset.
[[nodiscard]] std::vector<TileValue> local_background_from(
    std::uint64_t tiles_x, std::uint64_t tiles_y, std::uint64_t channels,
    std::span<const float> fallbacks,
    const std::function<std::optional<float>(std::uint64_t entry)>& value);

/// Completes one channel's absent tiles from their present neighbours, pass by pass, then
/// replaces every tile by the mean of its 3 × 3 window; all tiles get `fallback` when none is
/// present (and no smoothing).
void fill_and_smooth_offsets(std::span<TileValue> values, std::uint64_t tiles_x,
                             std::uint64_t tiles_y, std::uint64_t channels, std::uint64_t channel,
                             float fallback);

/// One gain per channel from aperture photometry of the stars at `stars` (x, y) in both images,
/// or none (shape mismatch, fewer than 12 usable stars in a channel, a non-positive gain).
[[nodiscard]] std::optional<std::vector<float>> photometric_gains(
    const LinearImage& reference, const LinearImage& source,
    std::span<const std::pair<double, double>> stars);

/// Where a local-background stack keeps each frame's background samples: per tile and channel
/// ⌈p / s⌉ positions of the tile's p pixels, s = max(1, ⌊p / 4000⌋).
class BackgroundSamples {
 public:
  /// The plan of a width × height × channels grid with tiles of `tile_size` (at least 1).
  [[nodiscard]] static BackgroundSamples plan(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t channels, std::uint64_t tile_size);

  /// The image's raw samples at the plan's positions; Error::Normalization "image does not
  /// match its background sample layout" for another shape.
  [[nodiscard]] std::expected<std::vector<float>, Error> of(const LinearImage& image) const;

  /// Running positions, one per (tile, channel) and a final total; the first is 0.
  [[nodiscard]] std::span<const std::uint64_t> offsets() const noexcept { return offsets_; }
  [[nodiscard]] std::uint64_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint64_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint64_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::uint64_t tile_size() const noexcept { return tile_size_; }
  [[nodiscard]] std::uint64_t tiles_x() const noexcept { return tiles_x_; }
  [[nodiscard]] std::uint64_t total() const noexcept { return offsets_.back(); }

  friend bool operator==(const BackgroundSamples&, const BackgroundSamples&) = default;

 private:
  BackgroundSamples() = default;
  std::vector<std::uint64_t> offsets_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t channels_ = 0;
  std::uint64_t tile_size_ = 0;
  std::uint64_t tiles_x_ = 0;
};

}  // namespace quorb_stacking::normalization
