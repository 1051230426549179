// Conservative damped Richardson–Lucy restoration of a linear image with a circular Gaussian
// point-spread function.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_base/simd.hpp"
#include "quorb_deconvolution/convolver.hpp"

namespace quorb_deconvolution {

/// What one restoration does.
struct DeconvolutionOptions {
  std::size_t iterations = 4;     ///< 1 to 50
  float psf_fwhm = 2.0f;          ///< full width at half maximum of the PSF, pixels, 0.25 to 100
  float amount = 0.35f;           ///< weight of the restored image in the result, 0 to 1
  float noise_fraction = 0.001f;  ///< damping level as a fraction of the channel's range, 0 to 0.25
  float max_correction = 2.0f;    ///< per-iteration ratio clamp [1/max, max], 1 to 100
};

/// A failure; its display text is the message alone.
class DeconvolutionError {
 public:
  explicit DeconvolutionError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// One restored plane.
struct RestoredChannel {
  quorb_base::LargeBuffer<float> samples;
};

/// The restored image, interleaved like the input.
struct DeconvolutionResult {
  quorb_base::LargeBuffer<float> samples;
};

/// The normalised Gaussian taps for `psf_fwhm` (already checked): K = 2·max(1, ⌈3σ⌉) + 1 taps
/// exp(-0.5·(i/σ)²) divided by their f32 sum, σ = psf_fwhm × 0.4246609.
[[nodiscard]] std::vector<float> psf_kernel(float psf_fwhm);

/// Restores `image` (channels 1 or 3, interleaved); every sample must be finite.
[[nodiscard]] std::expected<DeconvolutionResult, DeconvolutionError> deconvolve(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options);

/// The same with non-finite samples as missing data: they neither contribute to nor receive the
/// restoration and are copied to the output unchanged.
[[nodiscard]] std::expected<DeconvolutionResult, DeconvolutionError> deconvolve_masked(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options);

/// Both entries: checks the options and the channel count, builds the kernel and one convolver
/// (with the pass kernels of `level`) and restores the channels in parallel. A failing channel
/// fails the call; of several, the lowest channel's error is reported.
[[nodiscard]] std::expected<DeconvolutionResult, DeconvolutionError> deconvolve_impl(
    quorb_base::ImageView<const float> image, const DeconvolutionOptions& options, bool masked,
    quorb_base::SimdLevel level = quorb_base::best_simd_level());

/// The error of a restoration asked of samples that are no image (`why`: the reason no view of
/// them could be made): the options are checked first, as by the entries; then a zero side is
/// "dimensions must be non-zero and channel count must be 1 or 3", and an overflow or a wrong
/// sample count keeps the view's text.
[[nodiscard]] DeconvolutionError refusal(const DeconvolutionOptions& options,
                                         const quorb_base::ImageViewError& why);

/// Restores one plane of convolver.width() × convolver.height() samples with checked options.
[[nodiscard]] std::expected<RestoredChannel, DeconvolutionError> restore_channel(
    std::span<const float> samples, const SeparableConvolver& convolver,
    const DeconvolutionOptions& options, bool masked);

}  // namespace quorb_deconvolution
