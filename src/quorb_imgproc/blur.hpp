// Gaussian blur of 8-bit and float images with OpenCV's kernels and arithmetic, and the 3 x 3
// median blur of 8-bit images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_base/large_buffer.hpp"
#include "quorb_imgproc/border.hpp"

namespace quorb_imgproc::blur {

using border::BorderMode;

/// Normalised Gaussian weights of n taps; needs n >= 1 and sigma > 0.
[[nodiscard]] std::vector<double> gaussian_kernel(std::size_t n, double sigma);
/// Automatic kernel size of the 8-bit path: rint(6 sigma + 1) | 1, saturated.
[[nodiscard]] std::uint64_t auto_ksize_u8(double sigma) noexcept;
/// Automatic kernel size of the float path: rint(8 sigma + 1) | 1, saturated.
[[nodiscard]] std::uint64_t auto_ksize_f32(double sigma) noexcept;
/// 8-fractional-bit weights by error diffusion; they sum to 256.
[[nodiscard]] std::vector<std::uint16_t> fixed_kernel(std::span<const double> weights);

/// 8-bit blur in 16-bit fixed point (ksize 0 = the 8-bit automatic size; must end up odd).
[[nodiscard]] std::vector<std::uint8_t> gaussian_blur_u8(std::span<const std::uint8_t> image,
                                                         std::size_t width, std::size_t height,
                                                         std::size_t ksize, double sigma,
                                                         BorderMode border);
/// Float blur (ksize odd); the fused multiply-add variant where the processor has FMA.
[[nodiscard]] std::vector<float> gaussian_blur_f32(std::span<const float> image, std::size_t width,
                                                   std::size_t height, std::size_t ksize,
                                                   double sigma, BorderMode border);
/// `gaussian_blur_u8` and `gaussian_blur_f32` into large buffers that the passes fill without
/// clearing them first (huge pages for large images); the forms the Python function hands to NumPy.
[[nodiscard]] quorb_base::LargeBuffer<std::uint8_t> gaussian_blur_u8_buffer(
    std::span<const std::uint8_t> image, std::size_t width, std::size_t height, std::size_t ksize,
    double sigma, BorderMode border);
[[nodiscard]] quorb_base::LargeBuffer<float> gaussian_blur_f32_buffer(
    std::span<const float> image, std::size_t width, std::size_t height, std::size_t ksize,
    double sigma, BorderMode border);
/// The whole fused-variant float blur on the calling thread. Needs a processor with FMA.
[[nodiscard]] std::vector<float> blur_f32_fma(std::span<const float> image, std::size_t width,
                                              std::size_t height, std::size_t ksize, double sigma,
                                              BorderMode border);
/// One row-pass output row of the fused variant; scratch holds width + ksize - 1 floats.
void h_row_fma(const float* src, float* scratch, float* out, const float* f, std::size_t h,
               std::size_t width, BorderMode border, std::size_t width8);
/// One column-pass output row y of the fused variant from the whole row-pass image.
void v_row_fma(const float* tmp, float* out, std::size_t y, const float* f, std::size_t h,
               std::size_t width, std::size_t height, BorderMode border, std::size_t width8);

/// 3 x 3 median with replicated borders (OpenCV medianBlur, ksize 3).
[[nodiscard]] std::vector<std::uint8_t> median_blur3_u8(std::span<const std::uint8_t> image,
                                                        std::size_t width, std::size_t height);

}  // namespace quorb_imgproc::blur
