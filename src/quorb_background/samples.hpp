// Sample windows: the robust level and dispersion of one square window, and the sample records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb_base/image_view.hpp"

namespace quorb_background {

/// Whether a sample takes part in fits.
enum class SampleStatus : std::uint8_t {
  kAccepted = 0,          ///< used by every fit
  kRejectedNoise = 1,     ///< dispersion too high
  kRejectedResidual = 2,  ///< a fit outlier (also the held-out mark of a cross-validation fold)
};

/// "accepted", "rejected_noise" or "rejected_residual".
[[nodiscard]] std::string_view status_text(SampleStatus status) noexcept;

/// One measured window during the fit.
struct RawSample {
  std::vector<double> values;  ///< median level of each channel
  std::size_t x = 0;           ///< centre column, pixels
  std::size_t y = 0;           ///< centre row, pixels
  double dispersion = 0.0;     ///< mean over the channels of 1.4826 x MAD
  double weight = 1.0;         ///< fit weight in [0.05, 1]
  SampleStatus status = SampleStatus::kAccepted;
};

/// A sample as kept in a fitted background: the RawSample with every f64 narrowed to f32.
struct BackgroundSample {
  std::vector<float> values;
  std::size_t x = 0;
  std::size_t y = 0;
  float dispersion = 0.0f;
  float weight = 0.0f;
  SampleStatus status = SampleStatus::kAccepted;
};

/// The window of half-size `radius` centred on (x, y), clipped to the image: nothing when the
/// centre is masked or fewer than max(9, ceil(n/4)) pixels are clear and finite in every
/// channel. The image's channels are interleaved; requires x < width, y < height and a mask
/// that passed validate_image.
[[nodiscard]] std::optional<RawSample> window_statistics(
    quorb_base::ImageView<const float> image, std::optional<std::span<const std::uint8_t>> mask,
    std::size_t x, std::size_t y, std::size_t radius);

/// Stable ascending order by dispersion under the IEEE total order.
void sort_by_dispersion(std::vector<RawSample>& samples);

/// Narrows the list, keeping its order.
[[nodiscard]] std::vector<BackgroundSample> to_background_samples(std::vector<RawSample> samples);

}  // namespace quorb_background
