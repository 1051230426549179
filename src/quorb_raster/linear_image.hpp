// The linear image: 32-bit float samples, 1 or 3 interleaved channels, owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_raster/error.hpp"

namespace quorb_raster {

/// Owns width x height x channels samples, row 0 first, channels interleaved per pixel.
/// Dimensions never change after construction; sample values may.
class LinearImage {
 public:
  /// Fails with Error::kInvalidImage on zero dimensions, channels other than 1 or 3, an
  /// overflowing size or a sample count that does not match. Takes the samples without copying.
  [[nodiscard]] static std::expected<LinearImage, Error> create(std::size_t width,
                                                                std::size_t height,
                                                                std::size_t channels,
                                                                std::vector<float> samples);
  /// A width × height × channels image whose samples are allocated but not written, for results
  /// whose rows are each written, completely, by one task of the pool (no serial first touch).
  /// Every sample must be written before it is read. Same checks as create(); throws
  /// std::bad_alloc when the samples cannot be allocated.
  [[nodiscard]] static std::expected<LinearImage, Error> create_uninitialized(std::size_t width,
                                                                              std::size_t height,
                                                                              std::size_t channels);
  /// Takes samples held in a large buffer (written by the caller, e.g. a file decoded straight
  /// into it) without copying. Same checks as create().
  [[nodiscard]] static std::expected<LinearImage, Error> create(
      std::size_t width, std::size_t height, std::size_t channels,
      quorb_base::LargeBuffer<float> samples);

  LinearImage(const LinearImage& other);
  LinearImage& operator=(const LinearImage& other);
  LinearImage(LinearImage&&) noexcept = default;
  LinearImage& operator=(LinearImage&&) noexcept = default;
  ~LinearImage() = default;

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::span<const float> samples() const noexcept {
    return large_.empty() ? std::span<const float>(samples_) : large_.span();
  }
  [[nodiscard]] std::span<float> samples() noexcept {
    return large_.empty() ? std::span<float>(samples_) : large_.span();
  }
  /// The samples seen as an interleaved image view, valid while this image lives unmoved: the
  /// way to read the planes of the image.
  [[nodiscard]] quorb_base::ImageView<const float> view() const noexcept;
  /// Takes the sample list out of an image that is no longer needed (a copy for an image whose
  /// samples are in a large buffer).
  [[nodiscard]] std::vector<float> into_samples() &&;
  /// Takes the samples out of an image that is no longer needed in whichever store holds them,
  /// without copying.
  [[nodiscard]] std::variant<std::vector<float>, quorb_base::LargeBuffer<float>> into_storage() &&;

 private:
  LinearImage(std::size_t width, std::size_t height, std::size_t channels,
              std::vector<float> samples) noexcept
      : width_(width), height_(height), channels_(channels), samples_(std::move(samples)) {}

  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
  std::vector<float> samples_;
  // The samples of an image made by create_uninitialized or over a large buffer (samples_ is
  // then empty).
  quorb_base::LargeBuffer<float> large_;
};

}  // namespace quorb_raster
