// Multi-scale structure removal: what is left after peeling off smoothed copies scale by scale
// (stars plus noise).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorb_imgproc::wavelets {

/// Removes `layers` scales; layer j works at the step 2^j.
struct StructureRemover {
  std::size_t layers = 4;

  /// B3-spline a trous removal in double precision (outside taps dropped and renormalised).
  [[nodiscard]] std::vector<double> remove_structures_atrous(std::span<const double> image,
                                                             std::size_t width,
                                                             std::size_t height) const;
  /// The filtered removal on 32-bit floats, widened back.
  [[nodiscard]] std::vector<double> remove_structures_filtered(std::span<const double> image,
                                                               std::size_t width,
                                                               std::size_t height) const;
  /// Gaussian smoothing for layers 0-2, the domain-transform filter beyond.
  [[nodiscard]] std::vector<float> remove_structures_filtered_f32(std::span<const float> image,
                                                                  std::size_t width,
                                                                  std::size_t height) const;
  /// The same in planes the caller owns: `residual` holds the image on entry and the residual on
  /// return; `scratch` (same size, contents ignored) takes each layer's smoothed copy.
  void remove_structures_filtered_f32_into(std::span<float> residual, std::span<float> scratch,
                                           std::size_t width, std::size_t height) const;
  /// The image minus its a trous smoothing through all layers, clipped at zero.
  [[nodiscard]] std::vector<float> structure_map_atrous_chain(std::span<const float> image,
                                                              std::size_t width,
                                                              std::size_t height) const;
  /// The chained smoothing of the structure map in planes the caller owns: `work` holds the image
  /// on entry and its smoothing through all layers on return; `scratch` (same size, contents
  /// ignored) takes the row passes. The detail step is left to the caller.
  void smooth_atrous_chain_into(std::span<float> work, std::span<float> scratch, std::size_t width,
                                std::size_t height) const;
};

/// One horizontal 32-bit a trous pass with reflected borders.
void atrous_smooth_rows(std::span<const float> source, std::span<float> destination,
                        std::size_t width, std::size_t height, std::size_t step);
/// One vertical 32-bit a trous pass with reflected borders.
void atrous_smooth_columns(std::span<const float> source, std::span<float> destination,
                           std::size_t width, std::size_t height, std::size_t step);
/// The five-tap value at column x of a row of n samples, indices reflected.
[[nodiscard]] float tap5_reflect(const float* row, std::size_t n, std::size_t x,
                                 std::size_t step) noexcept;
/// destination[i] -= source[i].
void subtract_in_place(std::span<float> destination, std::span<const float> source);

}  // namespace quorb_imgproc::wavelets
