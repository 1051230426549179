// Threshold-and-segment star detector for float and 8-bit images.
//
// A background and noise level per square tile, pixels more than `sigma` noise levels above their
// tile's background, 8-connected components measured and filtered, brightest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quorb/detect_threshold.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb::detect {

/// One detected star. Pixel centres lie at integer coordinates (0-based).
struct DetectedStar {
  /// Flux-weighted centroid column and row.
  double x = 0.0;
  double y = 0.0;
  /// Sum of the component's excess values.
  double flux = 0.0;
  /// Largest excess value of the component.
  float peak = 0.0f;
  /// Pixels in the component.
  std::uint32_t area = 0;

  friend bool operator==(const DetectedStar&, const DetectedStar&) = default;
};

/// Which sample path `detect_stars` takes.
enum class DetectInput : std::uint8_t {
  /// 8-bit layouts take the 8-bit path, every other layout the float path.
  kAuto = 0,
  kLuma8 = 1,
  kLuma32F = 2,
};

/// Detection options; every caller fills every field.
struct DetectOptions {
  std::uint64_t max_stars;
  /// Edge of the square background tiles, at least 1.
  std::uint32_t tile_size;
  /// Threshold in units of the tile noise.
  float sigma;
  std::uint32_t min_area;
  std::uint32_t max_area;
  /// Largest accepted ratio of the principal standard deviations.
  float max_elongation;
  /// Components whose centroid lies within this many pixels of an edge are rejected.
  std::uint32_t ignore_border;
  DetectInput input;
};

/// Stars of a decoded raster image; an image of width or height 0 gives none. Requires
/// width × height < 2^32 and tile_size >= 1 (std::invalid_argument otherwise).
[[nodiscard]] std::vector<DetectedStar> detect_stars(const quorb_raster::RasterImage& image,
                                                     const DetectOptions& options);
/// The 8-bit path: gray samples as they stand, any other layout through its 8-bit luma.
[[nodiscard]] std::vector<DetectedStar> detect_stars_u8(const quorb_raster::RasterImage& image,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const DetectOptions& options);
/// Stars of a row-major plane of width × height samples. Requires width, height >= 1,
/// width × height < 2^32, tile_size >= 1 and a matching plane length (std::invalid_argument
/// otherwise). Ignores `options.input`.
[[nodiscard]] std::vector<DetectedStar> detect_stars_luma(std::span<const float> plane,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const DetectOptions& options);
[[nodiscard]] std::vector<DetectedStar> detect_stars_luma(std::span<const std::uint8_t> plane,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const DetectOptions& options);
/// Writes row y (width samples) of a detection plane into `out`. Called from pool threads,
/// once for each row.
using RowSource = std::function<void(std::uint32_t y, float* out)>;
/// The stars detect_stars_luma finds in the plane whose rows `rows` gives, without ever holding
/// that plane: each band of tile rows is made, measured and thresholded on its own, and only
/// the excess of the lit pixels is kept. Same requirements as detect_stars_luma.
[[nodiscard]] std::vector<DetectedStar> detect_stars_luma_rows(const RowSource& rows,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               const DetectOptions& options);

/// The stages of one detection, for callers that need to look inside (and for tests).
namespace stages {

/// Background and noise per tile, in tile-index order (ty · tiles_x + tx).
template <typename Background>
struct TileStats {
  std::uint32_t tile_size = 0;
  std::uint32_t tiles_x = 0;
  std::uint32_t tiles_y = 0;
  std::vector<Background> background;
  std::vector<float> noise;
};

/// A row-major plane owned by the call (a large buffer: huge pages, reused when freed).
template <typename T>
struct Plane {
  quorb_base::LargeArray<T> data;
  std::size_t size = 0;

  [[nodiscard]] std::span<const T> span() const noexcept { return {data.get(), size}; }
};

[[nodiscard]] TileStats<float> estimate_background(std::span<const float> plane,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t tile_size);
[[nodiscard]] TileStats<std::uint8_t> estimate_background_u8(std::span<const std::uint8_t> plane,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::uint32_t tile_size);
/// The excess plane with the given row kernel (the process's chosen one by default).
[[nodiscard]] Plane<float> threshold_excess(std::span<const float> plane, std::uint32_t width,
                                            std::uint32_t height, const TileStats<float>& stats,
                                            float sigma,
                                            ThresholdRowFn kernel = threshold_row_kernel());
[[nodiscard]] Plane<std::uint8_t> threshold_excess_u8(std::span<const std::uint8_t> plane,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const TileStats<std::uint8_t>& stats,
                                                      float sigma);
/// Segmentation, measurement, filtering, ordering and the `max_stars` cut.
[[nodiscard]] std::vector<DetectedStar> extract_stars(std::span<const float> excess,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const DetectOptions& options);
[[nodiscard]] std::vector<DetectedStar> extract_stars(std::span<const std::uint8_t> excess,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const DetectOptions& options);

}  // namespace stages
}  // namespace quorb::detect
