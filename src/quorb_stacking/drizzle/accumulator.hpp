// Drizzle integration: registered frames' own pixels shrunk to drops and deposited onto a grid up
// to four times finer than the reference, weighted by overlap area and frame weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/registration/frame_mapping.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/registration/frame_mapping.hpp"

namespace quorb_stacking::drizzle {

/// What the caller asks for.
struct DrizzleSettings {
  std::uint32_t scale = 1;  ///< output pixels per reference pixel along each axis, 1 to 4
  /// Side of a drop in frame pixels, in (0, 1]; absent: 1.0 for a Bayer frame, else 0.9.
  std::optional<float> drop_shrink;
};

/// One frame's 2-bit fate codes from the leave-one-out integration (0 untouched, 1 rejected,
/// 2 integrated), 32 per word, sample k at bits 2·(k mod 32) of word k ÷ 32; borrowed.
struct FateCodes {
  std::span<const std::uint64_t> words;
  std::uint64_t samples = 0;
};

/// One frame handed to add_frames; everything is borrowed for the call.
struct DrizzleFrame {
  std::span<const float> weights;             ///< one per accumulator channel
  const quorb_raster::LinearImage* image = nullptr;  ///< calibrated, not resampled
  const registration::RegisteredFrameMapping* mapping = nullptr;
  const normalization::NormalizationMap* normalization = nullptr;  ///< on the reference grid
  FateCodes fates;
  std::optional<image::BayerLayout> bayer;
};

/// The drizzled image (value ÷ weight, NaN where no weight), its weight plane and the scale.
struct DrizzleResult {
  quorb_raster::LinearImage image;
  quorb_raster::LinearImage weight;
  std::uint32_t scale = 1;
};

/// Checks the settings alone: "drizzle scale must be 1 to 4", then "drizzle drop shrink must be
/// greater than 0 and at most 1".
[[nodiscard]] std::expected<void, Error> validate_settings(const DrizzleSettings& settings);

/// The two accumulation planes on the output grid and the settings.
class DrizzleAccumulator {
 public:
  /// Checks the settings ("drizzle scale must be 1 to 4", "drizzle drop shrink must be greater
  /// than 0 and at most 1", "a drizzle needs one or three channels", "drizzle output dimensions
  /// overflow", in this order) and allocates both planes zeroed.
  [[nodiscard]] static std::expected<DrizzleAccumulator, Error> create(
      const DrizzleSettings& settings, std::size_t width, std::size_t height, std::size_t channels);

  /// Prepares every frame, then deposits all of them; a frame that fails its checks ends the
  /// call before anything is deposited ("drizzle frame does not match the integration's shape",
  /// "resampling transform must be finite with a positive scale").
  [[nodiscard]] std::expected<void, Error> add_frames(std::span<const DrizzleFrame> frames);
  /// The same with the band kernel of `level` (tests compare the levels).
  [[nodiscard]] std::expected<void, Error> add_frames_at(std::span<const DrizzleFrame> frames,
                                                         quorb_base::SimdLevel level);

  /// Divides the planes; consumes the accumulator.
  [[nodiscard]] std::expected<DrizzleResult, Error> finish() &&;

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::size_t output_width() const noexcept { return width_ * settings_.scale; }
  [[nodiscard]] std::size_t output_height() const noexcept { return height_ * settings_.scale; }
  [[nodiscard]] const DrizzleSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] std::span<const float> values() const noexcept { return values_; }
  [[nodiscard]] std::span<const float> weights() const noexcept { return weights_; }

 private:
  DrizzleAccumulator(const DrizzleSettings& settings, std::size_t width, std::size_t height,
                     std::size_t channels, std::vector<float> values, std::vector<float> weights)
      : settings_(settings),
        width_(width),
        height_(height),
        channels_(channels),
        values_(std::move(values)),
        weights_(std::move(weights)) {}

  DrizzleSettings settings_;
  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
  std::vector<float> values_;
  std::vector<float> weights_;
};

}  // namespace quorb_stacking::drizzle
