// The stacking image: linear 32-bit float samples, 1 or 3 interleaved channels (bodies in
// image.cpp; debayering in demosaic.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_fits/bayer.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::image {

using quorb_fits::BayerPattern;

/// Which colour filter covers each pixel of a one-channel colour-filter-array frame.
struct BayerLayout {
  BayerPattern pattern = BayerPattern::kRggb;
  std::size_t x_offset = 0;  ///< horizontal shift of the 2 × 2 cell; only its parity matters
  std::size_t y_offset = 0;  ///< vertical shift of the cell

  /// Colour of pixel (x, y): red 0, green 1, blue 2.
  [[nodiscard]] int color_at(std::size_t x, std::size_t y) const noexcept {
    return quorb_fits::bayer::channel_at(pattern, x, y, x_offset, y_offset);
  }
  /// Same pattern and the same offsets as numbers (offsets 0 and 2 are not equal).
  friend bool operator==(const BayerLayout&, const BayerLayout&) = default;
};

/// The demosaicing method; the default is VNG.
enum class Demosaic : std::uint8_t { kVng, kMhc, kBilinear };

/// "vng", "mhc" or "bilinear".
[[nodiscard]] std::string_view demosaic_name(Demosaic d) noexcept;
/// The method named exactly "vng", "mhc" or "bilinear"; none otherwise.
[[nodiscard]] std::optional<Demosaic> parse_demosaic(std::string_view text) noexcept;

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
  /// A width × height × channels image whose samples are allocated but not written, for results
  /// whose rows are each written, completely, by one task of the pool (no serial first touch).
  /// Every sample must be written before it is read. Same checks as create(); throws
  /// std::bad_alloc when the samples cannot be allocated.
  [[nodiscard]] static std::expected<LinearImage, Error> create_uninitialized(std::size_t width,
                                                                              std::size_t height,
                                                                              std::size_t channels);

  LinearImage(const LinearImage& other);
  LinearImage& operator=(const LinearImage& other);
  LinearImage(LinearImage&&) noexcept = default;
  LinearImage& operator=(LinearImage&&) noexcept = default;
  ~LinearImage() = default;

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::span<const float> samples() const noexcept {
    return large_ ? std::span<const float>(large_.get(), large_size_) : samples_;
  }
  [[nodiscard]] std::span<float> samples() noexcept {
    return large_ ? std::span<float>(large_.get(), large_size_) : samples_;
  }
  /// The samples seen as an interleaved image view, valid while this image lives unmoved.
  [[nodiscard]] quorb_base::ImageView<const float> view() const noexcept;
  /// Takes the sample list out of an image that is no longer needed (a copy for an image made by
  /// create_uninitialized).
  [[nodiscard]] std::vector<float> into_samples() &&;

  /// A new three-channel image from this one-channel colour-filter-array image: colours
  /// balanced by the frame's own medians, demosaiced with `method` (bilinear on the two-pixel
  /// border), balance removed, and each pixel's own measured sample restored in its channel.
  /// Fails with Error::InvalidImage for an image with more than one channel.
  [[nodiscard]] std::expected<LinearImage, Error> debayer_with(const BayerLayout& layout,
                                                               Demosaic method) const;

 private:
  LinearImage(std::size_t width, std::size_t height, std::size_t channels,
              std::vector<float> samples) noexcept
      : width_(width), height_(height), channels_(channels), samples_(std::move(samples)) {}

  std::size_t width_;
  std::size_t height_;
  std::size_t channels_;
  std::vector<float> samples_;
  // The samples of an image made by create_uninitialized (samples_ is then empty).
  quorb_base::LargeArray<float> large_;
  std::size_t large_size_ = 0;
};

}  // namespace quorb_stacking::image
