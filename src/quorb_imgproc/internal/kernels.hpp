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
  // Compare-exchange: a = min(a, b), b = max(a, b), byte-wise.
  void (*sort2_u8)(std::uint8_t* a, std::uint8_t* b, std::size_t n);
  // dst = min(dst, src) / max(dst, src), byte-wise.
  void (*min_u8)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
  void (*max_u8)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
  // out = 255 where in > t, else 0.
  void (*binary_gt_u8)(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t t);
  // Canny vertical Sobel part: s = up + 2 mid + down, d = down - up.
  void (*canny_vertical)(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down,
                         std::int32_t* s, std::int32_t* d, std::size_t width);
  // Canny horizontal part over interior columns 1 .. width - 2, with magnitudes.
  void (*canny_horizontal)(const std::int32_t* s, const std::int32_t* d, std::int32_t* dx,
                           std::int32_t* dy, std::int32_t* mag, std::size_t width);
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
/// The table of one level (a level without its own table uses the next lower one).
[[nodiscard]] const Kernels& kernels_at(quorb_base::SimdLevel level) noexcept;
/// The best table for this processor, chosen once.
[[nodiscard]] const Kernels& kernels() noexcept;

/// Whether the fused multiply-add variant of the float Gaussian blur runs here (queried once).
[[nodiscard]] bool has_fma() noexcept;

}  // namespace quorb_imgproc::internal
