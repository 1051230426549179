// Hot row loops of the image operations, one table per processor level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_imgproc::internal {

/// Every level computes the same bits; only the instruction set differs.
struct Kernels {
  // Gaussian 8-bit row pass: out[x] = sum_s v[s] * padded[x + s] (16-bit, exact).
  void (*blur_u8_row)(const std::uint8_t* padded, std::uint16_t* out, std::size_t width,
                      const std::uint16_t* v, std::size_t ksize);
  // Gaussian 8-bit column pass: rows[s] is the mapped intermediate row of tap s.
  void (*blur_u8_col)(const std::uint16_t* const* rows, std::uint8_t* out, std::size_t width,
                      const std::uint16_t* v, std::size_t ksize);
  // Gaussian float row pass (plain variant): padded has width + ksize - 1 samples.
  void (*blur_f32_row)(const float* padded, float* out, std::size_t width, const float* f,
                       std::size_t ksize);
  // Gaussian float column pass (plain variant): rows[i] is the mapped row of tap i.
  void (*blur_f32_col)(const float* const* rows, float* out, std::size_t width, const float* f,
                       std::size_t ksize);
  // 3 x 3 median: rows r0, r1, r2 hold width samples at [0, width) and valid samples at -1 and
  // width (the replicated ends); out[x] = median of the nine neighbours of column x.
  void (*median3_row)(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2,
                      std::uint8_t* out, std::size_t width);
  // dst[i] = min / max of rows[r][i] over r < count (count >= 1; dst is none of the rows).
  void (*min_rows_u8)(std::uint8_t* dst, const std::uint8_t* const* rows, std::size_t count,
                      std::size_t n);
  void (*max_rows_u8)(std::uint8_t* dst, const std::uint8_t* const* rows, std::size_t count,
                      std::size_t n);
  // dst[i] = min / max of src[i .. i + length) (length >= 1; dst does not overlap src).
  void (*min_run_u8)(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, std::size_t n);
  void (*max_run_u8)(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, std::size_t n);
  // out = 255 where in > t, else 0.
  void (*binary_gt_u8)(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t t);
  // Canny Sobel gradients and magnitudes of one row (end columns replicate their neighbour index).
  void (*canny_gradient)(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down,
                         std::int32_t* dx, std::int32_t* dy, std::int32_t* mag, std::size_t width);
  // Canny non-maximum suppression of one row: mag rows hold valid samples at -1 and width too.
  // state[x] = 0 weak candidate, 1 not an edge, 2 edge; the columns of the edges go to strong.
  // Returns the number of edges.
  std::size_t (*canny_nms)(const std::int32_t* mag_up, const std::int32_t* mag,
                           const std::int32_t* mag_down, const std::int32_t* dx,
                           const std::int32_t* dy, std::size_t width, std::int32_t low,
                           std::int32_t high, std::uint8_t* state, std::uint32_t* strong);
  // B3 five-tap value over interior columns [lo, hi) of a row with taps step apart.
  void (*atrous_row)(const float* src, float* dst, std::size_t lo, std::size_t hi,
                     std::size_t step);
  // B3 five-tap value of five rows.
  void (*atrous_col)(const float* const* rows, float* dst, std::size_t width);
  // dst -= src.
  void (*subtract_f32)(float* dst, const float* src, std::size_t n);
  // b = max(a - b, 0), NaN differences giving 0.
  void (*detail_f32)(const float* a, float* b, std::size_t n);
};

[[nodiscard]] const Kernels& kernels_portable() noexcept;
[[nodiscard]] const Kernels& kernels_avx2() noexcept;

using KernelsFn = const Kernels& (*)() noexcept;
using KernelsTable = quorb_base::KernelTable<KernelsFn, 2>;

/// Every level's table.
[[nodiscard]] const KernelsTable& kernel_levels() noexcept;
/// The table of one level (a level without its own table uses the next lower one).
[[nodiscard]] const Kernels& kernels_at(quorb_base::SimdLevel level) noexcept;
/// The best table for this processor, chosen once.
[[nodiscard]] const Kernels& kernels() noexcept;

}  // namespace quorb_imgproc::internal
