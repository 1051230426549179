// The stacking image: linear 32-bit float samples, 1 or 3 interleaved channels.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "quorb_stacking/error.hpp"

namespace quorb_stacking::image {

/// Owns width x height x channels samples, row 0 first, channels interleaved per pixel.
/// Dimensions never change after construction; sample values may.
class LinearImage {
 public:
  /// Fails with Error::InvalidImage on zero dimensions, channels other than 1 or 3, an
  /// overflowing size or a sample count that does not match. Takes the samples without copying.
  [[nodiscard]] static std::expected<LinearImage, Error> create(std::size_t width,
                                                                std::size_t height,
                                                                std::size_t channels,
                                                                std::vector<float> samples);

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::span<const float> samples() const noexcept { return samples_; }
  [[nodiscard]] std::span<float> samples() noexcept { return samples_; }
  /// Takes the sample list out of an image that is no longer needed.
  [[nodiscard]] std::vector<float> into_samples() && noexcept { return std::move(samples_); }

 private:
  LinearImage(std::size_t width, std::size_t height, std::size_t channels,
              std::vector<float> samples) noexcept
      : width_(width), height_(height), channels_(channels), samples_(std::move(samples)) {}

  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
  std::vector<float> samples_;
};

}  // namespace quorb_stacking::image
