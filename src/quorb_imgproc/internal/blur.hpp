// Blur entry points with an explicit kernel level, variant and split (for the all-levels tests).
#pragma once

#include <span>
#include <vector>

#include "quorb_imgproc/blur.hpp"
#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {

[[nodiscard]] std::vector<std::uint8_t> blur_u8_with(const Kernels& k,
                                                     std::span<const std::uint8_t> image,
                                                     std::size_t width, std::size_t height,
                                                     std::size_t ksize, double sigma,
                                                     border::BorderMode border);
/// The 8-bit blur writing all width x height samples of `out`.
void blur_u8_into(const Kernels& k, std::span<const std::uint8_t> image, std::size_t width,
                  std::size_t height, std::size_t ksize, double sigma, border::BorderMode border,
                  std::uint8_t* out);
/// Float blur: `fused` picks the FMA variant, `parallel` the pooled row loops.
[[nodiscard]] std::vector<float> blur_f32_with(const Kernels& k, bool fused, bool parallel,
                                               std::span<const float> image, std::size_t width,
                                               std::size_t height, std::size_t ksize, double sigma,
                                               border::BorderMode border);
/// The float blur writing all width x height samples of `out`.
void blur_f32_into(const Kernels& k, bool fused, bool parallel, std::span<const float> image,
                   std::size_t width, std::size_t height, std::size_t ksize, double sigma,
                   border::BorderMode border, float* out);
/// The scratch row of the float row pass: h mapped samples on each side (not inlined, so that the
/// FMA-only file shares no inline code with the rest).
void pad_row_f32(const float* row, std::size_t width, std::size_t h, border::BorderMode border,
                 float* out);
/// One column-pass output row of the fused variant; rows[i] is the row-pass row of tap i.
void v_rows_fma(const float* const* rows, float* out, const float* f, std::size_t h,
                std::size_t width, std::size_t width8);
[[nodiscard]] std::vector<std::uint8_t> median3_with(const Kernels& k,
                                                     std::span<const std::uint8_t> image,
                                                     std::size_t width, std::size_t height);

}  // namespace quorb_imgproc::internal
