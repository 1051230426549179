// The shared steps of every colour composer: options, channel checks, the composition grid and
// its region, prepared (optionally percentile-normalised) channels and the result record.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_color/crop.hpp"
#include "quorb_color/error.hpp"
#include "quorb_raster/linear_image.hpp"

namespace quorb_color {

using crop::CropMode;
using crop::CropReport;
using quorb_raster::LinearImage;

/// Whether each channel is stretched between two sampled percentiles before mixing.
enum class ChannelNormalization : std::uint8_t { kNone, kPercentile };

struct CompositionOptions {
  ChannelNormalization normalization = ChannelNormalization::kPercentile;
  float black_percentile = 0.001f;              ///< fraction of the sorted sample read as black
  float white_percentile = 0.995f;              ///< fraction of the sorted sample read as white
  std::size_t normalization_samples = 1000000;  ///< sample budget per channel
  bool display_referred = false;                ///< the inputs are already stretched
  CropMode crop = CropMode::kNone;
};

/// The part of the common grid the output covers.
struct CompositionRegion {
  std::size_t grid_width = 0;
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  bool whole = true;  ///< the region is the entire grid

  /// The grid index of output pixel i (row-major over the region).
  [[nodiscard]] std::size_t grid_index(std::size_t i) const noexcept {
    if (whole) return i;
    return (y + i / width) * grid_width + (x + i % width);
  }
  [[nodiscard]] std::size_t pixels() const noexcept { return width * height; }
};

/// One named input of a composer; the first of a list sets the grid.
struct NamedChannel {
  std::string_view name;
  const LinearImage* image;
};

/// Error::color_composition(message).
[[nodiscard]] Error composition_error(std::string message);

/// Percentile options only: finite percentiles with 0 <= black < white <= 1, a budget above
/// zero, and inputs that are not display-referred.
[[nodiscard]] std::expected<void, Error> validate_options(const CompositionOptions& options);

/// Every channel one sample per pixel and of the first channel's size, in list order.
[[nodiscard]] std::expected<void, Error> check_channels(std::span<const NamedChannel> channels);

/// The linear black point and scale of a normalised channel.
struct Normalization {
  float black;
  float scale;  ///< 1 / (white - black)
};

/// One input channel ready for mixing; borrows the image's samples.
class PreparedChannel {
 public:
  PreparedChannel(CompositionRegion region, std::span<const float> samples,
                  std::optional<Normalization> normalization) noexcept
      : region_(region), samples_(samples), normalization_(normalization) {}

  /// The sample at grid index g: none when not finite, else raw or normalised into [0, 1].
  [[nodiscard]] std::optional<float> value(std::size_t g) const noexcept {
    const float v = samples_[g];
    if (!std::isfinite(v)) return std::nullopt;
    return normalized(v);
  }
  /// A finite sample raw, or normalised and clamped into [0, 1].
  [[nodiscard]] float normalized(float v) const noexcept {
    if (!normalization_) return v;
    const float t = (v - normalization_->black) * normalization_->scale;
    return std::fmin(1.0f, std::fmax(0.0f, t));
  }
  [[nodiscard]] float raw(std::size_t g) const noexcept { return samples_[g]; }
  /// The finite values at every ceil(N / budget)-th output pixel of the region, in order.
  [[nodiscard]] std::vector<float> samples(std::size_t budget) const;

  [[nodiscard]] const CompositionRegion& region() const noexcept { return region_; }
  [[nodiscard]] const std::optional<Normalization>& normalization() const noexcept {
    return normalization_;
  }

 private:
  CompositionRegion region_;
  std::span<const float> samples_;
  std::optional<Normalization> normalization_;
};

/// The result of every composer.
struct ColorComposition {
  LinearImage image;  ///< width x height, three channels interleaved red, green, blue
  std::optional<CropReport> crop;
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  bool display_referred = false;
};

/// The common grid with its output region, and the crop report when a crop was asked for.
class CompositionGrid {
 public:
  /// The whole grid for CropMode::kNone, else the crop report's region (its errors unchanged).
  [[nodiscard]] static std::expected<CompositionGrid, Error> of(
      std::span<const NamedChannel> channels, CropMode mode);

  [[nodiscard]] const CompositionRegion& region() const noexcept { return region_; }
  [[nodiscard]] const std::optional<CropReport>& report() const noexcept { return report_; }

  /// Wraps a filled buffer of width x height x 3 floats into the result.
  [[nodiscard]] std::expected<ColorComposition, Error> compose(std::vector<float> buffer,
                                                               bool display_referred) &&;

 private:
  CompositionGrid(std::optional<CropReport> report, CompositionRegion region)
      : report_(std::move(report)), region_(region) {}

  std::optional<CropReport> report_;
  CompositionRegion region_;
};

/// The channel prepared for `region`; under percentile normalisation its black and white points
/// are read from the strided sample ("channel contains no finite samples", "channel has no usable
/// range between normalization percentiles").
[[nodiscard]] std::expected<PreparedChannel, Error> prepare_channel(
    std::span<const float> samples, const CompositionOptions& options,
    const CompositionRegion& region);

/// The sorted-sample index of fraction p among n values: round half away from zero of
/// f32(p) * f32(n - 1), negative or NaN to 0, at most n - 1.
[[nodiscard]] std::size_t percentile_index(float p, std::size_t n) noexcept;

}  // namespace quorb_color
