// The drizzle accumulator's per-frame geometry (forward and inverse maps, drop shapes), the band
// contexts the kernel reads, and the kernel versions per processor level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/registration/warp.hpp"

namespace quorb_stacking::internal {

/// Frame pixels between warp nodes.
inline constexpr std::size_t kDrizzleNodeStep = 16;
/// Output rows per band and output columns per tile.
inline constexpr std::size_t kDrizzleBand = 64;

enum class DropKind : std::uint8_t { kRectangle, kQuadrilateral };

/// A drop in output units relative to its centre: corners c − u − v, c + u − v, c + u + v,
/// c − u + v; half_extent the half sides of the rectangle or of the quadrilateral's bounding box.
struct DropShape {
  DropKind kind = DropKind::kRectangle;
  double ux = 0.0, uy = 0.0, vx = 0.0, vy = 0.0;
  double hx = 0.0, hy = 0.0;
};

/// Frame pixel to reference position, and the drop there: one similarity, or bilinear
/// interpolation of warp-inverted nodes every 16 frame pixels.
struct ForwardMap {
  bool grid = false;
  DropShape shape;  ///< similarity
  double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
  std::size_t nodes_x = 0, nodes_y = 0;  ///< grid
  std::vector<double> nodes;             ///< (x, y) per node, row by row
  std::vector<DropShape> node_shapes;
};

/// Reference position back to the frame: the inverse similarity, or the warp itself.
struct InverseMap {
  const registration::PolynomialWarp* warp = nullptr;  ///< none: similarity
  double s = 1.0, theta = 0.0, tx = 0.0, ty = 0.0;
};

/// The warp's frame position of reference point (x, y) with the first min(|ax|, |ay|, 6) terms.
[[nodiscard]] std::pair<double, double> drizzle_warp_eval(const registration::PolynomialWarp& w,
                                                          double x, double y) noexcept;

/// The two maps of one frame of width × height pixels and drop half-width j (output units).
void drizzle_maps(const registration::SimilarityTransform& t,
                  const registration::PolynomialWarp* warp, std::size_t width, std::size_t height,
                  double j, ForwardMap& forward, InverseMap& inverse);

/// C[py][px]: the colour (0 red, 1 green, 2 blue) of photosite parity (px, py) of a layout.
[[nodiscard]] std::array<std::array<std::uint8_t, 2>, 2> drizzle_channel_table(
    const image::BayerLayout& layout) noexcept;

/// What the band kernel reads of one frame.
struct BandContext {
  bool bayer = false;
  std::array<std::array<std::uint8_t, 2>, 2> table{};
  std::vector<normalization::AxisWeights> x_weights;  ///< empty for a single-tile map
  std::vector<normalization::AxisWeights> y_weights;
  const float* image = nullptr;
  std::size_t frame_width = 0, frame_height = 0, frame_channels = 0;
  const std::uint64_t* fates = nullptr;
  const float* weights = nullptr;
  const float* gains = nullptr;
  const float* offsets = nullptr;
  std::size_t tiles_x = 1;
  const ForwardMap* forward = nullptr;
  const InverseMap* inverse = nullptr;
  double scale = 1.0;
  std::size_t output_width = 0, output_height = 0, channels = 0, width = 0, height = 0;
};

/// Deposits every context into the band of output rows first_row … first_row + 63 (clipped to
/// the output height); values and weights are that band's slices of the planes.
using DrizzleBandKernel = void (*)(std::span<const BandContext> contexts, std::size_t first_row,
                                   float* values, float* weights);

void drizzle_band_portable(std::span<const BandContext> contexts, std::size_t first_row,
                           float* values, float* weights);
void drizzle_band_sse41(std::span<const BandContext> contexts, std::size_t first_row, float* values,
                        float* weights);
/// AVX2 with FMA: run only where quorb_base::has_fma() holds.
void drizzle_band_avx2(std::span<const BandContext> contexts, std::size_t first_row, float* values,
                       float* weights);

/// The kernel run at `level` (AVX2 only with FMA, else SSE4.1).
[[nodiscard]] DrizzleBandKernel drizzle_band_at(quorb_base::SimdLevel level) noexcept;
/// The kernel of this processor, chosen on first call and kept.
[[nodiscard]] DrizzleBandKernel drizzle_band_kernel() noexcept;
/// The levels whose kernels this processor runs, portable first.
[[nodiscard]] std::vector<quorb_base::SimdLevel> drizzle_band_levels();

}  // namespace quorb_stacking::internal
